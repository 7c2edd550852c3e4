// Test pages and the independent readers (Pillow, poppler, libtiff's tools) the writer tests check
// files with.
#pragma once

#include "imaging/imaging.h"
#include "test_documents.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace tovarin::imaging::testing {

namespace fs = std::filesystem;

inline std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr)
        out += buf;
    ::pclose(pipe);
    return out;
}

// Runs of blanks as one blank, so tool output compares whatever its column widths.
inline std::string Squeeze(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ' ' || out.empty() || out.back() != ' ') out += c;
    return out;
}

inline std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A page with a pattern in every row and column, odd sizes so row padding shows.
inline PageBitmap MakePage(int bpp, int width, int height, int dpi) {
    PageBitmap page;
    const auto palette = bpp == 1 ? BiLevelPalette() : bpp == 8 ? GreyPalette() : std::vector<PaletteEntry>{};
    EXPECT_EQ(page.Allocate(width, height, bpp, palette), kSuccess);
    page.SetResolution(dpi, dpi);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = page.Row(y);
        for (int x = 0; x < width; ++x) {
            if (bpp == 1) {
                if ((x * 3 + y * 5) % 7 < 3) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            } else if (bpp == 8) {
                row[x] = static_cast<std::uint8_t>(x * 4 + y * 2);
            } else {
                row[3 * x] = static_cast<std::uint8_t>(x * 5);
                row[3 * x + 1] = static_cast<std::uint8_t>(y * 7);
                row[3 * x + 2] = static_cast<std::uint8_t>(200 - x - y);
            }
        }
    }
    return page;
}

// The page as a reader shows it: grey bytes (bi-level: black 0, white 255) or RGB bytes.
inline std::string Expected(const PageBitmap& page) {
    std::string out;
    for (int y = 0; y < page.Height(); ++y) {
        const std::uint8_t* row = page.Row(y);
        for (int x = 0; x < page.Width(); ++x) {
            if (page.BitsPerPixel() == 1)
                out += static_cast<char>((row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255);
            else if (page.BitsPerPixel() == 8)
                out += static_cast<char>(row[x]);
            else
                out.append(reinterpret_cast<const char*>(row + 3 * x), 3);
        }
    }
    return out;
}

struct ReadBack {
    std::string mode;
    int width = 0, height = 0, xdpi = 0, ydpi = 0, frames = 0;
    std::string profile; // none, sRGB or other
    std::string pixels;
};

inline ReadBack ReadWithPillow(const fs::path& file) {
    const fs::path out = file.string() + ".read";
    Shell(PILLOW_PYTHON " " READ_BACK_SCRIPT " '" + file.string() + "' '" + out.string() + "' 2>&1");
    ReadBack r;
    std::istringstream head(Slurp(out.string() + ".txt"));
    head >> r.mode >> r.width >> r.height >> r.xdpi >> r.ydpi >> r.frames >> r.profile;
    r.pixels = Slurp(out.string() + ".raw");
    return r;
}

// Empty when equal, else the first differing byte (keeps failure output short).
inline std::string FirstDifference(const std::string& got, const std::string& want) {
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " != " + std::to_string(want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return "byte " + std::to_string(i) + ": " + std::to_string(static_cast<std::uint8_t>(got[i])) +
                   " != " + std::to_string(static_cast<std::uint8_t>(want[i]));
    return "";
}

inline double MeanDifference(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += std::abs(static_cast<int>(static_cast<std::uint8_t>(a[i])) - static_cast<std::uint8_t>(b[i]));
    return sum / static_cast<double>(a.size());
}

} // namespace tovarin::imaging::testing

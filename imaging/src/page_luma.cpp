// Luminance rows and the paper level of a page.
#include "page_luma.h"

#include <algorithm>
#include <vector>

namespace tovarin::imaging::detail {

namespace {
// The weights add up to 1000 and the 500 rounds to nearest, so white stays exactly 255 and the sum
// cannot overflow a byte.
std::uint8_t Luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint8_t>((r * 299 + g * 587 + b * 114 + 500) / 1000);
}
} // namespace

// Works out the luminance of each index once, so that Read needs a single lookup per pixel.
// Indices beyond a short 8-bit palette count as grey levels themselves.
LumaRows::LumaRows(const PageBitmap& page) : page_(page) {
    const auto& palette = page.Palette();
    for (std::size_t i = 0; i < palette_.size(); ++i) {
        if (i < palette.size())
            palette_[i] = Luma(palette[i].red, palette[i].green, palette[i].blue);
        else if (page.BitsPerPixel() == 1)
            palette_[i] = i == 0 ? 255 : 0; // no palette: 0 bits are paper, as the scanner gives them
        else
            palette_[i] = static_cast<std::uint8_t>(i);
    }
}

// The caller provides room for one byte per pixel, that is Width() bytes; y is not checked here.
void LumaRows::Read(int y, std::uint8_t* out) const {
    const std::uint8_t* row = page_.Row(y);
    const int width = page_.Width();
    switch (page_.BitsPerPixel()) {
    case 1:
        for (int x = 0; x < width; ++x)
            out[x] = palette_[(row[x >> 3] >> (7 - (x & 7))) & 1];
        break;
    case 8:
        for (int x = 0; x < width; ++x)
            out[x] = palette_[row[x]];
        break;
    default:
        for (int x = 0; x < width; ++x)
            out[x] = Luma(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
        break;
    }
}

// Takes the median luminance as the paper: as long as text and pictures darker than the paper
// cover less than half of the sampled pixels, they do not shift it. An unallocated page counts as
// white.
std::uint8_t PaperLuma(const PageBitmap& page) {
    if (!page.Allocated()) return 255;
    std::array<std::uint64_t, 256> histogram{};
    LumaRows rows(page);
    std::vector<std::uint8_t> line(static_cast<std::size_t>(page.Width()));
    // Every fourth row and column is plenty for a median.
    for (int y = 0; y < page.Height(); y += 4) {
        rows.Read(y, line.data());
        for (std::size_t x = 0; x < line.size(); x += 4)
            ++histogram[line[x]];
    }
    std::uint64_t total = 0;
    for (auto n : histogram) total += n;
    std::uint64_t seen = 0;
    for (int v = 0; v < 256; ++v) {
        seen += histogram[static_cast<std::size_t>(v)];
        // The first level at which at least half the samples are reached: with 10 samples, the
        // level holding the fifth darkest.
        if (2 * seen >= total) return static_cast<std::uint8_t>(v);
    }
    return 255;
}

} // namespace tovarin::imaging::detail

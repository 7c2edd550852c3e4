// PCX writer (version 5, run-length encoded): bi-level, 8-bit with a 256-colour palette at the
// end, and 24-bit as three planes per line.
#include "writers.h"

namespace tovarin::imaging::detail {
namespace {

void Put16(std::uint8_t* p, int v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Runs never cross the end of one plane's line.
void EncodeRuns(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out) {
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t v = in[i];
        std::size_t run = 1;
        while (i + run < n && run < 63 && in[i + run] == v)
            ++run;
        if (run > 1 || (v & 0xC0) == 0xC0) out.push_back(static_cast<std::uint8_t>(0xC0 | run));
        out.push_back(v);
        i += run;
    }
}

} // namespace

int WritePcx(RowSource& rows, Output& out) {
    const PageBitmap& page = rows.Page();
    const int bpp = page.BitsPerPixel();
    if (page.Width() > 65535 || page.Height() > 65535) return kInvalidSize;
    const int planes = bpp == 24 ? 3 : 1;
    const std::size_t planeBytes = bpp == 24 ? static_cast<std::size_t>(page.Width()) : page.BytesPerLine();
    const std::size_t planeLine = (planeBytes + 1) & ~std::size_t{1}; // must be even
    if (planeLine > 65535) return kInvalidSize;
    // PCX readers take a set bit as white: a page whose 0 bits are paper is written inverted.
    const bool invert = bpp == 1 && page.ZeroIsWhite();

    std::uint8_t head[128] = {};
    head[0] = 10;
    head[1] = 5;
    head[2] = 1;
    head[3] = static_cast<std::uint8_t>(bpp == 1 ? 1 : 8);
    Put16(head + 8, page.Width() - 1);
    Put16(head + 10, page.Height() - 1);
    Put16(head + 12, page.XResolution());
    Put16(head + 14, page.YResolution());
    if (bpp == 1) {
        // Header palette: entry 0 black, entry 1 white, as the bits are written.
        head[19] = head[20] = head[21] = 255;
    }
    head[65] = static_cast<std::uint8_t>(planes);
    Put16(head + 66, static_cast<int>(planeLine));
    Put16(head + 68, bpp == 8 && page.PaletteIsGrey() ? 2 : 1);
    if (!out.Write(head, sizeof head)) return KitCodeForErrno(out.Error());

    std::vector<std::uint8_t> plane(planeLine, 0);
    std::vector<std::uint8_t> encoded;
    encoded.reserve(planeLine * 2 * static_cast<std::size_t>(planes));
    for (int y = 0; y < page.Height(); ++y) {
        const std::uint8_t* row = rows.Get(y);
        if (row == nullptr) return kUserCancelled;
        encoded.clear();
        for (int p = 0; p < planes; ++p) {
            if (bpp == 24) {
                for (std::size_t x = 0; x < planeBytes; ++x)
                    plane[x] = row[3 * x + static_cast<std::size_t>(p)];
            } else if (invert) {
                for (std::size_t x = 0; x < planeBytes; ++x)
                    plane[x] = static_cast<std::uint8_t>(~row[x]);
                // Pad bits past the width stay paper.
                const int spare = static_cast<int>(planeBytes * 8) - page.Width();
                if (spare > 0) plane[planeBytes - 1] |= static_cast<std::uint8_t>((1u << spare) - 1);
            } else {
                std::copy(row, row + planeBytes, plane.begin());
            }
            EncodeRuns(plane.data(), planeLine, encoded);
        }
        if (!out.Write(encoded.data(), encoded.size())) return KitCodeForErrno(out.Error());
    }
    if (bpp == 8) {
        std::vector<PaletteEntry> palette = page.Palette();
        if (palette.empty()) palette = GreyPalette();
        std::vector<std::uint8_t> tail(769, 0);
        tail[0] = 12;
        for (std::size_t i = 0; i < palette.size(); ++i) {
            tail[1 + 3 * i] = palette[i].red;
            tail[2 + 3 * i] = palette[i].green;
            tail[3 + 3 * i] = palette[i].blue;
        }
        if (!out.Write(tail.data(), tail.size())) return KitCodeForErrno(out.Error());
    }
    return kSuccess;
}

} // namespace tovarin::imaging::detail

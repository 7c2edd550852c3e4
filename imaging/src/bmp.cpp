// BMP writer: bottom-up rows padded to 4 bytes, palette and resolution in the info header.
#include "writers.h"

#include <cmath>

namespace tovarin::imaging::detail {
namespace {

// Low byte first, whatever the machine's byte order; bits above the sixteenth are dropped.
void Put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// Dots per inch to the header's pixels per metre.
std::uint32_t PerMetre(int dpi) {
    // Zero stands for an unknown resolution; 300 dpi gives 11811.
    return dpi <= 0 ? 0 : static_cast<std::uint32_t>(std::lround(dpi / 0.0254));
}

} // namespace

int WriteBmp(RowSource& rows, Output& out) {
    const PageBitmap& page = rows.Page();
    const int bpp = page.BitsPerPixel();
    const std::size_t inLine = page.BytesPerLine();
    // Rounds up to a multiple of 4: 10 bytes become 12, while 12 stay 12.
    const std::size_t outLine = (inLine + 3) & ~std::size_t{3};
    std::vector<PaletteEntry> palette = page.Palette();
    // Pixels of 1 and 8 bits are indices into the file's colour table, so a page without a palette
    // gets its implied one written out.
    if (palette.empty() && bpp == 1) palette = BiLevelPalette();
    if (palette.empty() && bpp == 8) palette = GreyPalette();
    const std::uint64_t imageSize =
        static_cast<std::uint64_t>(outLine) * static_cast<std::uint64_t>(page.Height());
    // File header, info header and 4 bytes for each palette entry: 62 with 2 entries, 1078 with
    // 256.
    const std::uint32_t offset = 14 + 40 + static_cast<std::uint32_t>(palette.size() * 4);
    // The size fields have 32 bits. Checked in 64 bits and before the first write, so the casts
    // below lose nothing and an oversized page puts out no bytes.
    if (imageSize + offset > 0xFFFFFFFFu) return kInvalidSize;

    std::vector<std::uint8_t> head;
    head.reserve(offset);
    head.push_back('B');
    head.push_back('M');
    Put32(head, static_cast<std::uint32_t>(imageSize + offset));
    Put32(head, 0);
    Put32(head, offset);
    Put32(head, 40);
    Put32(head, static_cast<std::uint32_t>(page.Width()));
    Put32(head, static_cast<std::uint32_t>(page.Height())); // positive: bottom-up
    Put16(head, 1);
    Put16(head, static_cast<std::uint32_t>(bpp));
    Put32(head, 0); // no compression
    Put32(head, static_cast<std::uint32_t>(imageSize));
    Put32(head, PerMetre(page.XResolution()));
    Put32(head, PerMetre(page.YResolution()));
    // The real count, so a shortened palette is read at its own length and the pixels start at
    // `offset`.
    Put32(head, static_cast<std::uint32_t>(palette.size()));
    Put32(head, 0);
    for (const PaletteEntry& e : palette) {
        head.push_back(e.blue);
        head.push_back(e.green);
        head.push_back(e.red);
        head.push_back(0);
    }
    if (!out.Write(head.data(), head.size())) return KitCodeForErrno(out.Error());

    // The bytes past inLine are never written again, so the padding stays zero in each row.
    std::vector<std::uint8_t> line(outLine, 0);
    // The source is asked for the last row first, to match the positive height in the header.
    for (int y = page.Height() - 1; y >= 0; --y) {
        const std::uint8_t* row = rows.Get(y);
        // A null row means the source was told to stop; the header and rows written so far remain
        // in the output.
        if (row == nullptr) return kUserCancelled;
        if (bpp == 24) {
            // Swaps red and blue, as the file keeps blue first.
            for (std::size_t i = 0; i + 2 < inLine; i += 3) {
                line[i] = row[i + 2];
                line[i + 1] = row[i + 1];
                line[i + 2] = row[i];
            }
        } else {
            std::copy(row, row + inLine, line.begin());
        }
        if (!out.Write(line.data(), line.size())) return KitCodeForErrno(out.Error());
    }
    return kSuccess;
}

} // namespace tovarin::imaging::detail

// The invisible text of a searchable PDF page and the glyph-less font it is set in.
#pragma once

#include "imaging/text_layer.h"

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

namespace tovarin::imaging::detail {

// A number as PDF content writes it: at most `decimals` decimals, no trailing zeros.
[[nodiscard]] std::string PdfNumber(double value, int decimals = 4);

// Where a page's pixels fall in PDF space: `xScale` by `yScale` points a pixel, `pageHeight`
// points high (PDF's y axis points up).
struct PdfPageScale {
    double xScale = 1;
    double yScale = 1;
    double pageHeight = 0;
};

// Page content that sets `text` in font resource /F0 (the glyph-less font, codes = Unicode
// values) in rendering mode 3 (invisible): each word at its box, stretched to the box's width, a
// space after every word but a line's last. Empty for an empty layer. The high bytes of the codes
// it uses are added to `highBytes`.
[[nodiscard]] std::string TextLayerContent(const TextLayer& text, const PdfPageScale& scale,
                                           std::bitset<256>& highBytes);

// Every glyph of the glyph-less font is 500 units wide (of 1000 an em) and empty.
constexpr int kGlyphlessAdvance = 500;
// The font program: a TrueType font of two empty glyphs.
[[nodiscard]] const std::vector<std::uint8_t>& GlyphlessFontProgram();
// The glyph each code (two bytes) shows: glyph 1 for every code.
[[nodiscard]] const std::vector<std::uint8_t>& GlyphlessCidToGidMap();
// The CMap that maps each two-byte code whose high byte is in `highBytes` to the Unicode character
// of the same value (a document's text seldom needs more than a few of the 256 blocks).
[[nodiscard]] std::string IdentityToUnicodeCMap(const std::bitset<256>& highBytes);

} // namespace tovarin::imaging::detail

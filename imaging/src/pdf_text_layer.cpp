// Invisible text over PDF page images: each recognised word set at its box in a font without
// glyphs whose codes are the characters' Unicode values, so that text extraction and selection
// find the words where the image shows them.
#include "pdf_text_layer.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tovarin::imaging::detail {
namespace {

// UTF-8 to the font's codes: characters outside the basic plane (which two-byte codes cannot hold)
// and broken sequences become U+FFFD.
std::vector<std::uint16_t> Codes(const std::string& utf8) {
    constexpr std::uint16_t kReplacement = 0xFFFD;
    std::vector<std::uint16_t> codes;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<std::uint8_t>(utf8[i]);
        const int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2
                                       : (lead & 0xF8) == 0xF0 ? 3 : -1;
        // A byte that cannot start a character, or a sequence cut off by the end of the text,
        // costs one byte and gives one replacement: a final E2 82 becomes two U+FFFD.
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= utf8.size()) {
            codes.push_back(kReplacement);
            ++i;
            continue;
        }
        // The shifted mask keeps the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 further
        // bytes. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
        std::uint32_t value = extra == 0 ? lead : lead & (0x3F >> extra);
        bool valid = true;
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<std::uint8_t>(utf8[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            value = value << 6 | (next & 0x3F);
        }
        if (!valid) {
            codes.push_back(kReplacement);
            // Only the lead byte is skipped, so a good character that interrupts the sequence
            // survives: C3 41 gives U+FFFD and then A.
            ++i;
            continue;
        }
        i += static_cast<std::size_t>(extra) + 1;
        // A surrogate stands for no character by itself, and IdentityToUnicodeCMap leaves those
        // blocks out, so none may get into the codes.
        const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
        codes.push_back(value > 0xFFFF || surrogate ? kReplacement : static_cast<std::uint16_t>(value));
    }
    return codes;
}

// High byte first, as TrueType tables are stored.
void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    Put16(out, v >> 16);
    Put16(out, v & 0xFFFF);
}

// Sums the data as big-endian 32-bit words, wrapping on overflow. Bytes past the end count as
// zero, so a table gives the same sum here as with its padding in the font.
std::uint32_t Checksum(const std::vector<std::uint8_t>& data, std::size_t from, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size; i += 4) {
        std::uint32_t word = 0;
        for (std::size_t k = 0; k < 4; ++k)
            word = word << 8 | (from + i + k < data.size() && i + k < size ? data[from + i + k] : 0);
        sum += word;
    }
    return sum;
}

// Builds the tables one by one, then joins them into a TrueType file: a 12-byte header, a 16-byte
// directory entry for each table, and the data padded to four bytes. The directory has to be
// sorted by tag, so the tables must be added in that order.
std::vector<std::uint8_t> BuildFontProgram() {
    constexpr std::uint32_t kGlyphs = 2;
    struct Table {
        std::array<char, 4> tag;
        std::vector<std::uint8_t> data;
    };
    std::vector<Table> tables;
    // The reference points into `tables` and the next add may move it, so each table is finished
    // before another is begun.
    auto add = [&](const char* tag) -> std::vector<std::uint8_t>& {
        tables.push_back({{tag[0], tag[1], tag[2], tag[3]}, {}});
        return tables.back().data;
    };
    { // every character to glyph 1 (a single format 4 segment ending at 0xFFFF)
        auto& t = add("cmap");
        // The subtable starts at 12, after the 4-byte header and one 8-byte record.
        Put16(t, 0), Put16(t, 1), Put16(t, 3), Put16(t, 1), Put32(t, 12);
        Put16(t, 4), Put16(t, 24), Put16(t, 0), Put16(t, 2), Put16(t, 2), Put16(t, 0), Put16(t, 0);
        Put16(t, 0xFFFF), Put16(t, 0), Put16(t, 0), Put16(t, 1), Put16(t, 0);
    }
    add("glyf") = {0, 0, 0, 0};
    { // units of 1000 an em; glyphs 500 wide, from the baseline to the em's top
        auto& t = add("head");
        // The third value is the checksum adjustment. It must be 0 while the sums are taken and is
        // filled in at the very end.
        Put32(t, 0x00010000), Put32(t, 0x00010000), Put32(t, 0), Put32(t, 0x5F0F3CF5);
        Put16(t, 0x000B), Put16(t, 1000);
        for (int i = 0; i < 4; ++i)
            Put32(t, 0); // created, modified
        Put16(t, 0), Put16(t, 0), Put16(t, kGlyphlessAdvance), Put16(t, 1000);
        Put16(t, 0), Put16(t, 3), Put16(t, 2), Put16(t, 0), Put16(t, 0);
    }
    {
        auto& t = add("hhea");
        Put32(t, 0x00010000), Put16(t, 1000), Put16(t, 0), Put16(t, 0), Put16(t, kGlyphlessAdvance);
        Put16(t, 0), Put16(t, 0), Put16(t, kGlyphlessAdvance), Put16(t, 1), Put16(t, 0), Put16(t, 0);
        for (int i = 0; i < 4; ++i)
            Put16(t, 0);
        // The last field is the number of advance and bearing pairs in hmtx, so it has to match
        // the loop below.
        Put16(t, 0), Put16(t, kGlyphs);
    }
    {
        auto& t = add("hmtx");
        for (std::uint32_t g = 0; g < kGlyphs; ++g)
            Put16(t, kGlyphlessAdvance), Put16(t, 0);
    }
    {
        auto& t = add("loca"); // short offsets: both glyphs empty
        // One entry more than there are glyphs, because a glyph's length is the difference between
        // its offset and the next.
        for (std::uint32_t g = 0; g <= kGlyphs; ++g)
            Put16(t, 0);
    }
    {
        auto& t = add("maxp");
        Put32(t, 0x00010000), Put16(t, kGlyphs);
        for (int i = 0; i < 4; ++i)
            Put16(t, 0);
        Put16(t, 2);
        for (int i = 0; i < 8; ++i)
            Put16(t, 0);
    }
    {
        auto& t = add("name");
        // No names at all: the 6 is where the strings would start, right after this header.
        Put16(t, 0), Put16(t, 0), Put16(t, 6);
    }
    {
        auto& t = add("post");
        // Version 3 says that the font carries no glyph names.
        Put32(t, 0x00030000), Put32(t, 0), Put16(t, 0), Put16(t, 0), Put32(t, 1);
        for (int i = 0; i < 4; ++i)
            Put32(t, 0);
    }
    std::vector<std::uint8_t> font;
    const auto count = static_cast<std::uint32_t>(tables.size());
    std::uint32_t power = 1, selector = 0;
    // Finds the largest power of two within the table count for the header's search fields: 9
    // tables give power 8 and selector 3, so the fields are 128, 3 and 144 - 128 = 16.
    while (power * 2 <= count)
        power *= 2, ++selector;
    Put32(font, 0x00010000), Put16(font, count), Put16(font, power * 16), Put16(font, selector);
    Put16(font, count * 16 - power * 16);
    std::size_t offset = 12 + 16 * tables.size();
    std::size_t headOffset = 0;
    for (const Table& t : tables) {
        for (char c : t.tag)
            font.push_back(static_cast<std::uint8_t>(c));
        Put32(font, Checksum(t.data, 0, t.data.size()));
        Put32(font, static_cast<std::uint32_t>(offset));
        Put32(font, static_cast<std::uint32_t>(t.data.size()));
        if (std::string(t.tag.data(), 4) == "head") headOffset = offset;
        // The directory holds the true length but the offset moves by the padded one: the 6 bytes
        // of name take up 8. The loop below must pad in the same way.
        offset += (t.data.size() + 3) & ~std::size_t{3};
    }
    for (const Table& t : tables) {
        font.insert(font.end(), t.data.begin(), t.data.end());
        font.resize((font.size() + 3) & ~std::size_t{3}, 0);
    }
    // Chosen so that the whole file sums to 0xB1B0AFBA once it is stored, high byte first, at byte
    // 8 of head.
    const std::uint32_t adjustment = 0xB1B0AFBAu - Checksum(font, 0, font.size());
    for (int k = 0; k < 4; ++k)
        font[headOffset + 8 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(adjustment >> (24 - 8 * k));
    return font;
}

} // namespace

// Fixed notation, because PDF numbers have no exponent form. Trailing zeros go: with two decimals
// 595.2 is written "595.2" and 841 is written "841".
std::string PdfNumber(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string s = text;
    // Without a decimal point the zeros belong to the number: "100" must not become "1".
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0')
            s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    // A tiny negative value such as -0.001 rounds to "-0.00", which the trimming turns into "-0".
    return s == "-0" ? "0" : s;
}

std::string TextLayerContent(const TextLayer& text, const PdfPageScale& scale, std::bitset<256>& highBytes) {
    if (text.empty()) return {};
    // Positions to a hundredth of a point (well below a pixel at any scanning resolution), so that
    // the layer packs small beside the page image.
    std::string out = "BT\n3 Tr\n";
    // The font size last written, as text, so sizes that round alike share one Tf. It starts
    // empty, so the first word always selects the font.
    std::string size;
    char hex[8];
    for (const auto& line : text.lines) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            const TextWord& word = line[i];
            std::vector<std::uint16_t> codes = Codes(word.text);
            if (codes.empty()) continue;
            // Each word is stretched to its box. A space follows every word but a line's last, so
            // that extraction joins the words of a line with single spaces.
            const double points = std::max(word.bottom - word.top, 1) * scale.yScale;
            // Boxes without width or height count as one pixel, which keeps the divisor below from
            // being zero.
            const double width = std::max(word.right - word.left, 1) * scale.xScale;
            // The word's width in points before stretching: with an advance of 500, five codes at
            // 12 points take 30, so a box of 45 points gives Tz 150. It is worked out before the
            // space is added, so the space falls outside the box.
            const double natural = static_cast<double>(codes.size()) * kGlyphlessAdvance / 1000.0 * points;
            if (i + 1 < line.size()) codes.push_back(0x20);
            if (const std::string s = PdfNumber(points, 2); s != size) {
                size = s;
                out += "/F0 " + size + " Tf ";
            }
            // Tm sets an absolute position, so no word depends on how far the one before it moved.
            // PDF counts y upwards from the foot of the page: at 0.24 points a pixel, a box bottom
            // at row 1000 on an 842-point page lands at 602.
            out += PdfNumber(100.0 * width / natural, 2) + " Tz 1 0 0 1 " + PdfNumber(word.left * scale.xScale, 2) +
                   " " + PdfNumber(scale.pageHeight - word.bottom * scale.yScale, 2) + " Tm <";
            for (const std::uint16_t c : codes) {
                std::snprintf(hex, sizeof hex, "%04X", c);
                out += hex;
                // Adds to the caller's set without clearing it, so the set grows over the pages of
                // a document.
                highBytes.set(c >> 8);
            }
            out += "> Tj\n";
        }
    }
    out += "ET\n";
    return out;
}

// Built on first use and kept until the program ends, so the reference stays valid.
const std::vector<std::uint8_t>& GlyphlessFontProgram() {
    static const std::vector<std::uint8_t> font = BuildFontProgram();
    return font;
}

const std::vector<std::uint8_t>& GlyphlessCidToGidMap() {
    static const std::vector<std::uint8_t> map = [] {
        // Two bytes for each of the 65536 codes, high byte first; setting every second byte to 1
        // sends each code to glyph 1.
        std::vector<std::uint8_t> m(2 * 65536, 0);
        for (std::size_t i = 1; i < m.size(); i += 2)
            m[i] = 1;
        return m;
    }();
    return map;
}

// Maps each block of 256 codes in use to the same Unicode values: block 0x20 gives <2000> <20FF>
// <2000>.
std::string IdentityToUnicodeCMap(const std::bitset<256>& highBytes) {
    std::string s = "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
                    "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
                    "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
                    "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    // A range may differ in its last byte only, and a block holds at most 100 ranges; the
    // surrogate codes map to nothing.
    std::vector<int> highs;
    for (int high = 0; high < 256; ++high)
        if (highBytes.test(static_cast<std::size_t>(high)) && (high < 0xD8 || high > 0xDF)) highs.push_back(high);
    char entry[40];
    // Without the surrogates at most 248 blocks remain, which come out as 100, 100 and 48 ranges.
    for (std::size_t i = 0; i < highs.size(); i += 100) {
        const std::size_t n = std::min<std::size_t>(100, highs.size() - i);
        s += std::to_string(n) + " beginbfrange\n";
        for (std::size_t k = i; k < i + n; ++k) {
            std::snprintf(entry, sizeof entry, "<%02X00> <%02XFF> <%02X00>\n", highs[k], highs[k], highs[k]);
            s += entry;
        }
        s += "endbfrange\n";
    }
    s += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    return s;
}

} // namespace tovarin::imaging::detail

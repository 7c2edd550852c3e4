// Decoding and encoding of the SET WINDOW parameter list; the page geometry of a window.
#include "emulator/window.h"

#include <algorithm>
#include <array>

namespace tovarin::emulator {
namespace {

// Translates between the raw parameter list of a SET WINDOW command and a Window, and derives from
// a Window the geometry a page is rendered with. parseWindow and encodeWindow share one set of
// big-endian byte offsets, so a field moved in one must move in the other. Both go through a
// zeroed 64-byte scratch descriptor, which spares them a length check per field. firstStrayByte
// works on the raw bytes instead, because reserved bytes leave no trace in a Window.
constexpr std::array<std::size_t, 4> kLengths{51, 58, 62, 63};
constexpr std::size_t kHeader = 8;

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

// Descriptor bytes that carry nothing: a host must send them as 0.
constexpr std::array<std::size_t, 15> kReservedBytes{0, 1, 30, 31, 32, 33, 36, 37, 38, 39, 50, 58, 59, 60, 62};

} // namespace

// The result indexes the whole list, header included: a nonzero descriptor byte 30 is reported as
// 38. Header bytes 6 and 7 are skipped because they hold the length. A short list is checked only
// as far as it reaches.
std::optional<std::size_t> firstStrayByte(std::span<const std::uint8_t> list) {
    for (std::size_t i = 0; i < std::min<std::size_t>(6, list.size()); ++i) {
        if (list[i] != 0) {
            return i;
        }
    }
    for (std::size_t at : kReservedBytes) {
        if (kHeader + at < list.size() && list[kHeader + at] != 0) {
            return kHeader + at;
        }
    }
    return std::nullopt;
}

Source Window::source() const {
    // Both top bits must be set; with one alone the choice falls to useTrans. The feeder wins when
    // both fields ask for something.
    if ((adf & 0xC0) == 0xC0) {
        return Source::Feeder;
    }
    return (useTrans & 0x80) != 0 ? Source::Transparency : Source::Flatbed;
}

std::uint32_t Window::pixelsPerLine() const {
    const unsigned bits = channels() * sampleBits();
    // 7650 bytes at 24 bits a pixel give 61200 / 24 = 2550 pixels. Bits left over at the end of a
    // line are dropped, and a zero depth yields 0 instead of a division by zero.
    return bits == 0 ? 0 : static_cast<std::uint32_t>(bytesPerLine) * 8U / bits;
}

unsigned Window::greyChannel() const {
    if (comp() == ImageComp::Colour) {
        return 3;
    }
    // Bits 3 to 5 pick the channel apart from the source bits: 0xD0 selects channel 1 and still
    // means the feeder.
    switch (adf & 0x38) {
    case 0x08:
        return 0;
    case 0x10:
        return 1;
    case 0x18:
        return 2;
    default:
        return 3;
    }
}

std::optional<Window> parseWindow(std::span<const std::uint8_t> list) {
    if (list.size() < kHeader) {
        return std::nullopt;
    }
    const std::size_t length = be16(list.data() + 6);
    // The list must end exactly where the announced length says, so a 51-byte descriptor needs 59
    // bytes in all and trailing bytes are refused.
    if (std::find(kLengths.begin(), kLengths.end(), length) == kLengths.end() ||
        list.size() != kHeader + length) {
        return std::nullopt;
    }
    // Fields past the announced length read as 0.
    std::array<std::uint8_t, 64> d{};
    std::copy_n(list.begin() + kHeader, length, d.begin());
    Window w;
    w.descriptorLength = length;
    w.xRes = be16(&d[2]);
    w.yRes = be16(&d[4]);
    w.xStart = be32(&d[6]);
    w.yStart = be32(&d[10]);
    w.width = be32(&d[14]);
    w.length = be32(&d[18]);
    w.brightness = d[22];
    w.threshold = d[23];
    w.contrast = d[24];
    w.imageComp = d[25];
    w.bitsPerPixel = d[26];
    w.halftone = be16(&d[27]);
    w.rif = d[29];
    w.paperLength = be16(&d[34]);
    w.vendorCode = d[40];
    w.vendorLength = d[41];
    w.adf = d[42];
    w.highlight = d[43];
    w.shadow = d[44];
    w.bytesPerLine = be16(&d[45]);
    w.lines = be16(&d[47]);
    w.useTrans = d[49];
    w.exposure[0] = be16(&d[51]);
    w.exposure[1] = be16(&d[53]);
    w.exposure[2] = be16(&d[55]);
    w.capEx1 = d[57];
    w.backgroundRequest = d[61];
    return w;
}

std::size_t encodeWindow(const Window& w, std::span<std::uint8_t> out) {
    const std::size_t total = kHeader + w.descriptorLength;
    // The limit of 63 keeps the final copy inside the scratch array. On a return of 0 nothing has
    // been written to out.
    if (out.size() < total || w.descriptorLength > 63) {
        return 0;
    }
    std::array<std::uint8_t, 64> d{};
    put16(&d[2], w.xRes);
    put16(&d[4], w.yRes);
    put32(&d[6], w.xStart);
    put32(&d[10], w.yStart);
    put32(&d[14], w.width);
    put32(&d[18], w.length);
    d[22] = w.brightness;
    d[23] = w.threshold;
    d[24] = w.contrast;
    d[25] = w.imageComp;
    d[26] = w.bitsPerPixel;
    put16(&d[27], w.halftone);
    d[29] = w.rif;
    put16(&d[34], w.paperLength);
    d[40] = w.vendorCode;
    d[41] = w.vendorLength;
    d[42] = w.adf;
    d[43] = w.highlight;
    d[44] = w.shadow;
    put16(&d[45], w.bytesPerLine);
    put16(&d[47], w.lines);
    d[49] = w.useTrans;
    put16(&d[51], w.exposure[0]);
    put16(&d[53], w.exposure[1]);
    put16(&d[55], w.exposure[2]);
    d[57] = w.capEx1;
    d[61] = w.backgroundRequest;
    std::fill_n(out.begin(), kHeader, 0);
    put16(out.data() + 6, static_cast<std::uint16_t>(w.descriptorLength));
    // Fields beyond descriptorLength are lost here: at 51 the exposures, capEx1 and
    // backgroundRequest do not reach the list.
    std::copy_n(d.begin(), w.descriptorLength, out.begin() + kHeader);
    return total;
}

PageGeometry geometryOf(const Window& w) {
    PageGeometry g;
    g.xRes = w.xRes;
    g.yRes = w.yRes;
    g.xStart = w.xStart;
    g.yStart = w.yStart;
    // The pixel count follows from bytesPerLine and the depth, not from the window's width field.
    g.pixels = w.pixelsPerLine();
    g.lines = w.linesPerSide();
    g.comp = w.comp();
    g.sampleBits = w.sampleBits();
    g.threshold = w.threshold;
    g.halftone = w.halftone;
    g.greyChannel = w.greyChannel();
    g.source = w.source();
    g.paperLength = w.paperLength;
    return g;
}

} // namespace tovarin::emulator

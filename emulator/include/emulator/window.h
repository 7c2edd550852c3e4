// The scan window as the virtual scanner receives it from SET WINDOW, and the page geometry of a scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tovarin::emulator {

// Image composition codes of the window descriptor.
enum class ImageComp : std::uint8_t { LineArt = 0, Halftone = 1, Grey = 2, Colour = 5 };

enum class Side : std::uint8_t { Front, Rear };

// Where the scanner takes the document from, decoded from the feeder byte and the transparency bit.
enum class Source : std::uint8_t { Flatbed, Transparency, Feeder };

// One decoded window. Geometry in 1/1200 inch, resolutions in dots per inch, multi-byte fields in
// host order. Fields past the descriptor length that the host sent keep their defaults (0).
struct Window {
    std::size_t descriptorLength = 0; // as announced in the header: 51, 58, 62 or 63
    std::uint16_t xRes = 0;
    std::uint16_t yRes = 0;
    std::uint32_t xStart = 0;
    std::uint32_t yStart = 0;
    std::uint32_t width = 0;
    std::uint32_t length = 0;
    std::uint8_t brightness = 0;
    std::uint8_t threshold = 0;
    std::uint8_t contrast = 0;
    std::uint8_t imageComp = 0; // low bits: ImageComp; bit 7 copy mode
    std::uint8_t bitsPerPixel = 0;
    std::uint16_t halftone = 0;
    std::uint8_t rif = 0;
    std::uint16_t paperLength = 0; // 1/300 inch, 0 = none
    std::uint8_t vendorCode = 0;
    std::uint8_t vendorLength = 0;
    std::uint8_t adf = 0;
    std::uint8_t highlight = 0;
    std::uint8_t shadow = 0;
    std::uint16_t bytesPerLine = 0;
    std::uint16_t lines = 0; // all lines of the scan (both sides of a duplex sheet)
    std::uint8_t useTrans = 0;
    std::uint16_t exposure[3] = {0, 0, 0};
    std::uint8_t capEx1 = 0;
    std::uint8_t backgroundRequest = 0;

    [[nodiscard]] ImageComp comp() const { return static_cast<ImageComp>(imageComp & 0x7F); }
    [[nodiscard]] bool colour() const { return comp() == ImageComp::Colour; }
    [[nodiscard]] bool duplex() const { return (capEx1 & 0x10) != 0; }
    [[nodiscard]] bool rearOnly() const { return (capEx1 & 0x08) != 0; }
    [[nodiscard]] Source source() const;
    [[nodiscard]] unsigned channels() const { return colour() ? 3U : 1U; }
    // Bits of one stored sample: 1, 4, 8 or 16 (the window's 12 travels as 16).
    [[nodiscard]] unsigned sampleBits() const { return bitsPerPixel > 8 ? 16U : bitsPerPixel; }
    [[nodiscard]] std::uint32_t pixelsPerLine() const;
    [[nodiscard]] std::uint32_t linesPerSide() const { return duplex() ? lines / 2U : lines; }
    // Colour channel that grey and line-art scans read: 0 red, 1 green, 2 blue, 3 luminance.
    [[nodiscard]] unsigned greyChannel() const;
};

// Decodes the 8-byte header and descriptor of a SET WINDOW parameter list. Returns nothing when the
// list is not exactly the header plus the announced descriptor, or the announced length is not one
// the scanner takes (51, 58, 62, 63); the caller answers that with a parameter list length error.
[[nodiscard]] std::optional<Window> parseWindow(std::span<const std::uint8_t> parameterList);

// Offset in the list of the first header byte 0-5 or reserved descriptor byte (0, 1, 30-33, 36-39,
// 50, 58-60, 62) that is not 0; nothing when the whole list is clean. A host that sends stale
// bytes there has built its list from memory it did not clear.
[[nodiscard]] std::optional<std::size_t> firstStrayByte(std::span<const std::uint8_t> parameterList);

// Encodes a window (header + `descriptorLength` bytes), the inverse of parseWindow; for tests.
[[nodiscard]] std::size_t encodeWindow(const Window& window, std::span<std::uint8_t> out);

// What a correct host delivers to its caller for one side: upright, pixel-interleaved RGB for
// colour, `pixels` per line, `lines` lines, in the window's sample format.
struct PageGeometry {
    std::uint16_t xRes = 300;
    std::uint16_t yRes = 300;
    std::uint32_t xStart = 0; // 1/1200 inch
    std::uint32_t yStart = 0; // 1/1200 inch
    std::uint32_t pixels = 0;
    std::uint32_t lines = 0;
    ImageComp comp = ImageComp::Grey;
    unsigned sampleBits = 8; // 1, 4, 8 or 16 per channel
    std::uint8_t threshold = 128;
    std::uint16_t halftone = 0;
    unsigned greyChannel = 3;
    Source source = Source::Flatbed;
    std::uint16_t paperLength = 0; // 1/300 inch limit of the feeder scan, 0 = none

    [[nodiscard]] unsigned channels() const { return comp == ImageComp::Colour ? 3U : 1U; }
    [[nodiscard]] std::size_t bytesPerLine() const {
        return (static_cast<std::size_t>(pixels) * channels() * sampleBits + 7) / 8;
    }
};

// The geometry of one side of the scan that `window` describes.
[[nodiscard]] PageGeometry geometryOf(const Window& window);

} // namespace tovarin::emulator

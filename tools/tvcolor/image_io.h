// Reading and writing RGB images (PNG, TIFF, binary PNM) with 8 or 16 bits per channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovarin::tvcolor {

struct Image {
    std::uint32_t width = 0, height = 0;
    int bits = 8;                    // 8 or 16 per channel
    std::vector<std::uint8_t> data;  // interleaved R, G, B; 16-bit samples in host byte order
    bool srgb = false;               // written files say that the pixels are sRGB (PNG chunk, TIFF profile)

    std::size_t pixelCount() const { return std::size_t{width} * height; }
};

enum class Format { Png, Tiff, Pnm, Unknown };

// Largest image the readers accept by default: a 2400-dpi A3 page is 28063 x 39685 = 1114 million pixels.
inline constexpr std::uint64_t kDefaultMaxPixels = 1'200'000'000;

// The format named by a file's extension (for output files).
Format formatFromName(const std::string& path);

// Reads any of the three formats (chosen by the file's first bytes). Grey images become RGB; alpha and
// further channels are dropped. Sizes are checked against maxPixels and against what the file can hold
// before anything large is allocated. Returns false with a message in `error`; may throw std::bad_alloc.
bool readImage(const std::string& path, Image& image, std::string& error,
               std::uint64_t maxPixels = kDefaultMaxPixels);

// Writes through a temporary file in the target's folder that replaces the target only when every write
// and the close succeeded; a failed write leaves the target as it was and no partial file behind.
bool writeImage(const std::string& path, Format format, const Image& image, std::string& error);

} // namespace tovarin::tvcolor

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

    std::size_t pixelCount() const { return std::size_t{width} * height; }
};

enum class Format { Png, Tiff, Pnm, Unknown };

// The format named by a file's extension (for output files).
Format formatFromName(const std::string& path);

// Reads any of the three formats (chosen by the file's first bytes). Grey images become RGB; alpha and
// further channels are dropped. Returns false with a message in `error`.
bool readImage(const std::string& path, Image& image, std::string& error);
bool writeImage(const std::string& path, Format format, const Image& image, std::string& error);

} // namespace tovarin::tvcolor

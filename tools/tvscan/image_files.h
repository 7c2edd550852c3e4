// Writing scanned pages as PNG, TIFF or PNM files.
#pragma once

#include "options.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovarin::tvscan {

// A page as the driver delivers it: `lines` rows of `bytesPerLine` bytes. Bi-level samples have 1
// for dark; 4-bit samples put the first pixel in the high nibble; 16-bit samples are big-endian.
struct Page {
    std::uint32_t pixels = 0;
    std::uint32_t lines = 0;
    std::uint32_t bytesPerLine = 0;
    unsigned channels = 1;      // 1 or 3
    unsigned bitsPerSample = 8; // 1, 4, 8 or 16
    std::uint16_t dpi = 300;
    // Colours are sRGB (after colour correction): PNG files say so, TIFF files embed the profile.
    bool srgb = false;
    // Colours in another RGB space (after colour correction with an output profile): the files embed this
    // profile instead of saying sRGB.
    std::shared_ptr<const std::vector<std::uint8_t>> outputProfile;
    std::vector<std::uint8_t> data;
};

// Writes the page on the calling thread, under a temporary name beside its own that is renamed when
// the file is whole; false with a reason in `error` (no partial file is left behind).
bool writePage(const Page& page, const std::filesystem::path& path, FileFormat format, std::string& error,
               Compression compression = Compression::Best);

// Reads back a file this program wrote, in the same sample layout (for checks); false on error.
bool readPage(const std::filesystem::path& path, FileFormat format, Page& page, std::string& error);

} // namespace tovarin::tvscan

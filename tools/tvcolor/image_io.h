// Reading and writing RGB images (PNG, TIFF, binary PNM) with 8 or 16 bits per channel, row by row.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovarin::tvcolor {

struct ImageInfo {
    std::uint32_t width = 0, height = 0;
    int bits = 8; // 8 or 16 per channel
    // The pixels were stored without compression (a plain TIFF or PNM): a TIFF written from them is too.
    bool uncompressed = false;

    std::size_t rowBytes() const { return std::size_t{width} * 3 * static_cast<std::size_t>(bits / 8); }
};

// What written files say about the colours: nothing, sRGB (PNG chunk, TIFF profile), or this ICC profile.
struct ColourTag {
    bool srgb = false;
    std::shared_ptr<const std::vector<std::uint8_t>> profile;
};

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

// Rows of an image file in order, as interleaved RGB in host byte order. Grey becomes RGB; alpha and further
// channels are dropped; PNM samples are scaled from their maxval to the full 8 or 16 bits. Memory follows the
// rows asked for, never the size the header claims.
class RowReader {
public:
    virtual ~RowReader() = default;
    const ImageInfo& Info() const { return info_; }
    // Reads the next `count` rows into `rows`; false with a reason (a truncated or corrupt file).
    virtual bool Read(std::uint8_t* rows, std::uint32_t count, std::string& error) = 0;
    // Reads of a multiple of this many rows (from the start) are the cheapest: the file's strips.
    virtual std::uint32_t PreferredRows() const { return 1; }

protected:
    ImageInfo info_;
};

// Opens any of the three formats (chosen by the file's first bytes). Sizes are checked against maxPixels
// and against what the file can hold. Nothing and a reason when it cannot.
std::unique_ptr<RowReader> OpenImage(const std::string& path, std::string& error,
                                     std::uint64_t maxPixels = kDefaultMaxPixels);

// Writes rows in order into a temporary file in the target's folder that replaces the target only when
// Finish succeeds; a writer destroyed before that leaves the target as it was and no partial file behind.
class RowWriter {
public:
    virtual ~RowWriter() = default;
    virtual bool Write(const std::uint8_t* rows, std::uint32_t count, std::string& error) = 0;
    virtual bool Finish(std::string& error) = 0;
};

std::unique_ptr<RowWriter> CreateImage(const std::string& path, Format format, const ImageInfo& info,
                                       const ColourTag& tag, std::string& error);

// Whole images, for callers that want one in memory.
bool readImage(const std::string& path, Image& image, std::string& error,
               std::uint64_t maxPixels = kDefaultMaxPixels);
bool writeImage(const std::string& path, Format format, const Image& image, std::string& error);

} // namespace tovarin::tvcolor

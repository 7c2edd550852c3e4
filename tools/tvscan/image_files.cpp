// Reading PNG, TIFF and binary PNM pages back; writing goes through the streaming page writers.
#include "image_files.h"

#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace tovarin::tvscan {
namespace {

// Reads PNG, TIFF and binary PNM files back into a Page. readPage picks the reader by format; each
// reader takes size, depth and channels from the header, sizes a zeroed buffer from them and fills
// it row by row. They differ in how samples are brought to the page's layout: PNG inverts bi-level
// ones, TIFF swaps the bytes of 16-bit ones and PNM packs 4-bit ones. Resolution and colour
// profile stay as the caller had them. A failed read may leave the page partly filled, so its
// contents count only when the result is true.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool readPng(const std::filesystem::path& path, Page& p, std::string& error)
{
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        error = "cannot open " + path.string();
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        error = "out of memory for the PNG reader";
        return false;
    }
    // libpng reports an error in the calls below by jumping back to here with a nonzero value. f
    // was made before this point, so the return still closes it.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        error = "not a readable PNG file: " + path.string();
        return false;
    }
    png_init_io(png, f.get());
    png_read_info(png, info);
    p.pixels = png_get_image_width(png, info);
    p.lines = png_get_image_height(png, info);
    p.bitsPerSample = png_get_bit_depth(png, info);
    p.channels = png_get_channels(png, info);
    // PNG greyscale has 0 for black while a Page has 1 for dark. The inversion leaves the row
    // length unchanged.
    if (p.bitsPerSample == 1)
        png_set_invert_mono(png);
    p.bytesPerLine = static_cast<std::uint32_t>(png_get_rowbytes(png, info));
    p.data.assign(std::size_t{p.bytesPerLine} * p.lines, 0);
    for (std::uint32_t y = 0; y < p.lines; ++y)
        png_read_row(png, p.data.data() + std::size_t{y} * p.bytesPerLine, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool readTiff(const std::filesystem::path& path, Page& p, std::string& error)
{
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (t == nullptr) {
        error = "cannot open " + path.string();
        return false;
    }
    std::uint32_t w = 0, h = 0;
    std::uint16_t bits = 0, spp = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    p.pixels = w;
    p.lines = h;
    p.bitsPerSample = bits;
    p.channels = spp;
    p.bytesPerLine = static_cast<std::uint32_t>(TIFFScanlineSize(t));
    p.data.assign(std::size_t{p.bytesPerLine} * h, 0);
    bool ok = true;
    for (std::uint32_t y = 0; ok && y < h; ++y)
        ok = TIFFReadScanline(t, p.data.data() + std::size_t{y} * p.bytesPerLine, y, 0) == 1;
    TIFFClose(t);
    // libtiff gives 16-bit samples in the machine's byte order, taken here as little-endian, and a
    // Page has the high byte first: 0x1234 arrives as 34 12 and is stored as 12 34.
    if (ok && bits == 16)
        for (std::size_t i = 0; i + 1 < p.data.size(); i += 2)
            std::swap(p.data[i], p.data[i + 1]);
    if (!ok)
        error = "TIFF read failed for " + path.string();
    return ok;
}

// Binary PNM as written above: P4, P5 (maximum 15, 255 or 65535) and P6.
bool readPnm(const std::filesystem::path& path, Page& p, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    unsigned maxval = 1;
    in >> magic >> p.pixels >> p.lines;
    // A P4 header has no maximum value; reading one would eat into the pixels.
    if (magic != "P4")
        in >> maxval;
    // One whitespace byte parts the header from the pixels. No more may be skipped, since a pixel
    // byte can look like whitespace too.
    in.get();
    if (!in || (magic != "P4" && magic != "P5" && magic != "P6")) {
        error = "not a binary PNM file: " + path.string();
        return false;
    }
    p.channels = magic == "P6" ? 3 : 1;
    p.bitsPerSample = magic == "P4" ? 1 : maxval == 15 ? 4 : maxval > 255 ? 16 : 8;
    // The file spends a whole byte on a 4-bit sample, the page half of one: 5 grey pixels take 5
    // bytes in the file and (5 * 4 + 7) / 8 = 3 in the page.
    const std::uint32_t fileBytes =
        magic == "P4" ? (p.pixels + 7) / 8 : p.pixels * p.channels * (p.bitsPerSample == 16 ? 2 : 1);
    p.bytesPerLine = (p.pixels * p.channels * p.bitsPerSample + 7) / 8;
    p.data.assign(std::size_t{p.bytesPerLine} * p.lines, 0);
    std::vector<char> line(fileBytes);
    for (std::uint32_t y = 0; y < p.lines; ++y) {
        if (!in.read(line.data(), fileBytes)) {
            error = "short PNM file: " + path.string();
            return false;
        }
        std::uint8_t* out = p.data.data() + std::size_t{y} * p.bytesPerLine;
        // Even pixels go to the high nibble and odd ones to the low, so samples 10 and 3 become
        // 0xA3. The OR relies on the zeroed buffer.
        if (p.bitsPerSample == 4) {
            for (std::uint32_t x = 0; x < p.pixels; ++x)
                out[x / 2] = static_cast<std::uint8_t>(out[x / 2] | (x % 2 == 0 ? line[x] << 4 : line[x]));
        } else {
            // The other depths already match the page: P4 has 1 for black, and 16-bit PNM samples
            // come high byte first.
            std::memcpy(out, line.data(), fileBytes);
        }
    }
    return true;
}

} // namespace

bool readPage(const std::filesystem::path& path, FileFormat format, Page& page, std::string& error)
{
    switch (format) {
    case FileFormat::Png:
        return readPng(path, page, error);
    case FileFormat::Tiff:
        return readTiff(path, page, error);
    case FileFormat::Pnm:
        return readPnm(path, page, error);
    case FileFormat::Pdf:
        error = "PDF files are not read back";
        return false;
    }
    return false;
}

} // namespace tovarin::tvscan

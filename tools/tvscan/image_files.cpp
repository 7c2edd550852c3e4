// PNG through libpng, TIFF through libtiff (Group 4 for bi-level pages), binary PNM by hand.
#include "image_files.h"

#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace tovarin::tvscan {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

const std::uint8_t* row(const Page& p, std::uint32_t y) { return p.data.data() + std::size_t{y} * p.bytesPerLine; }

bool writePng(const Page& p, const std::filesystem::path& path, std::string& error)
{
    File f(std::fopen(path.c_str(), "wb"));
    if (!f) {
        error = "cannot create " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        error = "out of memory for the PNG writer";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = "PNG write failed for " + path.string();
        return false;
    }
    png_init_io(png, f.get());
    const int colour = p.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    png_set_IHDR(png, info, p.pixels, p.lines, static_cast<int>(p.bitsPerSample), colour, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    const auto ppm = static_cast<png_uint_32>(p.dpi / 0.0254 + 0.5);
    png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    // PNG bi-level grey is 0 for black; the scanner's 1 is dark.
    if (p.bitsPerSample == 1)
        png_set_invert_mono(png);
    for (std::uint32_t y = 0; y < p.lines; ++y)
        png_write_row(png, const_cast<png_bytep>(row(p, y)));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (std::fflush(f.get()) != 0 || std::ferror(f.get())) {
        error = "write error on " + path.string();
        return false;
    }
    return true;
}

bool writeTiff(const Page& p, const std::filesystem::path& path, std::string& error)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (t == nullptr) {
        error = "cannot create " + path.string();
        return false;
    }
    const bool bilevel = p.bitsPerSample == 1;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.pixels);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.lines);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bitsPerSample);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.channels);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 p.channels == 3 ? PHOTOMETRIC_RGB : (bilevel ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_COMPRESSION, bilevel ? COMPRESSION_CCITTFAX4 : COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, bilevel ? p.lines : TIFFDefaultStripSize(t, 0));
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(p.dpi));
    TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(p.dpi));
    std::vector<std::uint8_t> line(p.bytesPerLine);
    bool ok = true;
    for (std::uint32_t y = 0; ok && y < p.lines; ++y) {
        std::memcpy(line.data(), row(p, y), p.bytesPerLine);
        // TIFF keeps 16-bit samples in the file's (here the host's) byte order.
        if (p.bitsPerSample == 16)
            for (std::size_t i = 0; i + 1 < line.size(); i += 2)
                std::swap(line[i], line[i + 1]);
        ok = TIFFWriteScanline(t, line.data(), y, 0) == 1;
    }
    TIFFClose(t);
    if (!ok)
        error = "TIFF write failed for " + path.string();
    return ok;
}

bool writePnm(const Page& p, const std::filesystem::path& path, std::string& error)
{
    std::ofstream out(path, std::ios::binary);
    if (!out) {
        error = "cannot create " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    if (p.bitsPerSample == 1) {
        out << "P4\n" << p.pixels << ' ' << p.lines << '\n';
        out.write(reinterpret_cast<const char*>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
    } else if (p.bitsPerSample == 4) {
        // No 4-bit PNM: one byte per sample with maximum 15.
        out << "P5\n" << p.pixels << ' ' << p.lines << "\n15\n";
        std::vector<char> line(p.pixels);
        for (std::uint32_t y = 0; y < p.lines; ++y) {
            for (std::uint32_t x = 0; x < p.pixels; ++x) {
                const std::uint8_t b = row(p, y)[x / 2];
                line[x] = static_cast<char>(x % 2 == 0 ? b >> 4 : b & 0x0F);
            }
            out.write(line.data(), static_cast<std::streamsize>(line.size()));
        }
    } else {
        out << (p.channels == 3 ? "P6\n" : "P5\n") << p.pixels << ' ' << p.lines << '\n'
            << (p.bitsPerSample == 16 ? 65535 : 255) << '\n';
        // PNM 16-bit samples are big-endian, as delivered.
        out.write(reinterpret_cast<const char*>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
    }
    out.flush();
    if (!out) {
        error = "write error on " + path.string();
        return false;
    }
    return true;
}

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
    if (magic != "P4")
        in >> maxval;
    in.get();
    if (!in || (magic != "P4" && magic != "P5" && magic != "P6")) {
        error = "not a binary PNM file: " + path.string();
        return false;
    }
    p.channels = magic == "P6" ? 3 : 1;
    p.bitsPerSample = magic == "P4" ? 1 : maxval == 15 ? 4 : maxval > 255 ? 16 : 8;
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
        if (p.bitsPerSample == 4) {
            for (std::uint32_t x = 0; x < p.pixels; ++x)
                out[x / 2] = static_cast<std::uint8_t>(out[x / 2] | (x % 2 == 0 ? line[x] << 4 : line[x]));
        } else {
            std::memcpy(out, line.data(), fileBytes);
        }
    }
    return true;
}

} // namespace

bool writePage(const Page& page, const std::filesystem::path& path, FileFormat format, std::string& error)
{
    bool ok = false;
    switch (format) {
    case FileFormat::Png:
        ok = writePng(page, path, error);
        break;
    case FileFormat::Tiff:
        ok = writeTiff(page, path, error);
        break;
    case FileFormat::Pnm:
        ok = writePnm(page, path, error);
        break;
    case FileFormat::Pdf:
        error = "PDF pages are written as documents";
        break;
    }
    if (!ok) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    return ok;
}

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

// PNG through libpng, TIFF through libtiff and binary PNM by hand, all as interleaved RGB.
#include "image_io.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace tovarin::tvcolor {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

bool hostIsLittleEndian() {
    const std::uint16_t one = 1;
    std::uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

void swap16(std::vector<std::uint8_t>& data) {
    for (std::size_t k = 0; k + 1 < data.size(); k += 2) std::swap(data[k], data[k + 1]);
}

// The rows vector and the read structures live outside the part that libpng may leave by longjmp.
bool readPng(std::FILE* file, Image& image, std::string& error) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return error = "out of memory", false;
    png_infop info = png_create_info_struct(png);
    struct Guard {
        png_structp* png;
        png_infop* info;
        ~Guard() { png_destroy_read_struct(png, info, nullptr); }
    } guard{&png, &info};
    std::vector<png_bytep> rows;
    if (info == nullptr || setjmp(png_jmpbuf(png))) return error = "unreadable PNG file", false;
    png_init_io(png, file);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    png_set_strip_alpha(png);
    if (png_get_bit_depth(png, info) == 16 && hostIsLittleEndian()) png_set_swap(png);
    png_read_update_info(png, info);
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    image.bits = png_get_bit_depth(png, info) == 16 ? 16 : 8;
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    if (rowBytes != std::size_t{image.width} * 3 * (image.bits / 8)) return error = "unexpected PNG layout", false;
    image.data.resize(rowBytes * image.height);
    rows.resize(image.height);
    for (std::size_t y = 0; y < image.height; ++y) rows[y] = image.data.data() + y * rowBytes;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    return true;
}

bool writePng(const std::string& path, const Image& image, std::string& error) {
    File file(std::fopen(path.c_str(), "wb"));
    if (!file) return error = "cannot create " + path, false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return error = "out of memory", false;
    png_infop info = png_create_info_struct(png);
    struct Guard {
        png_structp* png;
        png_infop* info;
        ~Guard() { png_destroy_write_struct(png, info); }
    } guard{&png, &info};
    std::vector<png_bytep> rows(image.height);
    if (info == nullptr || setjmp(png_jmpbuf(png))) return error = "cannot write " + path, false;
    png_init_io(png, file.get());
    png_set_IHDR(png, info, image.width, image.height, image.bits, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (image.bits == 16 && hostIsLittleEndian()) png_set_swap(png);
    const std::size_t rowBytes = std::size_t{image.width} * 3 * (image.bits / 8);
    for (std::size_t y = 0; y < image.height; ++y)
        rows[y] = const_cast<png_bytep>(image.data.data() + y * rowBytes);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    return true;
}

bool readTiff(const std::string& path, Image& image, std::string& error) {
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "r"));
    if (!tiff) return error = "unreadable TIFF file", false;
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, samples = 0, planar = PLANARCONFIG_CONTIG, photometric = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    if ((bits != 8 && bits != 16) || samples < 3 || planar != PLANARCONFIG_CONTIG || photometric != PHOTOMETRIC_RGB)
        return error = "only contiguous RGB TIFF files with 8 or 16 bits per sample are supported", false;
    image.width = width;
    image.height = height;
    image.bits = bits;
    const std::size_t sampleBytes = bits / 8;
    std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(tiff.get())));
    if (line.size() < std::size_t{width} * samples * sampleBytes) return error = "unexpected TIFF layout", false;
    image.data.resize(std::size_t{width} * height * 3 * sampleBytes);
    for (std::uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tiff.get(), line.data(), y, 0) < 0) return error = "unreadable TIFF row", false;
        std::uint8_t* out = &image.data[std::size_t{y} * width * 3 * sampleBytes];
        for (std::uint32_t x = 0; x < width; ++x)
            std::memcpy(out + std::size_t{x} * 3 * sampleBytes, &line[std::size_t{x} * samples * sampleBytes],
                        3 * sampleBytes);
    }
    return true;
}

bool writeTiff(const std::string& path, const Image& image, std::string& error) {
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "w"));
    if (!tiff) return error = "cannot create " + path, false;
    TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, image.bits);
    TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, COMPRESSION_DEFLATE);
    TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff.get(), 0));
    const std::size_t rowBytes = std::size_t{image.width} * 3 * (image.bits / 8);
    std::vector<std::uint8_t> line(rowBytes);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::memcpy(line.data(), &image.data[y * rowBytes], rowBytes);
        if (TIFFWriteScanline(tiff.get(), line.data(), y, 0) < 0) return error = "cannot write " + path, false;
    }
    return true;
}

// Binary PNM ("P6"); comments are allowed between the header fields.
bool readPnm(const std::string& path, Image& image, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    in >> magic;
    if (magic != "P6") return error = "only binary colour PNM (P6) files are supported", false;
    auto number = [&](std::uint32_t& out) {
        while (in >> std::ws && in.peek() == '#') in.ignore(1 << 20, '\n');
        return static_cast<bool>(in >> out);
    };
    std::uint32_t maxval = 0;
    if (!number(image.width) || !number(image.height) || !number(maxval) || maxval == 0 || maxval > 65535 ||
        image.width == 0 || image.height == 0)
        return error = "bad PNM header", false;
    in.get();
    image.bits = maxval < 256 ? 8 : 16;
    image.data.resize(image.pixelCount() * 3 * (image.bits / 8));
    if (!in.read(reinterpret_cast<char*>(image.data.data()), static_cast<std::streamsize>(image.data.size())))
        return error = "PNM file too short", false;
    if (image.bits == 16 && hostIsLittleEndian()) swap16(image.data);
    return true;
}

bool writePnm(const std::string& path, const Image& image, std::string& error) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << image.width << ' ' << image.height << '\n' << (image.bits == 16 ? 65535 : 255) << '\n';
    std::vector<std::uint8_t> data = image.data;
    if (image.bits == 16 && hostIsLittleEndian()) swap16(data);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) return error = "cannot write " + path, false;
    return true;
}

} // namespace

Format formatFromName(const std::string& path) {
    std::string ext = path.substr(path.find_last_of('.') == std::string::npos ? path.size() : path.find_last_of('.'));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".png") return Format::Png;
    if (ext == ".tif" || ext == ".tiff") return Format::Tiff;
    if (ext == ".ppm" || ext == ".pnm") return Format::Pnm;
    return Format::Unknown;
}

bool readImage(const std::string& path, Image& image, std::string& error) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return error = "cannot open " + path, false;
    std::uint8_t head[8] = {};
    const std::size_t n = std::fread(head, 1, sizeof head, file.get());
    std::rewind(file.get());
    if (n == 8 && png_sig_cmp(head, 0, 8) == 0) return readPng(file.get(), image, error);
    if (n >= 4 && ((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M')))
        return readTiff(path, image, error);
    if (n >= 2 && head[0] == 'P') return readPnm(path, image, error);
    return error = path + " is no PNG, TIFF or PNM file", false;
}

bool writeImage(const std::string& path, Format format, const Image& image, std::string& error) {
    switch (format) {
    case Format::Png:
        return writePng(path, image, error);
    case Format::Tiff:
        return writeTiff(path, image, error);
    case Format::Pnm:
        return writePnm(path, image, error);
    case Format::Unknown:
        break;
    }
    return error = "unknown output format (use .png, .tif, .tiff, .ppm or .pnm)", false;
}

} // namespace tovarin::tvcolor

// PNG through libpng, TIFF through libtiff and binary PNM by hand, all as interleaved RGB.
#include "image_io.h"

#include "imaging/imaging.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

namespace tovarin::tvcolor {
namespace {

// Deflate expands at most 1032 to 1; a PNG whose rows need more than that from the whole file is lying.
constexpr std::uint64_t kDeflateRatio = 1032;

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

// Bytes of the file from the current position to its end; 0 when that is unknown (not a regular file).
std::uint64_t bytesLeft(std::FILE* file) {
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const long at = std::ftell(file);
    return at < 0 || static_cast<std::uint64_t>(st.st_size) < static_cast<std::uint64_t>(at)
               ? 0
               : static_cast<std::uint64_t>(st.st_size) - static_cast<std::uint64_t>(at);
}

bool checkSize(std::uint64_t width, std::uint64_t height, std::uint64_t maxPixels, std::string& error) {
    if (width == 0 || height == 0) return error = "image has no pixels", false;
    // Both factors are below 2^32, so the product cannot wrap.
    if (width * height > maxPixels)
        return error = "image of " + std::to_string(width) + " x " + std::to_string(height) +
                       " pixels is larger than the limit of " + std::to_string(maxPixels) + " pixels",
               false;
    return true;
}

// The rows vector and the read structures live outside the part that libpng may leave by longjmp.
bool readPng(std::FILE* file, Image& image, std::string& error, std::uint64_t maxPixels) {
    const std::uint64_t fileBytes = bytesLeft(file);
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
    const auto dimension = static_cast<png_uint_32>(std::min<std::uint64_t>(maxPixels, 0x7FFFFFFF));
    png_set_user_limits(png, dimension, dimension);
    png_read_info(png, info);
    const std::uint64_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    if (!checkSize(width, height, maxPixels, error)) return false;
    // Rows as stored (before expansion to RGB), each with its filter byte, must come out of the file's bytes.
    const std::uint64_t storedBytes = height * (std::uint64_t{png_get_rowbytes(png, info)} + 1);
    if (fileBytes != 0 && storedBytes > fileBytes * kDeflateRatio)
        return error = "PNG file claims more pixels than it can hold", false;
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    png_set_strip_alpha(png);
    if (png_get_bit_depth(png, info) == 16 && hostIsLittleEndian()) png_set_swap(png);
    png_read_update_info(png, info);
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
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

bool readTiff(const std::string& path, Image& image, std::string& error, std::uint64_t maxPixels) {
    std::error_code ec;
    const std::uint64_t fileBytes = std::filesystem::file_size(path, ec);
    if (ec) return error = "unreadable TIFF file", false;
    TIFFSetWarningHandler(nullptr);
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "r"));
    if (!tiff) return error = "unreadable TIFF file", false;
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, samples = 0, planar = PLANARCONFIG_CONTIG, photometric = 0, compression = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    if ((bits != 8 && bits != 16) || samples < 3 || samples > 8 || planar != PLANARCONFIG_CONTIG ||
        photometric != PHOTOMETRIC_RGB || TIFFIsTiled(tiff.get()))
        return error = "only contiguous RGB TIFF files with 8 or 16 bits per sample are supported", false;
    if (!checkSize(width, height, maxPixels, error)) return false;
    const std::size_t sampleBytes = bits / 8;
    const std::uint64_t lineBytes = std::uint64_t{width} * samples * sampleBytes;
    if (compression == COMPRESSION_NONE && lineBytes * height > fileBytes)
        return error = "TIFF file claims more pixels than it holds", false;
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(tiff.get())) != lineBytes)
        return error = "unexpected TIFF layout", false;
    image.width = width;
    image.height = height;
    image.bits = bits;
    // Compressed rows have no size known in advance: room grows as rows are decoded, starting from what
    // the file could plausibly expand to, so a tiny file that claims a huge page allocates little.
    const std::size_t rowBytes = std::size_t{width} * 3 * sampleBytes;
    image.data.clear();
    image.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{rowBytes} * height,
                                                                        fileBytes * kDeflateRatio)));
    std::unique_ptr<std::uint8_t[]> line(new std::uint8_t[static_cast<std::size_t>(lineBytes)]);
    for (std::uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tiff.get(), line.get(), y, 0) < 0) return error = "unreadable TIFF row", false;
        image.data.resize(image.data.size() + rowBytes);
        std::uint8_t* out = image.data.data() + std::size_t{y} * rowBytes;
        for (std::uint32_t x = 0; x < width; ++x)
            std::memcpy(out + std::size_t{x} * 3 * sampleBytes, &line[std::size_t{x} * samples * sampleBytes],
                        3 * sampleBytes);
    }
    return true;
}

// Binary PNM ("P6"): a header of decimal fields with comments between them, then the samples.
class PnmHeader {
public:
    explicit PnmHeader(std::FILE* file) : file_(file) {}

    // Reads one unsigned decimal field; false on a sign, a missing number or a value above 2^32 - 1.
    bool number(std::uint32_t& out) {
        int c = skipSpaceAndComments();
        if (c < '0' || c > '9') return false;
        std::uint64_t v = 0;
        for (; c >= '0' && c <= '9'; c = std::fgetc(file_)) {
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
            if (v > 0xFFFFFFFFu) return false;
        }
        out = static_cast<std::uint32_t>(v);
        // Exactly one whitespace character ends the last field; anything else is not part of the number.
        return c != EOF && std::isspace(c);
    }

private:
    int skipSpaceAndComments() {
        int c = std::fgetc(file_);
        while (c != EOF && (std::isspace(c) || c == '#')) {
            if (c == '#')
                while (c != EOF && c != '\n') c = std::fgetc(file_);
            c = std::fgetc(file_);
        }
        return c;
    }

    std::FILE* file_;
};

bool readPnm(std::FILE* file, Image& image, std::string& error, std::uint64_t maxPixels) {
    char magic[2] = {};
    if (std::fread(magic, 1, 2, file) != 2 || magic[0] != 'P' || magic[1] != '6')
        return error = "only binary colour PNM (P6) files are supported", false;
    PnmHeader header(file);
    std::uint32_t width = 0, height = 0, maxval = 0;
    if (!header.number(width) || !header.number(height) || !header.number(maxval) || maxval == 0 ||
        maxval > 65535)
        return error = "bad PNM header", false;
    if (!checkSize(width, height, maxPixels, error)) return false;
    const int bits = maxval < 256 ? 8 : 16;
    const std::uint64_t rowBytes = std::uint64_t{width} * 3 * static_cast<std::uint64_t>(bits / 8);
    const std::uint64_t left = bytesLeft(file);
    if (left != 0 && left < rowBytes * height) return error = "PNM file too short", false;
    image.width = width;
    image.height = height;
    image.bits = bits;
    image.data.clear();
    // A regular file holds every row (checked above); from a pipe, rows are taken as they come.
    if (left != 0) image.data.reserve(static_cast<std::size_t>(rowBytes * height));
    for (std::uint32_t y = 0; y < height; ++y) {
        image.data.resize(image.data.size() + static_cast<std::size_t>(rowBytes));
        if (std::fread(image.data.data() + std::size_t{y} * rowBytes, 1, static_cast<std::size_t>(rowBytes), file) !=
            rowBytes)
            return error = "PNM file too short", false;
    }
    if (bits == 16 && hostIsLittleEndian()) swap16(image.data);
    return true;
}

// A temporary file beside the target that becomes the target by rename once it is complete.
class AtomicOutput {
public:
    explicit AtomicOutput(const std::string& target) : target_(target) {
        const std::filesystem::path p(target);
        const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
        temp_ = dir + "/." + p.filename().string() + ".XXXXXX";
        fd_ = ::mkstemp(temp_.data());
        if (fd_ < 0) {
            temp_.clear();
            return;
        }
        // mkstemp makes the file 0600; the finished file keeps the mode of the file it replaces, or gets
        // the one a plain create would have given it.
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            (void)::fchmod(fd_, st.st_mode & 07777);
        } else {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            (void)::fchmod(fd_, 0666 & ~mask);
        }
    }
    ~AtomicOutput() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
    }
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    int fd() const { return fd_; }
    // Hands the descriptor to a stream that closes it.
    int release() { return std::exchange(fd_, -1); }

    // Called once the writer is done: the data on disk (when the descriptor is still here), then the rename.
    bool commit(std::string& error) {
        if (fd_ >= 0) {
            const bool synced = ::fsync(fd_) == 0;
            const int savedErrno = errno;
            const bool closed = ::close(fd_) == 0;
            fd_ = -1;
            if (!synced) errno = savedErrno;
            if (!synced || !closed) return error = failure(), false;
        }
        if (::rename(temp_.c_str(), target_.c_str()) != 0)
            return error = "cannot replace " + target_ + ": " + std::strerror(errno), false;
        committed_ = true;
        return true;
    }

    std::string failure() const { return "cannot write " + target_ + ": " + std::strerror(errno); }

private:
    std::string target_, temp_;
    int fd_ = -1;
    bool committed_ = false;
};

// A stdio stream over the temporary file; false (with the reason) when any buffered write or the close fails.
bool closeStream(File& file, AtomicOutput& out, std::string& error) {
    const bool flushed = std::fflush(file.get()) == 0 && ::fsync(::fileno(file.get())) == 0;
    const int savedErrno = errno;
    const bool closed = std::fclose(file.release()) == 0;
    if (!flushed) errno = savedErrno;
    if (!flushed || !closed) return error = out.failure(), false;
    return true;
}

bool writePng(const std::string& path, const Image& image, std::string& error) {
    AtomicOutput out(path);
    if (out.fd() < 0) return error = out.failure(), false;
    File file(::fdopen(out.release(), "wb"));
    if (!file) return error = out.failure(), false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return error = "out of memory", false;
    png_infop info = png_create_info_struct(png);
    struct Guard {
        png_structp* png;
        png_infop* info;
        ~Guard() { png_destroy_write_struct(png, info); }
    } guard{&png, &info};
    std::vector<png_bytep> rows(image.height);
    // libpng reports a short fwrite as an error, which lands here.
    if (info == nullptr || setjmp(png_jmpbuf(png))) return error = out.failure(), false;
    png_init_io(png, file.get());
    png_set_IHDR(png, info, image.width, image.height, image.bits, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (image.srgb) png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_write_info(png, info);
    if (image.bits == 16 && hostIsLittleEndian()) png_set_swap(png);
    const std::size_t rowBytes = std::size_t{image.width} * 3 * (image.bits / 8);
    for (std::size_t y = 0; y < image.height; ++y)
        rows[y] = const_cast<png_bytep>(image.data.data() + y * rowBytes);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    if (!closeStream(file, out, error)) return false;
    return out.commit(error);
}

bool writeTiff(const std::string& path, const Image& image, std::string& error) {
    AtomicOutput out(path);
    if (out.fd() < 0) return error = out.failure(), false;
    // TIFFClose closes the descriptor it was given, so it gets a duplicate and the original is synced later.
    const int dupFd = ::dup(out.fd());
    if (dupFd < 0) return error = out.failure(), false;
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFFdOpen(dupFd, path.c_str(), "w"));
    if (!tiff) {
        ::close(dupFd);
        return error = "cannot create " + path, false;
    }
    const std::size_t rowBytes = std::size_t{image.width} * 3 * (image.bits / 8);
    TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, image.bits);
    TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // Strips of about 64 KB, as every page file of this system has: libtiff's default gives a wide
    // colour page one row per strip, and with it a strip table as long as the page.
    TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, imaging::TiffRowsPerStrip(rowBytes));
    if (image.srgb) {
        const auto& profile = imaging::SrgbIccProfile();
        if (profile.empty()) return error = "cannot build the sRGB profile", false;
        TIFFSetField(tiff.get(), TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(profile.size()), profile.data());
    }
    std::vector<std::uint8_t> line(rowBytes);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::memcpy(line.data(), &image.data[y * rowBytes], rowBytes);
        if (TIFFWriteScanline(tiff.get(), line.data(), y, 0) < 0) return error = out.failure(), false;
    }
    // libtiff writes without buffering in stdio, so the flush sees every failed write.
    if (TIFFFlush(tiff.get()) != 1) return error = out.failure(), false;
    tiff.reset();
    return out.commit(error);
}

bool writePnm(const std::string& path, const Image& image, std::string& error) {
    AtomicOutput out(path);
    if (out.fd() < 0) return error = out.failure(), false;
    File file(::fdopen(out.release(), "wb"));
    if (!file) return error = out.failure(), false;
    std::vector<std::uint8_t> data = image.data;
    if (image.bits == 16 && hostIsLittleEndian()) swap16(data);
    const std::string head =
        "P6\n" + std::to_string(image.width) + ' ' + std::to_string(image.height) + '\n' +
        (image.bits == 16 ? "65535" : "255") + '\n';
    if (std::fwrite(head.data(), 1, head.size(), file.get()) != head.size() ||
        std::fwrite(data.data(), 1, data.size(), file.get()) != data.size())
        return error = out.failure(), false;
    if (!closeStream(file, out, error)) return false;
    return out.commit(error);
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

bool readImage(const std::string& path, Image& image, std::string& error, std::uint64_t maxPixels) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return error = "cannot open " + path + ": " + std::strerror(errno), false;
    std::uint8_t head[8] = {};
    const std::size_t n = std::fread(head, 1, sizeof head, file.get());
    std::rewind(file.get());
    if (n == 8 && png_sig_cmp(head, 0, 8) == 0) return readPng(file.get(), image, error, maxPixels);
    if (n >= 4 && ((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M')))
        return readTiff(path, image, error, maxPixels);
    if (n >= 2 && head[0] == 'P') return readPnm(file.get(), image, error, maxPixels);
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

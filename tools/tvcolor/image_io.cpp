// PNG through libpng, TIFF through libtiff and binary PNM by hand, all as interleaved RGB.
#include "image_io.h"

#include "imaging/imaging.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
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

// Reads go through a large stdio buffer: a page file is read in a few hundred calls, not thousands.
constexpr std::size_t kReadBuffer = 1 << 20;

// A stdio buffer left uninitialised: the stream writes every byte before it reads it, so zero-filling it
// would only fault in pages that a short file never uses.
struct StreamBuffer {
    explicit StreamBuffer(std::size_t n) : bytes(new char[n]), size(n) {}
    char* data() { return bytes.get(); }
    std::unique_ptr<char[]> bytes;
    std::size_t size;
};

class PngReader : public RowReader {
public:
    PngReader(File file) : file_(std::move(file)), buffer_(kReadBuffer) {
        std::setvbuf(file_.get(), buffer_.data(), _IOFBF, buffer_.size);
    }
    ~PngReader() override { png_destroy_read_struct(&png_, &pngInfo_, nullptr); }

    // Everything libpng may leave by longjmp lives in members.
    bool Open(std::string& error, std::uint64_t maxPixels) {
        const std::uint64_t fileBytes = bytesLeft(file_.get());
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        if (png_ == nullptr) return error = "out of memory", false;
        pngInfo_ = png_create_info_struct(png_);
        if (pngInfo_ == nullptr || setjmp(png_jmpbuf(png_))) return error = "unreadable PNG file", false;
        png_init_io(png_, file_.get());
        const auto dimension = static_cast<png_uint_32>(std::min<std::uint64_t>(maxPixels, 0x7FFFFFFF));
        png_set_user_limits(png_, dimension, dimension);
        png_read_info(png_, pngInfo_);
        const std::uint64_t width = png_get_image_width(png_, pngInfo_), height = png_get_image_height(png_, pngInfo_);
        if (!checkSize(width, height, maxPixels, error)) return false;
        // Rows as stored (before expansion to RGB), each with its filter byte, must come out of the file's bytes.
        const std::uint64_t storedBytes = height * (std::uint64_t{png_get_rowbytes(png_, pngInfo_)} + 1);
        if (fileBytes != 0 && storedBytes > fileBytes * kDeflateRatio)
            return error = "PNG file claims more pixels than it can hold", false;
        if (png_get_interlace_type(png_, pngInfo_) != PNG_INTERLACE_NONE)
            return error = "interlaced PNG files are not supported", false;
        png_set_expand(png_);
        png_set_gray_to_rgb(png_);
        png_set_strip_alpha(png_);
        if (png_get_bit_depth(png_, pngInfo_) == 16 && hostIsLittleEndian()) png_set_swap(png_);
        png_read_update_info(png_, pngInfo_);
        info_.width = static_cast<std::uint32_t>(width);
        info_.height = static_cast<std::uint32_t>(height);
        info_.bits = png_get_bit_depth(png_, pngInfo_) == 16 ? 16 : 8;
        if (png_get_rowbytes(png_, pngInfo_) != info_.rowBytes()) return error = "unexpected PNG layout", false;
        return true;
    }

    bool Read(std::uint8_t* rows, std::uint32_t count, std::string& error) override {
        if (setjmp(png_jmpbuf(png_))) return error = "unreadable PNG file", false;
        for (std::uint32_t y = 0; y < count; ++y) png_read_row(png_, rows + std::size_t{y} * info_.rowBytes(), nullptr);
        next_ += count;
        if (next_ == info_.height) png_read_end(png_, nullptr);
        return true;
    }

private:
    File file_;
    StreamBuffer buffer_;
    png_structp png_ = nullptr;
    png_infop pngInfo_ = nullptr;
    std::uint32_t next_ = 0;
};

// libtiff reads a strip at a time (often one row) and would map the whole file into memory; through a stdio
// stream with a large buffer it makes few large reads and holds only the buffer.
tsize_t tiffRead(thandle_t h, tdata_t data, tsize_t size) {
    return static_cast<tsize_t>(std::fread(data, 1, static_cast<std::size_t>(size), static_cast<std::FILE*>(h)));
}
tsize_t tiffWriteNothing(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t tiffSeek(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<std::FILE*>(h);
    if (::fseeko(f, static_cast<off_t>(offset), whence) != 0) return static_cast<toff_t>(-1);
    return static_cast<toff_t>(::ftello(f));
}
int tiffCloseNothing(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) {
    struct stat st {};
    return ::fstat(::fileno(static_cast<std::FILE*>(h)), &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
}
int tiffMapNothing(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiffUnmapNothing(thandle_t, tdata_t, toff_t) {}

class TiffReader : public RowReader {
public:
    // A smaller buffer: the stream reads the directory and compressed strips; stored rows bypass it.
    TiffReader(File file) : file_(std::move(file)), buffer_(kReadBuffer / 16) {
        std::setvbuf(file_.get(), buffer_.data(), _IOFBF, buffer_.size);
    }

    bool Open(const std::string& path, std::string& error, std::uint64_t maxPixels) {
        std::error_code ec;
        const std::uint64_t fileBytes = std::filesystem::file_size(path, ec);
        if (ec) return error = "unreadable TIFF file", false;
        TIFFSetWarningHandler(nullptr);
        tiff_.reset(TIFFClientOpen(path.c_str(), "rm", file_.get(), tiffRead, tiffWriteNothing, tiffSeek,
                                   tiffCloseNothing, tiffSize, tiffMapNothing, tiffUnmapNothing));
        if (!tiff_) return error = "unreadable TIFF file", false;
        std::uint32_t width = 0, height = 0;
        std::uint16_t bits = 0, planar = PLANARCONFIG_CONTIG, photometric = 0, compression = 0;
        TIFFGetField(tiff_.get(), TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff_.get(), TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_SAMPLESPERPIXEL, &samples_);
        TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(tiff_.get(), TIFFTAG_PHOTOMETRIC, &photometric);
        if ((bits != 8 && bits != 16) || samples_ < 3 || samples_ > 8 || planar != PLANARCONFIG_CONTIG ||
            photometric != PHOTOMETRIC_RGB || TIFFIsTiled(tiff_.get()))
            return error = "only contiguous RGB TIFF files with 8 or 16 bits per sample are supported", false;
        if (!checkSize(width, height, maxPixels, error)) return false;
        const std::uint64_t lineBytes = std::uint64_t{width} * samples_ * (bits / 8);
        if (compression == COMPRESSION_NONE && lineBytes * height > fileBytes)
            return error = "TIFF file claims more pixels than it holds", false;
        if (static_cast<std::uint64_t>(TIFFScanlineSize64(tiff_.get())) != lineBytes)
            return error = "unexpected TIFF layout", false;
        info_.width = width;
        info_.height = height;
        info_.bits = bits;
        info_.uncompressed = compression == COMPRESSION_NONE;
        if (samples_ != 3) line_.resize(static_cast<std::size_t>(lineBytes));
        std::uint32_t stripRows = 0;
        TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_ROWSPERSTRIP, &stripRows);
        stripRows_ = std::clamp<std::uint32_t>(stripRows, 1, height);
        findStoredRows(compression);
        return true;
    }

    std::uint32_t PreferredRows() const override { return storedAt_ ? 1 : stripRows_; }

    bool Read(std::uint8_t* rows, std::uint32_t count, std::string& error) override {
        const std::size_t sampleBytes = static_cast<std::size_t>(info_.bits / 8), rowBytes = info_.rowBytes();
        if (storedAt_) {
            // Rows stored one after the other: large reads from the file straight into place, past the
            // stream's buffer (libtiff reads nothing more once the directory is read), and no copy by libtiff.
            std::uint64_t at = *storedAt_ + std::uint64_t{next_} * rowBytes;
            for (std::size_t done = 0, bytes = std::size_t{count} * rowBytes; done < bytes;) {
                const ssize_t n = ::pread(::fileno(file_.get()), rows + done, bytes - done, static_cast<off_t>(at));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return error = n == 0 ? "TIFF file ends within its rows" : "unreadable TIFF row", false;
                done += static_cast<std::size_t>(n);
                at += static_cast<std::uint64_t>(n);
            }
            next_ += count;
            return true;
        }
        for (std::uint32_t y = 0; y < count;) {
            std::uint8_t* out = rows + std::size_t{y} * rowBytes;
            // A whole strip of three-sample pixels is decoded straight into place (an uncompressed one is read
            // into place), without libtiff's copy of every row.
            const std::uint32_t stripRows = std::min(stripRows_, info_.height - next_);
            if (line_.empty() && next_ % stripRows_ == 0 && count - y >= stripRows) {
                const auto bytes = static_cast<tmsize_t>(std::size_t{stripRows} * rowBytes);
                if (TIFFReadEncodedStrip(tiff_.get(), TIFFComputeStrip(tiff_.get(), next_, 0), out, bytes) != bytes)
                    return error = "unreadable TIFF strip", false;
                y += stripRows;
                next_ += stripRows;
                continue;
            }
            // Three samples a pixel are read straight into place; others through a line with the extra ones.
            if (TIFFReadScanline(tiff_.get(), line_.empty() ? out : line_.data(), next_, 0) < 0)
                return error = "unreadable TIFF row", false;
            ++y;
            ++next_;
            if (line_.empty()) continue;
            for (std::uint32_t x = 0; x < info_.width; ++x)
                std::memcpy(out + std::size_t{x} * 3 * sampleBytes, &line_[std::size_t{x} * samples_ * sampleBytes],
                            3 * sampleBytes);
        }
        return true;
    }

private:
    // Where the rows start when the file stores them uncompressed, three samples a pixel in the host's byte
    // order, strip after strip without gaps (libtiff's strips of a single-strip file are such pieces too).
    void findStoredRows(std::uint16_t compression) {
        std::uint16_t fillOrder = FILLORDER_MSB2LSB;
        TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_FILLORDER, &fillOrder);
        if (compression != COMPRESSION_NONE || samples_ != 3 || fillOrder != FILLORDER_MSB2LSB ||
            (info_.bits == 16 && TIFFIsByteSwapped(tiff_.get())))
            return;
        const std::uint64_t stripBytes = std::uint64_t{stripRows_} * info_.rowBytes();
        const std::uint32_t strips = TIFFNumberOfStrips(tiff_.get());
        if (strips != (info_.height + stripRows_ - 1) / stripRows_) return;
        const std::uint64_t first = TIFFGetStrileOffset(tiff_.get(), 0);
        for (std::uint32_t k = 0; k < strips; ++k) {
            const std::uint64_t rows =
                std::min<std::uint64_t>(stripRows_, info_.height - std::uint64_t{k} * stripRows_);
            if (TIFFGetStrileOffset(tiff_.get(), k) != first + k * stripBytes ||
                TIFFGetStrileByteCount(tiff_.get(), k) < rows * info_.rowBytes())
                return;
        }
        storedAt_ = first;
    }

    File file_;
    StreamBuffer buffer_;
    std::unique_ptr<TIFF, TiffCloser> tiff_; // closed before the stream it reads
    std::optional<std::uint64_t> storedAt_;
    std::uint16_t samples_ = 3;
    std::vector<std::uint8_t> line_;
    std::uint32_t stripRows_ = 1;
    std::uint32_t next_ = 0;
};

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

class PnmReader : public RowReader {
public:
    PnmReader(File file) : file_(std::move(file)), buffer_(kReadBuffer) {
        std::setvbuf(file_.get(), buffer_.data(), _IOFBF, buffer_.size);
    }

    bool Open(std::string& error, std::uint64_t maxPixels) {
        char magic[2] = {};
        if (std::fread(magic, 1, 2, file_.get()) != 2 || magic[0] != 'P' || magic[1] != '6')
            return error = "only binary colour PNM (P6) files are supported", false;
        PnmHeader header(file_.get());
        std::uint32_t width = 0, height = 0;
        if (!header.number(width) || !header.number(height) || !header.number(maxval_) || maxval_ == 0 ||
            maxval_ > 65535)
            return error = "bad PNM header", false;
        if (!checkSize(width, height, maxPixels, error)) return false;
        info_.width = width;
        info_.height = height;
        info_.bits = maxval_ < 256 ? 8 : 16;
        info_.uncompressed = true;
        const std::uint64_t left = bytesLeft(file_.get());
        if (left != 0 && left < std::uint64_t{info_.rowBytes()} * height) return error = "PNM file too short", false;
        // Samples of any other maxval are scaled to the full range of their size, rounded.
        const std::uint32_t top = info_.bits == 8 ? 255 : 65535;
        if (maxval_ != top) {
            scale_.resize(std::size_t{maxval_} + 1);
            for (std::uint32_t v = 0; v <= maxval_; ++v)
                scale_[v] = static_cast<std::uint16_t>((std::uint64_t{v} * top + maxval_ / 2) / maxval_);
        }
        return true;
    }

    bool Read(std::uint8_t* rows, std::uint32_t count, std::string& error) override {
        const std::size_t bytes = std::size_t{count} * info_.rowBytes();
        if (std::fread(rows, 1, bytes, file_.get()) != bytes) return error = "PNM file too short", false;
        if (info_.bits == 8) {
            if (scale_.empty()) return true;
            for (std::size_t k = 0; k < bytes; ++k) {
                if (rows[k] > maxval_) return error = "PNM sample above the file's maxval", false;
                rows[k] = static_cast<std::uint8_t>(scale_[rows[k]]);
            }
            return true;
        }
        for (std::size_t k = 0; k + 1 < bytes; k += 2) {
            // Big-endian in the file, host order out.
            std::uint16_t v = static_cast<std::uint16_t>(rows[k] << 8 | rows[k + 1]);
            if (!scale_.empty()) {
                if (v > maxval_) return error = "PNM sample above the file's maxval", false;
                v = scale_[v];
            }
            std::memcpy(rows + k, &v, 2);
        }
        return true;
    }

private:
    File file_;
    StreamBuffer buffer_;
    std::uint32_t maxval_ = 0;
    std::vector<std::uint16_t> scale_; // value -> scaled value; empty when maxval is the full range
};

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
            replaces_ = true;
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
    // Whether the target exists and is replaced: only then must the data be on disk before the rename.
    bool replaces() const { return replaces_; }
    // Hands the descriptor to a stream that closes it.
    int release() { return std::exchange(fd_, -1); }

    // Called once the writer is done: the data on disk (when the descriptor is still here), then the rename.
    bool commit(std::string& error) {
        if (fd_ >= 0) {
            const bool synced = !replaces_ || ::fsync(fd_) == 0;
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
    bool replaces_ = false;
};

// A stdio stream over the temporary file; false (with the reason) when any buffered write or the close fails.
// The data reach the disk before the rename only when an existing file is replaced: that file must not be
// lost to a crash, while a new name may as well stay absent.
bool closeStream(File& file, AtomicOutput& out, std::string& error) {
    const bool flushed = std::fflush(file.get()) == 0 && (!out.replaces() || ::fsync(::fileno(file.get())) == 0);
    const int savedErrno = errno;
    const bool closed = std::fclose(file.release()) == 0;
    if (!flushed) errno = savedErrno;
    if (!flushed || !closed) return error = out.failure(), false;
    return true;
}

constexpr std::size_t kWriteBuffer = 1 << 20;

class PngWriter : public RowWriter {
public:
    explicit PngWriter(const std::string& path) : out_(path), buffer_(kWriteBuffer) {}
    ~PngWriter() override { png_destroy_write_struct(&png_, &pngInfo_); }

    bool Open(const ImageInfo& info, const ColourTag& tag, std::string& error) {
        info_ = info;
        if (out_.fd() < 0) return error = out_.failure(), false;
        file_.reset(::fdopen(out_.release(), "wb"));
        if (!file_) return error = out_.failure(), false;
        std::setvbuf(file_.get(), buffer_.data(), _IOFBF, buffer_.size());
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        if (png_ == nullptr) return error = "out of memory", false;
        pngInfo_ = png_create_info_struct(png_);
        // libpng reports a short fwrite as an error, which lands here.
        if (pngInfo_ == nullptr || setjmp(png_jmpbuf(png_))) return error = out_.failure(), false;
        png_init_io(png_, file_.get());
        // Scanned pages are noisy: the fastest deflate with the Sub filter keeps most of the gain of the
        // slower settings at a fraction of their time.
        png_set_compression_level(png_, 1);
        png_set_compression_strategy(png_, Z_RLE);
        png_set_filter(png_, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
        png_set_IHDR(png_, pngInfo_, info.width, info.height, info.bits, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (tag.profile)
            png_set_iCCP(png_, pngInfo_, "ICC profile", PNG_COMPRESSION_TYPE_BASE, tag.profile->data(),
                         static_cast<png_uint_32>(tag.profile->size()));
        else if (tag.srgb)
            png_set_sRGB_gAMA_and_cHRM(png_, pngInfo_, PNG_sRGB_INTENT_PERCEPTUAL);
        png_write_info(png_, pngInfo_);
        if (info.bits == 16 && hostIsLittleEndian()) png_set_swap(png_);
        return true;
    }

    bool Write(const std::uint8_t* rows, std::uint32_t count, std::string& error) override {
        if (setjmp(png_jmpbuf(png_))) return error = out_.failure(), false;
        for (std::uint32_t y = 0; y < count; ++y)
            png_write_row(png_, const_cast<png_bytep>(rows + std::size_t{y} * info_.rowBytes()));
        return true;
    }

    bool Finish(std::string& error) override {
        if (setjmp(png_jmpbuf(png_))) return error = out_.failure(), false;
        png_write_end(png_, nullptr);
        if (!closeStream(file_, out_, error)) return false;
        return out_.commit(error);
    }

private:
    AtomicOutput out_;
    ImageInfo info_;
    std::vector<char> buffer_;
    File file_;
    png_structp png_ = nullptr;
    png_infop pngInfo_ = nullptr;
};

class TiffWriter : public RowWriter {
public:
    explicit TiffWriter(const std::string& path) : out_(path), path_(path) {}

    bool Open(const ImageInfo& info, const ColourTag& tag, std::string& error) {
        info_ = info;
        if (out_.fd() < 0) return error = out_.failure(), false;
        // TIFFClose closes the descriptor it was given, so it gets a duplicate and the original is synced later.
        const int dupFd = ::dup(out_.fd());
        if (dupFd < 0) return error = out_.failure(), false;
        tiff_.reset(TIFFFdOpen(dupFd, path_.c_str(), "w"));
        if (!tiff_) {
            ::close(dupFd);
            return error = "cannot create " + path_, false;
        }
        TIFFSetField(tiff_.get(), TIFFTAG_IMAGEWIDTH, info.width);
        TIFFSetField(tiff_.get(), TIFFTAG_IMAGELENGTH, info.height);
        TIFFSetField(tiff_.get(), TIFFTAG_BITSPERSAMPLE, info.bits);
        TIFFSetField(tiff_.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tiff_.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tiff_.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        // Stored pixels stay stored; compressed ones are deflated fast, with the horizontal predictor.
        if (info.uncompressed) {
            TIFFSetField(tiff_.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        } else {
            TIFFSetField(tiff_.get(), TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
            TIFFSetField(tiff_.get(), TIFFTAG_ZIPQUALITY, 1);
            TIFFSetField(tiff_.get(), TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        }
        // Strips of about 64 KB, as every page file of this system has: libtiff's default gives a wide
        // colour page one row per strip, and with it a strip table as long as the page.
        stripRows_ = std::min(imaging::TiffRowsPerStrip(info.rowBytes()), info.height);
        TIFFSetField(tiff_.get(), TIFFTAG_ROWSPERSTRIP, stripRows_);
        if (tag.profile) {
            TIFFSetField(tiff_.get(), TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(tag.profile->size()),
                         tag.profile->data());
        } else if (tag.srgb) {
            const auto& profile = imaging::SrgbIccProfile();
            if (profile.empty()) return error = "cannot build the sRGB profile", false;
            TIFFSetField(tiff_.get(), TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(profile.size()), profile.data());
        }
        strip_.resize(std::size_t{stripRows_} * info.rowBytes());
        return true;
    }

    // Whole strips go to libtiff straight from the caller's rows; rows that do not fill a strip wait in one.
    // libtiff leaves the rows of a strip as they are: it writes stored ones as given (the file has the
    // host's byte order) and predicts and deflates compressed ones in a buffer of its own.
    bool Write(const std::uint8_t* rows, std::uint32_t count, std::string& error) override {
        const std::size_t rowBytes = info_.rowBytes();
        while (count > 0) {
            const std::uint32_t stripRows = std::min(stripRows_, info_.height - next_);
            if (filled_ == 0 && count >= stripRows) {
                if (!writeStrip(rows, stripRows)) return error = out_.failure(), false;
                rows += std::size_t{stripRows} * rowBytes;
                count -= stripRows;
                continue;
            }
            const std::uint32_t n = std::min(count, stripRows - filled_);
            std::memcpy(strip_.data() + std::size_t{filled_} * rowBytes, rows, std::size_t{n} * rowBytes);
            filled_ += n;
            rows += std::size_t{n} * rowBytes;
            count -= n;
            if (filled_ == stripRows) {
                filled_ = 0;
                if (!writeStrip(strip_.data(), stripRows)) return error = out_.failure(), false;
            }
        }
        return true;
    }

    bool Finish(std::string& error) override {
        if (next_ != info_.height) return error = "cannot write " + path_ + ": rows missing", false;
        // libtiff writes without buffering in stdio, so the flush sees every failed write.
        if (TIFFFlush(tiff_.get()) != 1) return error = out_.failure(), false;
        tiff_.reset();
        return out_.commit(error);
    }

private:
    bool writeStrip(const std::uint8_t* rows, std::uint32_t count) {
        const auto bytes = static_cast<tmsize_t>(std::size_t{count} * info_.rowBytes());
        const tmsize_t written = TIFFWriteEncodedStrip(tiff_.get(), next_ / stripRows_,
                                                       const_cast<std::uint8_t*>(rows), bytes);
        next_ += count;
        return written == bytes;
    }

    AtomicOutput out_;
    std::string path_;
    ImageInfo info_;
    std::unique_ptr<TIFF, TiffCloser> tiff_;
    std::uint32_t stripRows_ = 1;
    std::vector<std::uint8_t> strip_; // rows of a strip not yet complete
    std::uint32_t filled_ = 0;
    std::uint32_t next_ = 0;          // first row not yet given to libtiff
};

class PnmWriter : public RowWriter {
public:
    explicit PnmWriter(const std::string& path) : out_(path), buffer_(kWriteBuffer) {}

    bool Open(const ImageInfo& info, std::string& error) {
        info_ = info;
        if (out_.fd() < 0) return error = out_.failure(), false;
        file_.reset(::fdopen(out_.release(), "wb"));
        if (!file_) return error = out_.failure(), false;
        std::setvbuf(file_.get(), buffer_.data(), _IOFBF, buffer_.size());
        const std::string head = "P6\n" + std::to_string(info.width) + ' ' + std::to_string(info.height) + '\n' +
                                 (info.bits == 16 ? "65535" : "255") + '\n';
        if (std::fwrite(head.data(), 1, head.size(), file_.get()) != head.size()) return error = out_.failure(), false;
        return true;
    }

    bool Write(const std::uint8_t* rows, std::uint32_t count, std::string& error) override {
        const std::size_t bytes = std::size_t{count} * info_.rowBytes();
        if (info_.bits == 16 && hostIsLittleEndian()) {
            swapped_.assign(rows, rows + bytes);
            swap16(swapped_);
            rows = swapped_.data();
        }
        if (std::fwrite(rows, 1, bytes, file_.get()) != bytes) return error = out_.failure(), false;
        return true;
    }

    bool Finish(std::string& error) override {
        if (!closeStream(file_, out_, error)) return false;
        return out_.commit(error);
    }

private:
    AtomicOutput out_;
    ImageInfo info_;
    std::vector<char> buffer_;
    File file_;
    std::vector<std::uint8_t> swapped_;
};

} // namespace

Format formatFromName(const std::string& path) {
    std::string ext = path.substr(path.find_last_of('.') == std::string::npos ? path.size() : path.find_last_of('.'));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".png") return Format::Png;
    if (ext == ".tif" || ext == ".tiff") return Format::Tiff;
    if (ext == ".ppm" || ext == ".pnm") return Format::Pnm;
    return Format::Unknown;
}

std::unique_ptr<RowReader> OpenImage(const std::string& path, std::string& error, std::uint64_t maxPixels) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return error = "cannot open " + path + ": " + std::strerror(errno), nullptr;
    std::uint8_t head[8] = {};
    const std::size_t n = std::fread(head, 1, sizeof head, file.get());
    std::rewind(file.get());
    if (n == 8 && png_sig_cmp(head, 0, 8) == 0) {
        auto reader = std::make_unique<PngReader>(std::move(file));
        if (!reader->Open(error, maxPixels)) return nullptr;
        return reader;
    }
    if (n >= 4 && ((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M'))) {
        auto reader = std::make_unique<TiffReader>(std::move(file));
        if (!reader->Open(path, error, maxPixels)) return nullptr;
        return reader;
    }
    if (n >= 2 && head[0] == 'P') {
        auto reader = std::make_unique<PnmReader>(std::move(file));
        if (!reader->Open(error, maxPixels)) return nullptr;
        return reader;
    }
    return error = path + " is no PNG, TIFF or PNM file", nullptr;
}

std::unique_ptr<RowWriter> CreateImage(const std::string& path, Format format, const ImageInfo& info,
                                       const ColourTag& tag, std::string& error) {
    switch (format) {
    case Format::Png: {
        auto writer = std::make_unique<PngWriter>(path);
        if (!writer->Open(info, tag, error)) return nullptr;
        return writer;
    }
    case Format::Tiff: {
        auto writer = std::make_unique<TiffWriter>(path);
        if (!writer->Open(info, tag, error)) return nullptr;
        return writer;
    }
    case Format::Pnm: {
        auto writer = std::make_unique<PnmWriter>(path);
        if (!writer->Open(info, error)) return nullptr;
        return writer;
    }
    case Format::Unknown:
        break;
    }
    return error = "unknown output format (use .png, .tif, .tiff, .ppm or .pnm)", nullptr;
}

bool readImage(const std::string& path, Image& image, std::string& error, std::uint64_t maxPixels) {
    auto reader = OpenImage(path, error, maxPixels);
    if (!reader) return false;
    const ImageInfo& info = reader->Info();
    image.width = info.width;
    image.height = info.height;
    image.bits = info.bits;
    image.data.clear();
    // Room grows with the rows read, so a short file that claims a huge page allocates little.
    std::uint32_t band =
        static_cast<std::uint32_t>(std::max<std::size_t>(1, (std::size_t{4} << 20) / info.rowBytes()));
    if (reader->PreferredRows() <= band) band -= band % reader->PreferredRows();
    for (std::uint32_t y = 0; y < info.height; y += band) {
        const std::uint32_t n = std::min(band, info.height - y);
        image.data.resize(image.data.size() + std::size_t{n} * info.rowBytes());
        if (!reader->Read(image.data.data() + std::size_t{y} * info.rowBytes(), n, error)) return false;
    }
    return true;
}

bool writeImage(const std::string& path, Format format, const Image& image, std::string& error) {
    const ImageInfo info{image.width, image.height, image.bits, false};
    ColourTag tag;
    tag.srgb = image.srgb;
    auto writer = CreateImage(path, format, info, tag, error);
    return writer && writer->Write(image.data.data(), image.height, error) && writer->Finish(error);
}

} // namespace tovarin::tvcolor

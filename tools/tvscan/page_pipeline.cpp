// Streaming PNG (libpng), TIFF (libtiff, 64 KB strips handed over whole) and PNM writers, and the worker
// that feeds them.
#include "page_pipeline.h"

#include "imaging/imaging.h"

#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace tovarin::tvscan {
namespace {

// Encodes scanned pages to PNG, TIFF or PNM row by row, on the caller's thread through writePage
// or on a worker thread through PagePipeline. PageWriter::open picks a writer and runs its start;
// write then takes bands of rows and finish reports whether the file was completed. In the
// pipeline, begin, rows, end and abandon become items in one queue, so the worker meets them in
// the order they were called. The queue, its byte count and the first error are shared under one
// mutex, while the open writer belongs to the worker alone. Both routes write to a ".part" name
// and rename it on success.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Wraps libpng's write structs and the FILE they write to. The destructor body frees the structs
// first and the file_ member closes afterwards, so libpng never holds a closed stream. This also
// covers a start that failed halfway, because the members stay null until they are set.
class PngWriter final : public PageWriter {
public:
    ~PngWriter() override
    {
        if (png_ != nullptr)
            png_destroy_write_struct(&png_, &info_);
    }

    bool start(const Page& h, const std::filesystem::path& path, Compression compression, std::string& error)
    {
        path_ = path;
        bytesPerLine_ = h.bytesPerLine;
        file_.reset(std::fopen(path.c_str(), "wb"));
        if (!file_) {
            error = "cannot create " + path.string() + ": " + std::strerror(errno);
            return false;
        }
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        info_ = png_ != nullptr ? png_create_info_struct(png_) : nullptr;
        // png_destroy_write_struct accepts a null info pointer, so the destructor can clean up
        // when the first allocation succeeded and the second did not.
        if (info_ == nullptr) {
            error = "out of memory for the PNG writer";
            return false;
        }
        // With no error handler given, libpng reports failure by jumping back here, where setjmp
        // then returns non-zero. Each method that calls libpng sets its own jump point, because
        // jumping into a function that has already returned is undefined. Keep objects with
        // destructors out of the code after it: the jump does not run them.
        if (setjmp(png_jmpbuf(png_))) {
            error = "PNG write failed for " + path.string();
            return false;
        }
        png_init_io(png_, file_.get());
        if (compression == Compression::Fast) {
            // Scanned pages are noisy: longer matches are rarely there to find, and the Sub filter alone
            // captures most of what the adaptive filters would, at a fraction of their cost.
            png_set_compression_level(png_, 1);
            png_set_compression_strategy(png_, Z_RLE);
            png_set_filter(png_, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
        }
        const int colour = h.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
        png_set_IHDR(png_, info_, h.pixels, h.lines, static_cast<int>(h.bitsPerSample), colour, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // PNG stores resolution in pixels per metre, and an inch is 0.0254 m. The 0.5 rounds to
        // nearest: 300 dpi gives 11811.02, then 11811.52, which is cut to 11811.
        const auto ppm = static_cast<png_uint_32>(h.dpi / 0.0254 + 0.5);
        png_set_pHYs(png_, info_, ppm, ppm, PNG_RESOLUTION_METER);
        // An embedded profile takes precedence over the sRGB chunks. It is attached to
        // three-channel pages alone, so a grey page falls through to the sRGB test.
        if (h.outputProfile && h.channels == 3)
            png_set_iCCP(png_, info_, "ICC profile", PNG_COMPRESSION_TYPE_BASE, h.outputProfile->data(),
                         static_cast<png_uint_32>(h.outputProfile->size()));
        else if (h.srgb)
            png_set_sRGB_gAMA_and_cHRM(png_, info_, PNG_sRGB_INTENT_PERCEPTUAL);
        png_write_info(png_, info_);
        // PNG bi-level grey is 0 for black; the scanner's 1 is dark.
        if (h.bitsPerSample == 1)
            png_set_invert_mono(png_);
        return true;
    }

    // Gives no reason on failure; writePage and the pipeline's worker supply their own message
    // when this returns false.
    bool write(const std::uint8_t* rows, std::uint32_t count) override
    {
        if (setjmp(png_jmpbuf(png_)))
            return false;
        for (std::uint32_t y = 0; y < count; ++y)
            png_write_row(png_, const_cast<png_bytep>(rows + std::size_t{y} * bytesPerLine_));
        return true;
    }

    bool finish(std::string& error) override
    {
        if (setjmp(png_jmpbuf(png_))) {
            error = "PNG write failed for " + path_.string();
            return false;
        }
        png_write_end(png_, nullptr);
        // Buffered data may reach the disk only here, so a full disk can show up as late as
        // fclose. release() is evaluated only when the first two checks pass: the file is then
        // closed once by hand, and otherwise once by file_.
        if (std::fflush(file_.get()) != 0 || std::ferror(file_.get()) || std::fclose(file_.release()) != 0) {
            error = "write error on " + path_.string();
            return false;
        }
        return true;
    }

private:
    std::filesystem::path path_;
    std::uint32_t bytesPerLine_ = 0;
    File file_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

// Writes bi-level pages a scanline at a time into a single Group 4 strip, and other pages as whole
// deflated strips. Whether strip_ is empty decides the path in write, so start must size it for
// the strip case alone.
class TiffWriter final : public PageWriter {
public:
    ~TiffWriter() override
    {
        if (tiff_ != nullptr)
            TIFFClose(tiff_);
    }

    bool start(const Page& h, const std::filesystem::path& path, Compression compression, std::string& error)
    {
        path_ = path;
        header_ = h;
        tiff_ = TIFFOpen(path.c_str(), "w");
        if (tiff_ == nullptr) {
            error = "cannot create " + path.string();
            return false;
        }
        const bool bilevel = h.bitsPerSample == 1;
        TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, h.pixels);
        TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, h.lines);
        TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, h.bitsPerSample);
        TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, h.channels);
        TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        // The scanner's 1 is dark, which TIFF can express as "min is white", so bi-level rows are
        // stored as they come, where the PNG writer has to invert them.
        TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC,
                     h.channels == 3 ? PHOTOMETRIC_RGB : (bilevel ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK));
        TIFFSetField(tiff_, TIFFTAG_COMPRESSION, bilevel ? COMPRESSION_CCITTFAX4 : COMPRESSION_ADOBE_DEFLATE);
        // Group 4 codes each line against the one before: a bi-level page is one strip.
        const std::uint32_t rows = bilevel ? h.lines : imaging::TiffRowsPerStrip(h.bytesPerLine);
        TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, rows);
        if (!bilevel) {
            if (compression == Compression::Fast)
                TIFFSetField(tiff_, TIFFTAG_ZIPQUALITY, 1);
            // Deflated strips are handed over whole, so libtiff can use libdeflate for them: about twice
            // as fast as zlib at the same level. The horizontal predictor turns smooth scanned areas into
            // small differences, which deflate packs tighter and faster.
#ifdef TIFFTAG_DEFLATE_SUBCODEC
            TIFFSetField(tiff_, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_LIBDEFLATE);
#endif
            // The predictor is set for 8 and 16-bit samples; 4-bit grey is deflated without it.
            if (h.bitsPerSample == 8 || h.bitsPerSample == 16)
                TIFFSetField(tiff_, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
            strip_.resize(std::size_t{rows} * h.bytesPerLine);
        }
        if (h.outputProfile && h.channels == 3) {
            TIFFSetField(tiff_, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(h.outputProfile->size()),
                         h.outputProfile->data());
        } else if (h.srgb && h.channels == 3) {
            const auto& profile = imaging::SrgbIccProfile();
            // Returning here leaves the TIFF open; the destructor closes it, and PageWriter::open
            // then removes the file.
            if (profile.empty()) {
                error = "cannot build the sRGB profile for " + path.string();
                return false;
            }
            const auto size = static_cast<std::uint32_t>(profile.size());
            TIFFSetField(tiff_, TIFFTAG_ICCPROFILE, size, profile.data());
        }
        TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, static_cast<float>(h.dpi));
        TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, static_cast<float>(h.dpi));
        line_.resize(h.bytesPerLine);
        return true;
    }

    bool write(const std::uint8_t* rows, std::uint32_t count) override
    {
        const std::size_t bytesPerLine = header_.bytesPerLine;
        for (std::uint32_t y = 0; y < count; ++y) {
            // Rows beyond the height promised in the header are refused, which also keeps the
            // strip index within the page.
            if (next_ >= header_.lines)
                return false;
            // strip_ is filled from stripFill_ onwards, while a bi-level row goes through line_.
            // Either way the row is copied, so the byte swap below leaves the caller's buffer as
            // it was.
            std::uint8_t* line = strip_.empty() ? line_.data() : strip_.data() + stripFill_;
            std::memcpy(line, rows + std::size_t{y} * bytesPerLine, bytesPerLine);
            // TIFF keeps 16-bit samples in the file's (here the host's) byte order.
            if (header_.bitsPerSample == 16)
                for (std::size_t i = 0; i + 1 < bytesPerLine; i += 2)
                    std::swap(line[i], line[i + 1]);
            ++next_;
            if (strip_.empty()) {
                // next_ has already moved on, so the row just copied has the index next_ - 1.
                if (TIFFWriteScanline(tiff_, line, next_ - 1, 0) != 1)
                    return false;
                continue;
            }
            stripFill_ += bytesPerLine;
            // A full strip, or the page's last and shorter one, goes out whole.
            if (stripFill_ == strip_.size() || next_ == header_.lines) {
                const auto size = static_cast<tmsize_t>(stripFill_);
                if (TIFFWriteEncodedStrip(tiff_, stripIndex_++, strip_.data(), size) < 0)
                    return false;
                stripFill_ = 0;
            }
        }
        return true;
    }

    bool finish(std::string& error) override
    {
        // A page with fewer rows than its header announced counts as a failure, even if each row
        // was written.
        const bool whole = next_ == header_.lines;
        TIFF* t = tiff_;
        // Cleared before closing so that the destructor does not close the handle a second time.
        // TIFFClose returns nothing, so the explicit flush is what tells whether the data was
        // written.
        tiff_ = nullptr;
        const bool flushed = TIFFFlush(t) == 1;
        TIFFClose(t);
        if (!whole || !flushed) {
            error = "TIFF write failed for " + path_.string();
            return false;
        }
        return true;
    }

private:
    std::filesystem::path path_;
    Page header_;
    TIFF* tiff_ = nullptr;
    std::vector<std::uint8_t> line_;    // a bi-level row on its way to the Group 4 coder
    std::vector<std::uint8_t> strip_;   // the deflated strip being filled (libtiff codes it in place)
    std::size_t stripFill_ = 0;
    std::uint32_t stripIndex_ = 0;
    std::uint32_t next_ = 0;
};

// Writes a text header followed by the rows, with 4-bit samples widened to a byte each. Unlike the
// TIFF writer it does not count rows, so the caller must deliver as many as the header states.
class PnmWriter final : public PageWriter {
public:
    bool start(const Page& h, const std::filesystem::path& path, std::string& error)
    {
        path_ = path;
        header_ = h;
        out_.open(path, std::ios::binary);
        if (!out_) {
            error = "cannot create " + path.string() + ": " + std::strerror(errno);
            return false;
        }
        // In P4 a 1 bit is black, which matches the scanner's bi-level data, so no inversion is
        // needed.
        if (h.bitsPerSample == 1)
            out_ << "P4\n" << h.pixels << ' ' << h.lines << '\n';
        else if (h.bitsPerSample == 4) // no 4-bit PNM: one byte per sample with maximum 15
            out_ << "P5\n" << h.pixels << ' ' << h.lines << "\n15\n";
        else // 16-bit samples are big-endian, as delivered
            out_ << (h.channels == 3 ? "P6\n" : "P5\n") << h.pixels << ' ' << h.lines << '\n'
                 << (h.bitsPerSample == 16 ? 65535 : 255) << '\n';
        return static_cast<bool>(out_);
    }

    bool write(const std::uint8_t* rows, std::uint32_t count) override
    {
        if (header_.bitsPerSample != 4) {
            out_.write(reinterpret_cast<const char*>(rows),
                       static_cast<std::streamsize>(std::size_t{count} * header_.bytesPerLine));
            return static_cast<bool>(out_);
        }
        // Two samples share a byte, the left one in the high half: bytes A3 70 (hex) with 3 pixels
        // become 10, 3, 7. The row offset uses bytesPerLine, so padding at the end of a row is
        // skipped.
        std::vector<char> line(header_.pixels);
        for (std::uint32_t y = 0; y < count; ++y) {
            const std::uint8_t* r = rows + std::size_t{y} * header_.bytesPerLine;
            for (std::uint32_t x = 0; x < header_.pixels; ++x)
                line[x] = static_cast<char>(x % 2 == 0 ? r[x / 2] >> 4 : r[x / 2] & 0x0F);
            out_.write(line.data(), static_cast<std::streamsize>(line.size()));
        }
        return static_cast<bool>(out_);
    }

    bool finish(std::string& error) override
    {
        out_.flush();
        out_.close();
        // A failed flush or close leaves the stream in a failed state, so one test after both
        // catches either.
        if (!out_) {
            error = "write error on " + path_.string();
            return false;
        }
        return true;
    }

private:
    std::filesystem::path path_;
    Page header_;
    std::ofstream out_;
};

} // namespace

// Returns a writer whose start succeeded, or null with a reason. On failure the writer is
// destroyed when its case block ends, so the file is closed before it is removed. Because that
// removal hits whatever has this name, pass a temporary name, as both callers here do. The PDF
// case returns earlier and touches no file.
std::unique_ptr<PageWriter> PageWriter::open(const Page& header, const std::filesystem::path& path, FileFormat format,
                                             Compression compression, std::string& error)
{
    switch (format) {
    case FileFormat::Png: {
        auto w = std::make_unique<PngWriter>();
        if (w->start(header, path, compression, error))
            return w;
        break;
    }
    case FileFormat::Tiff: {
        auto w = std::make_unique<TiffWriter>();
        if (w->start(header, path, compression, error))
            return w;
        break;
    }
    case FileFormat::Pnm: {
        auto w = std::make_unique<PnmWriter>();
        if (w->start(header, path, error))
            return w;
        break;
    }
    case FileFormat::Pdf:
        // A PDF collects whole pages (DocumentFile); it is never streamed row by row.
        error = "a PDF page cannot be streamed: " + path.string();
        return nullptr;
    }
    if (error.empty())
        error = "cannot write " + path.string();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return nullptr;
}

// Blocks until the page is on disk under its final name. On failure the partial file is removed
// and a file already at `path` is left alone.
bool writePage(const Page& page, const std::filesystem::path& path, FileFormat format, std::string& error,
               Compression compression)
{
    // A whole page is one band of rows through the same writer the pipeline streams into.
    std::filesystem::path partial = path;
    partial += ".part";
    auto writer = PageWriter::open(page, partial, format, compression, error);
    // Stops at the first step that fails. A failed write sets no reason, which is why an empty
    // error is filled in further down.
    bool ok = writer && writer->write(page.data.data(), page.lines) && writer->finish(error);
    // Closes the file before it is renamed or removed.
    writer.reset();
    std::error_code ec;
    if (ok && (std::filesystem::rename(partial, path, ec), ec)) {
        error = "cannot name " + path.string() + ": " + ec.message();
        ok = false;
    }
    if (ok)
        return true;
    if (error.empty())
        error = "write error on " + path.string();
    std::filesystem::remove(partial, ec);
    return false;
}

PagePipeline::PagePipeline(Written written, std::size_t queueBytes)
    : written_(std::move(written)), queueBytes_(queueBytes)
{
}

// Items already queued are still handled, because the worker leaves only once the queue is empty.
// Destruction can therefore take as long as the remaining encoding; a page without its end() is
// dropped.
PagePipeline::~PagePipeline()
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

// Takes one item into the queue, blocking the caller while there is no room. With the default
// limit of 8388608 bytes and 8000000 queued, a chunk of 500000 waits. The item the worker is
// encoding is no longer counted.
void PagePipeline::push(Item item)
{
    std::unique_lock lock(mutex_);
    // The worker starts with the first page: a scan whose pages are written elsewhere (the document
    // steps' worker writes its own) starts none.
    if (!worker_.joinable())
        worker_ = std::thread([this] { work(); });
    // A chunk larger than the whole queue still goes through once the queue is empty.
    changed_.wait(lock, [&] { return queued_ == 0 || queued_ + item.bytes.size() <= queueBytes_; });
    queued_ += item.bytes.size();
    queue_.push_back(std::move(item));
    lock.unlock();
    // The one condition variable serves the worker, push and drain, each waiting for something
    // different, so all waiters are woken to check their own condition.
    changed_.notify_all();
}

// begin, rows and end belong on one thread: bytesPerLine_ is set here and read in rows without the
// mutex.
void PagePipeline::begin(const Page& header, const std::filesystem::path& path, FileFormat format,
                         Compression compression, RowFilter filter)
{
    Item item{Kind::Begin, {}, 0, {}, path, format, compression, std::move(filter)};
    bytesPerLine_ = header.bytesPerLine;
    item.header = header;
    item.header.data.clear();
    push(std::move(item));
}

void PagePipeline::rows(const std::uint8_t* data, std::uint32_t count)
{
    Item item{Kind::Rows, {}, count, {}, {}, FileFormat::Png, Compression::Fast, {}};
    // Copied, so that the reader can reuse its buffer at once.
    item.bytes.assign(data, data + std::size_t{count} * bytesPerLine_);
    push(std::move(item));
}

// Returns once the marker is queued, not when the file is done; drain is the call that waits for
// that.
void PagePipeline::end() { push({Kind::End, {}, 0, {}, {}, FileFormat::Png, Compression::Fast, {}}); }

// The request queues behind rows already pushed, so those are still encoded before the file is
// dropped.
void PagePipeline::abandon()
{
    // Nothing begun, nothing to drop.
    if (!worker_.joinable())
        return;
    push({Kind::Abandon, {}, 0, {}, {}, FileFormat::Png, Compression::Fast, {}});
}

// An empty queue is not enough, since the worker takes an item out before handling it; busy_
// covers that gap. error_ is never cleared, so after one failure each later drain returns false
// with the same reason.
bool PagePipeline::drain(std::string& error)
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
    error = error_;
    return error_.empty();
}

bool PagePipeline::failed() const
{
    std::lock_guard lock(mutex_);
    return !error_.empty();
}

// Handles one item per turn, holding the mutex to take it and to record the result but not while
// encoding, so the reader can go on queuing. A null writer means no page is open: after a failure
// the rest of that page's items pass through without effect, and the next Begin starts afresh.
void PagePipeline::work()
{
    std::unique_ptr<PageWriter> writer;
    RowFilter filter;
    // A page is written under a temporary name beside its own and renamed when complete, so a file with
    // the page's name is always a whole page.
    std::filesystem::path path, partial;
    // The writer goes first so that its file is closed before removal. Ignoring the error matters
    // after a successful End, when partial still names a file that has been renamed away.
    auto dropFile = [&] {
        writer.reset();
        std::error_code ignored;
        if (!partial.empty())
            std::filesystem::remove(partial, ignored);
    };
    for (;;) {
        Item item;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
            // closing_ ends the loop only when nothing is queued, so pages that were ended before
            // destruction are still completed.
            if (queue_.empty()) {
                // Closing with a page still open: it never ended, so it is not kept.
                if (writer)
                    dropFile();
                return;
            }
            item = std::move(queue_.front());
            queue_.pop_front();
            queued_ -= item.bytes.size();
            busy_ = true;
        }
        changed_.notify_all();
        std::string failure;
        switch (item.kind) {
        case Kind::Begin:
            path = item.path;
            partial = path;
            partial += ".part";
            filter = std::move(item.filter);
            writer = PageWriter::open(item.header, partial, item.format, item.compression, failure);
            break;
        case Kind::Rows:
            // The filter changes the queue's own copy of the rows, before they are encoded and
            // without touching the reader's buffer.
            if (writer && filter)
                filter(item.bytes.data(), item.bytes.size());
            if (writer && !writer->write(item.bytes.data(), item.count)) {
                failure = "write error on " + path.string();
                dropFile();
            }
            break;
        case Kind::End:
            if (writer) {
                std::error_code renamed;
                if (!writer->finish(failure)) {
                    dropFile();
                } else if (writer.reset(), std::filesystem::rename(partial, path, renamed), renamed) {
                    failure = "cannot name " + path.string() + ": " + renamed.message();
                    dropFile();
                } else if (written_) {
                    // Called without the mutex but with busy_ still set, so drain returns only
                    // after the callback has. The callback must not call drain itself: it would
                    // wait for its own item to finish.
                    written_(path);
                }
            }
            break;
        case Kind::Abandon:
            dropFile();
            break;
        }
        {
            std::lock_guard lock(mutex_);
            // Keeps the first failure. It is stored under the same lock that clears busy_, so a
            // drain woken by this item also sees its error.
            if (!failure.empty() && error_.empty())
                error_ = failure;
            busy_ = false;
        }
        changed_.notify_all();
    }
}

} // namespace tovarin::tvscan

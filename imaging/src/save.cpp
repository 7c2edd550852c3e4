// Saving pages: row supply through the line callback, temporary files, and the format dispatch.
#include "pdf_document.h"
#include "writers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tovarin::imaging {
namespace detail {

// Saves page bitmaps, either one page in a single call or a PDF or TIFF document that grows page
// by page. Rows come from the page or the caller's line callback through RowSource, pass a format
// writer and end in a PendingFile's descriptor, for some formats by way of the buffering FdOutput.
// The work starts under a temporary name, and the saves here take the final name by a hard link,
// which fails if that name exists. A document takes its final name after its first page, and a
// TIFF page that fails later is cut off again.
const std::uint8_t* RowSource::Get(int y) {
    if (stopped_) return nullptr;
    if (!callback_) return page_.Row(y);
    row_.resize(page_.BytesPerLine());
    // A false return sets stopped_ for good, so later calls give null without asking the callback
    // again and the save can report a cancel.
    if (!callback_(page_, row_.data(), y, 1)) {
        stopped_ = true;
        return nullptr;
    }
    return row_.data();
}

bool MemoryOutput::Write(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
    return true;
}

bool FdOutput::Write(const void* data, std::size_t size) {
    if (error_ != 0) return false;
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Held bytes go out first when the new ones would not fit, which keeps the order: with 200000
    // held and 100000 new against 262144, the 200000 are written and the 100000 are then held.
    if (buffer_.size() + size > kBuffer && !Flush()) return false;
    if (size >= kBuffer) {
        buffer_.insert(buffer_.end(), p, p + size);
        return Flush();
    }
    buffer_.insert(buffer_.end(), p, p + size);
    return true;
}

bool FdOutput::Flush() {
    std::size_t done = 0;
    while (error_ == 0 && done < buffer_.size()) {
        // A write may take fewer bytes than asked, so the loop goes on from done; one interrupted
        // by a signal is tried again.
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0) {
            if (errno != EINTR) error_ = errno;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    // The bytes are dropped after a failure too; error_ stays set and makes later writes fail.
    buffer_.clear();
    return error_ == 0;
}

PendingFile::~PendingFile() {
    Discard();
}

void PendingFile::Discard() {
    fd_.reset();
    // An empty temp_ means there is no name left to remove, so Discard may run more than once.
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

int PendingFile::Create() {
    if (target_.filename().empty()) return kInvalidFileName;
    std::filesystem::path folder = target_.parent_path();
    if (folder.empty()) folder = ".";
    // The temporary file sits in the target's folder because link and rename work only within one
    // file system. For scan.pdf the pattern is ./.scan.pdf.XXXXXX, and mkostemp puts the name it
    // chose in place of the X's.
    std::string pattern = (folder / ("." + target_.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return KitCodeForErrno(errno);
    // A page file is a document of the user's, readable as any file they save.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    fd_.reset(fd);
    temp_ = pattern;
    return kSuccess;
}

int PendingFile::Commit(bool replace) {
    if (!fd_) return kInvalidParameter;
    // The descriptor is released first so that Discard cannot close the same number again. The
    // close is checked because a file system may report a late write error there.
    if (::close(fd_.release()) != 0) {
        // Saved before Discard, whose unlink may change errno.
        const int err = errno;
        Discard();
        return KitCodeForErrno(err);
    }
    if (replace) {
        if (::rename(temp_.c_str(), target_.c_str()) != 0) {
            const int err = errno;
            Discard();
            return KitCodeForErrno(err);
        }
        // The rename used up the temporary name; clearing it leaves the destructor nothing to
        // unlink.
        temp_.clear();
        return kSuccess;
    }
    // A second name that fails when taken keeps whatever is already there.
    if (::link(temp_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        Discard();
        return err == EEXIST ? kCannotOpen : KitCodeForErrno(err);
    }
    // Only the temporary name goes; the data lives on under the linked one.
    Discard();
    return kSuccess;
}

// Afterwards both names lead to the same open file, so pages written later through the descriptor
// show under the final name as well.
int PendingFile::Publish() {
    if (!fd_) return kInvalidParameter;
    if (::link(temp_.c_str(), target_.c_str()) != 0)
        return errno == EEXIST ? kCannotOpen : KitCodeForErrno(errno);
    return kSuccess;
}

// Unlisted values count as write errors. That includes 0, which the TIFF writer passes when
// libtiff fails without setting errno.
int KitCodeForErrno(int err) {
    switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EIO:
        return kWriteError;
    case EACCES:
    case EPERM:
    case EROFS:
    case EEXIST:
    case EISDIR:
    case EMFILE:
    case ENFILE:
        return kCannotOpen;
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case EINVAL:
        return kInvalidFileName;
    case ENOMEM:
        return kNoMemory;
    default:
        return kWriteError;
    }
}

int CheckPage(const PageBitmap& page) {
    if (!page.Allocated()) return kInvalidBitmap;
    const int bpp = page.BitsPerPixel();
    if (bpp != 1 && bpp != 8 && bpp != 24) return kInvalidBitsPerPixel;
    return kSuccess;
}

} // namespace detail

// Gives 98 for factor 2 and 1 for factor 99 and everything above it up to 255. A result of 0 marks
// a factor out of range, which callers must refuse.
int JpegQualityFor(int qualityFactor) {
    // The kit counts from 2 (best) upwards; our quality is its complement to 100.
    if (qualityFactor < 2 || qualityFactor > 255) return 0;
    const int quality = 100 - qualityFactor;
    return quality < 1 ? 1 : quality;
}

namespace {

using namespace detail;

// A cancel is tested first because it outranks whatever code the writer returned. The flush must
// succeed before the commit, or the final name could go to a file lacking its last bytes. On an
// early return the PendingFile's destructor removes the temporary file.
int Finish(PendingFile& file, FdOutput& out, int rc, const RowSource& rows) {
    if (rows.Stopped()) return kUserCancelled;
    if (rc != kSuccess) return rc;
    if (!out.Flush()) return KitCodeForErrno(out.Error());
    return file.Commit(false);
}

} // namespace

int SaveBitmap(const std::filesystem::path& path, const PageBitmap& page, int format, int bitsPerPixel,
               int qualityFactor, const LineCallback& callback, const TextLayer* text) {
    if (int rc = CheckPage(page); rc != kSuccess) return rc;
    // Pages are not converted: 0 accepts the page's own depth, and another value must match it.
    if (bitsPerPixel != 0 && bitsPerPixel != page.BitsPerPixel()) return kInvalidBitsPerPixel;
    if (format != kFormatBmp && format != kFormatPcx && format != kFormatTiff && format != kFormatTiffG4 &&
        format != kFormatJpeg && format != kFormatPdf)
        return kFormatNotAvailable;
    if (format == kFormatTiffG4 && page.BitsPerPixel() != 1) return kInvalidBitsPerPixel;
    const int quality = JpegQualityFor(qualityFactor);
    if ((format == kFormatJpeg || format == kFormatPdf) && quality == 0) return kInvalidQualityFactor;
    std::error_code ec;
    // An early refusal that spares the encoding; a file that appears after this check is still
    // kept by the link in Commit.
    if (std::filesystem::exists(path, ec)) return kCannotOpen;

    PendingFile file(path);
    if (int rc = file.Create(); rc != kSuccess) return rc;
    RowSource rows(page, callback);
    FdOutput out(file.fd());
    switch (format) {
    case kFormatBmp:
        return Finish(file, out, WriteBmp(rows, out), rows);
    case kFormatPcx:
        return Finish(file, out, WritePcx(rows, out), rows);
    case kFormatJpeg: {
        std::vector<std::uint8_t> jpeg;
        int rc = EncodeJpeg(rows, quality, jpeg);
        if (rc == kSuccess && !out.Write(jpeg.data(), jpeg.size())) rc = KitCodeForErrno(out.Error());
        return Finish(file, out, rc, rows);
    }
    case kFormatPdf: {
        PdfDocument pdf(file.fd());
        const int rc = pdf.AddPage(rows, quality, text);
        if (rows.Stopped()) return kUserCancelled;
        return rc == kSuccess ? file.Commit(false) : rc;
    }
    default: {
        TiffFile tiff;
        int rc = tiff.Open(file.fd(), path);
        // Page number 0 leaves out the tags that mark a page of a multi-page file.
        if (rc == kSuccess) rc = tiff.WritePage(rows, TiffCoding{format == kFormatTiffG4, 0}, 0);
        // Closed on failure as well, and before the commit, since libtiff may still write while
        // closing.
        const int closed = tiff.Close();
        if (rows.Stopped()) return kUserCancelled;
        if (rc == kSuccess) rc = closed;
        return rc == kSuccess ? file.Commit(false) : rc;
    }
    }
}

namespace {

std::uint32_t Read32(const std::uint8_t* p, bool little) {
    // The top byte is widened to unsigned before the shift, as a value of 128 or more would not
    // fit a signed int.
    return little ? p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24
                  : static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Ends a classic TIFF's directory chain after its `pages`-th directory: a directory written after
// it may have been linked in before the disk filled.
bool EndTiffChain(int fd, int pages) {
    std::uint8_t header[8];
    if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
    const bool little = header[0] == 'I';
    // Bytes 4 to 7 of the header hold the offset of the first directory.
    std::uint64_t offset = Read32(header + 4, little);
    for (int page = 1;; ++page) {
        std::uint8_t count[2];
        if (offset == 0 || ::pread(fd, count, 2, static_cast<off_t>(offset)) != 2) return false;
        const unsigned entries = little ? count[0] | count[1] << 8 : count[0] << 8 | count[1];
        // A directory is a two-byte count, 12 bytes an entry, then the link to the next. One at
        // offset 8 with 10 entries has its link at 8 + 2 + 120 = 130.
        const auto next = static_cast<off_t>(offset + 2 + 12 * std::uint64_t{entries});
        if (page == pages) {
            // A zero link ends the chain and reads the same in either byte order.
            const std::uint8_t zero[4] = {};
            return ::pwrite(fd, zero, 4, next) == 4;
        }
        std::uint8_t link[4];
        if (::pread(fd, link, 4, next) != 4) return false;
        offset = Read32(link, little);
    }
}

} // namespace

struct DocumentWriter::Impl {
    std::filesystem::path path;
    int format = 0;
    int quality = 0;
    int deflate = 0;
    int pages = 0;
    // The document grows in place under both names once its first page is in.
    std::unique_ptr<PendingFile> file;
    std::unique_ptr<PdfDocument> pdf;
    TiffFile tiff;
    bool tiffOpen = false;
    off_t tiffEnd = 0; // the file's size after its last whole page
    // A failure could not be undone and the file was removed.
    bool removed = false;

    int Start();
    int AddTiffPage(RowSource& rows);
    void Remove();
};

int DocumentWriter::Impl::Start() {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return kCannotOpen;
    auto created = std::make_unique<PendingFile>(path);
    if (int rc = created->Create(); rc != kSuccess) return rc;
    if (format == kFormatPdf) pdf = std::make_unique<PdfDocument>(created->fd());
    // Kept only once everything worked, so after a failed start the next AddPage tries again.
    file = std::move(created);
    return kSuccess;
}

void DocumentWriter::Impl::Remove() {
    if (tiffOpen) static_cast<void>(tiff.Close());
    tiffOpen = false;
    pdf.reset();
    file.reset();
    // Before the first page is published the final name is not this document's, so it is left
    // alone.
    if (pages > 0) ::unlink(path.c_str());
    removed = true;
}

int DocumentWriter::Impl::AddTiffPage(RowSource& rows) {
    if (!tiffOpen) {
        // With no whole page yet the file is begun anew instead of appended to.
        if (int rc = tiff.Open(file->fd(), path, pages > 0); rc != kSuccess) return rc;
        tiffOpen = true;
    }
    // With deflate on, 1-bit pages still get group 4 even in the plain TIFF format; grey and
    // colour pages are deflated.
    const TiffCoding coding{format == kFormatTiffG4 || deflate > 0, deflate};
    int rc = tiff.WritePage(rows, coding, pages + 1);
    if (rows.Stopped()) rc = kUserCancelled;
    if (rc == kSuccess) {
        struct stat st {};
        if (::fstat(file->fd(), &st) != 0) return KitCodeForErrno(errno);
        // The size to cut back to if the next page fails.
        tiffEnd = st.st_size;
        return kSuccess;
    }
    // libtiff is closed first (it may still write), then the page is cut off and the chain ended
    // at the page before; the next page opens the file again to append.
    static_cast<void>(tiff.Close());
    tiffOpen = false;
    // If page 4 fails, the file shrinks to its size after page 3 and the third directory's link is
    // zeroed. When that cannot be done the whole document is removed.
    if (::ftruncate(file->fd(), tiffEnd) != 0 || (pages > 0 && !EndTiffChain(file->fd(), pages))) Remove();
    return rc;
}

DocumentWriter::DocumentWriter(std::filesystem::path path, int format, int qualityFactor) : impl_(new Impl) {
    impl_->path = std::move(path);
    impl_->format = format;
    impl_->quality = JpegQualityFor(qualityFactor);
}

DocumentWriter::~DocumentWriter() {
    if (impl_->tiffOpen) static_cast<void>(impl_->tiff.Close());
}

void DocumentWriter::SetTiffDeflate(int level) {
    // Clamped to 0 to 9, so 12 becomes 9. It is read for each page and thus affects pages added
    // later.
    impl_->deflate = level < 0 ? 0 : level > 9 ? 9 : level;
}

int DocumentWriter::PageCount() const {
    return impl_->pages;
}
const std::filesystem::path& DocumentWriter::Path() const {
    return impl_->path;
}

int DocumentWriter::AddPage(const PageBitmap& page, const LineCallback& callback, const TextLayer* text) {
    Impl& d = *impl_;
    if (int rc = CheckPage(page); rc != kSuccess) return rc;
    if (d.removed) return kWriteError;
    const bool pdf = d.format == kFormatPdf;
    if (!pdf && d.format != kFormatTiff && d.format != kFormatTiffG4) return kFormatNotAvailable;
    if (pdf && d.quality == 0) return kInvalidQualityFactor;
    // Group 4 can code 1-bit pages only; with deflate on, other depths are accepted and deflated.
    if (d.format == kFormatTiffG4 && d.deflate == 0 && page.BitsPerPixel() != 1) return kInvalidBitsPerPixel;
    if (!d.file) {
        if (int rc = d.Start(); rc != kSuccess) return rc;
    }
    RowSource rows(page, callback);
    if (pdf) {
        const int rc = d.pdf->AddPage(rows, d.quality, text);
        if (d.pdf->Broken()) d.Remove();
        if (rc != kSuccess) return rc;
    } else if (int rc = d.AddTiffPage(rows); rc != kSuccess) {
        return rc;
    }
    // Publishing waits for the first whole page, so the final name does not appear for a document
    // without one.
    if (d.pages == 0) {
        if (int published = d.file->Publish(); published != kSuccess) {
            // Someone took the name meanwhile: theirs stays, and the next page starts afresh.
            if (d.tiffOpen) static_cast<void>(d.tiff.Close());
            d.tiffOpen = false;
            d.pdf.reset();
            d.file.reset();
            return published;
        }
    }
    // Raised last: the append mode and the repair of the directory chain rely on it counting
    // whole, published pages.
    ++d.pages;
    return kSuccess;
}

} // namespace tovarin::imaging

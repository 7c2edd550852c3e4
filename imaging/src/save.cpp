// Saving pages: row supply through the line callback, temporary files, and the format dispatch.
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

const std::uint8_t* RowSource::Get(int y) {
    if (stopped_) return nullptr;
    if (!callback_) return page_.Row(y);
    row_.resize(page_.BytesPerLine());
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
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0) {
            if (errno != EINTR) error_ = errno;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    buffer_.clear();
    return error_ == 0;
}

PendingFile::~PendingFile() {
    Discard();
}

void PendingFile::Discard() {
    fd_.reset();
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

int PendingFile::Create() {
    if (target_.filename().empty()) return kInvalidFileName;
    std::filesystem::path folder = target_.parent_path();
    if (folder.empty()) folder = ".";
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
    if (::close(fd_.release()) != 0) {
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
        temp_.clear();
        return kSuccess;
    }
    // A second name that fails when taken keeps whatever is already there.
    if (::link(temp_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        Discard();
        return err == EEXIST ? kCannotOpen : KitCodeForErrno(err);
    }
    Discard();
    return kSuccess;
}

int PendingFile::Publish() {
    if (!fd_) return kInvalidParameter;
    if (::link(temp_.c_str(), target_.c_str()) != 0)
        return errno == EEXIST ? kCannotOpen : KitCodeForErrno(errno);
    return kSuccess;
}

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

int JpegQualityFor(int qualityFactor) {
    // The kit counts from 2 (best) upwards; our quality is its complement to 100.
    if (qualityFactor < 2 || qualityFactor > 255) return 0;
    const int quality = 100 - qualityFactor;
    return quality < 1 ? 1 : quality;
}

namespace {

using namespace detail;

int Finish(PendingFile& file, FdOutput& out, int rc, const RowSource& rows) {
    if (rows.Stopped()) return kUserCancelled;
    if (rc != kSuccess) return rc;
    if (!out.Flush()) return KitCodeForErrno(out.Error());
    return file.Commit(false);
}

} // namespace

int SaveBitmap(const std::filesystem::path& path, const PageBitmap& page, int format, int bitsPerPixel,
               int qualityFactor, const LineCallback& callback) {
    if (int rc = CheckPage(page); rc != kSuccess) return rc;
    if (bitsPerPixel != 0 && bitsPerPixel != page.BitsPerPixel()) return kInvalidBitsPerPixel;
    if (format != kFormatBmp && format != kFormatPcx && format != kFormatTiff && format != kFormatTiffG4 &&
        format != kFormatJpeg && format != kFormatPdf)
        return kFormatNotAvailable;
    if (format == kFormatTiffG4 && page.BitsPerPixel() != 1) return kInvalidBitsPerPixel;
    const int quality = JpegQualityFor(qualityFactor);
    if ((format == kFormatJpeg || format == kFormatPdf) && quality == 0) return kInvalidQualityFactor;
    std::error_code ec;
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
        std::vector<PdfPage> pages(1);
        int rc = EncodePdfPage(rows, quality, pages[0]);
        if (rc == kSuccess) rc = WritePdf(pages, out);
        return Finish(file, out, rc, rows);
    }
    default: {
        TiffFile tiff;
        int rc = tiff.Open(file.fd(), path);
        if (rc == kSuccess) rc = tiff.WritePage(rows, format == kFormatTiffG4, 0);
        const int closed = tiff.Close();
        if (rows.Stopped()) return kUserCancelled;
        if (rc == kSuccess) rc = closed;
        return rc == kSuccess ? file.Commit(false) : rc;
    }
    }
}

struct DocumentWriter::Impl {
    std::filesystem::path path;
    int format = 0;
    int quality = 0;
    int pages = 0;
    // Multi-page TIFF grows in place under both names once published.
    std::unique_ptr<PendingFile> tiffFile;
    TiffFile tiff;
    // PDF is rewritten whole for each page from the encoded pages.
    std::vector<PdfPage> pdfPages;
};

DocumentWriter::DocumentWriter(std::filesystem::path path, int format, int qualityFactor) : impl_(new Impl) {
    impl_->path = std::move(path);
    impl_->format = format;
    impl_->quality = JpegQualityFor(qualityFactor);
}

DocumentWriter::~DocumentWriter() {
    if (impl_->tiffFile) static_cast<void>(impl_->tiff.Close());
}

int DocumentWriter::PageCount() const {
    return impl_->pages;
}
const std::filesystem::path& DocumentWriter::Path() const {
    return impl_->path;
}

int DocumentWriter::AddPage(const PageBitmap& page, const LineCallback& callback, const TextLayer* text) {
    static_cast<void>(text); // not drawn by this writer yet
    Impl& d = *impl_;
    if (int rc = CheckPage(page); rc != kSuccess) return rc;
    RowSource rows(page, callback);
    if (d.format == kFormatPdf) {
        if (d.quality == 0) return kInvalidQualityFactor;
        if (d.pages == 0) {
            std::error_code ec;
            if (std::filesystem::exists(d.path, ec)) return kCannotOpen;
        }
        PdfPage encoded;
        if (int rc = EncodePdfPage(rows, d.quality, encoded); rc != kSuccess)
            return rows.Stopped() ? kUserCancelled : rc;
        d.pdfPages.push_back(std::move(encoded));
        PendingFile file(d.path);
        int rc = file.Create();
        if (rc == kSuccess) {
            FdOutput out(file.fd());
            rc = WritePdf(d.pdfPages, out);
            if (rc == kSuccess && !out.Flush()) rc = KitCodeForErrno(out.Error());
            // Later pages replace the file this writer made itself.
            if (rc == kSuccess) rc = file.Commit(d.pages > 0);
        }
        if (rc != kSuccess) {
            d.pdfPages.pop_back();
            return rc;
        }
        ++d.pages;
        return kSuccess;
    }
    if (d.format != kFormatTiff && d.format != kFormatTiffG4) return kFormatNotAvailable;
    if (d.format == kFormatTiffG4 && page.BitsPerPixel() != 1) return kInvalidBitsPerPixel;
    if (!d.tiffFile) {
        std::error_code ec;
        if (std::filesystem::exists(d.path, ec)) return kCannotOpen;
        auto file = std::make_unique<PendingFile>(d.path);
        if (int rc = file->Create(); rc != kSuccess) return rc;
        if (int rc = d.tiff.Open(file->fd(), d.path); rc != kSuccess) return rc;
        d.tiffFile = std::move(file);
    }
    const int rc = d.tiff.WritePage(rows, d.format == kFormatTiffG4, d.pages + 1);
    if (rows.Stopped()) return kUserCancelled;
    if (rc != kSuccess) return rc;
    if (d.pages == 0) {
        if (int published = d.tiffFile->Publish(); published != kSuccess) return published;
    }
    ++d.pages;
    return kSuccess;
}

} // namespace tovarin::imaging

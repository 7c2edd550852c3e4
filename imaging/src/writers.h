// Inner pieces shared by the page writers: row supply, byte outputs, pending files, encoders.
#pragma once

#include "imaging/imaging.h"

#include "platform/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tovarin::imaging::detail {

// Rows of a page as a writer asks for them, through the caller's line callback when there is one.
class RowSource {
  public:
    RowSource(const PageBitmap& page, const LineCallback& callback) : page_(page), callback_(callback) {}
    // Row `y`, valid until the next call; null when the callback stopped the save.
    const std::uint8_t* Get(int y);
    [[nodiscard]] bool Stopped() const { return stopped_; }
    [[nodiscard]] const PageBitmap& Page() const { return page_; }

  private:
    const PageBitmap& page_;
    const LineCallback& callback_;
    std::vector<std::uint8_t> row_;
    bool stopped_ = false;
};

// Bytes out of a writer. Write fails once and stays failed; Error says why (an errno value).
class Output {
  public:
    virtual ~Output() = default;
    virtual bool Write(const void* data, std::size_t size) = 0;
    [[nodiscard]] int Error() const { return error_; }

  protected:
    int error_ = 0;
};

class MemoryOutput final : public Output {
  public:
    bool Write(const void* data, std::size_t size) override;
    std::vector<std::uint8_t> bytes;
};

// Buffered writes to a descriptor; Flush must be called (and checked) before the file counts.
class FdOutput final : public Output {
  public:
    explicit FdOutput(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }
    bool Write(const void* data, std::size_t size) override;
    bool Flush();

  private:
    static constexpr std::size_t kBuffer = 1 << 18;
    int fd_;
    std::vector<std::uint8_t> buffer_;
};

// A file written under a temporary name in its final folder and given its final name only once
// it is complete. The temporary file is removed unless committed.
class PendingFile {
  public:
    explicit PendingFile(std::filesystem::path target) : target_(std::move(target)) {}
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // kSuccess or the kit code of the reason.
    [[nodiscard]] int Create();
    [[nodiscard]] int fd() const { return fd_.get(); }
    // Closes the file (checking the close) and gives it the final name. With `replace` false an
    // existing file at the final name is kept and the result is kCannotOpen.
    [[nodiscard]] int Commit(bool replace);
    // Gives the final name to the file while it stays open, without replacing anything; the
    // temporary name goes on Discard or destruction. For files that grow page by page.
    [[nodiscard]] int Publish();
    [[nodiscard]] const std::filesystem::path& TempPath() const { return temp_; }

  private:
    void Discard();
    std::filesystem::path target_;
    std::filesystem::path temp_;
    platform::UniqueFd fd_;
};

// The kit code that tells the truth about errno value `err` while writing a file.
[[nodiscard]] int KitCodeForErrno(int err);

// Page checks shared by the writers.
[[nodiscard]] int CheckPage(const PageBitmap& page);

int WriteBmp(RowSource& rows, Output& out);
int WritePcx(RowSource& rows, Output& out);
// JPEG of the page (1-bit pages as grey, palette pages through their palette), in memory or
// straight to `out` as it is coded.
int EncodeJpeg(RowSource& rows, int quality, std::vector<std::uint8_t>& out);
int EncodeJpeg(RowSource& rows, int quality, Output& out);
// Whether EncodeJpeg codes the page in colour (24-bit and palette pages that are not grey).
[[nodiscard]] bool JpegInColour(const PageBitmap& page);
// The CCITT group 4 code of a 1-bit page, black where the page's palette says so.
int EncodeG4(RowSource& rows, std::vector<std::uint8_t>& out);

} // namespace tovarin::imaging::detail

namespace tovarin::imaging::detail {

// How a TIFF page is coded: group 4 for 1-bit pages, else deflate with the horizontal predictor at
// `deflateLevel` (1-9), or uncompressed (0).
struct TiffCoding {
    bool g4 = false;
    int deflateLevel = 0;
};

// A TIFF file on an open descriptor; one directory per page.
class TiffFile {
  public:
    TiffFile() = default;
    ~TiffFile();
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;

    // `append` continues a file that holds pages already.
    [[nodiscard]] int Open(int fd, const std::filesystem::path& name, bool append = false);
    // Writes one page; `pageNumber` > 0 marks it as that page of a multi-page file.
    [[nodiscard]] int WritePage(RowSource& rows, const TiffCoding& coding, int pageNumber);
    // Closes the file; kSuccess when everything reached the descriptor.
    [[nodiscard]] int Close();

  private:
    void* tiff_ = nullptr;
};

} // namespace tovarin::imaging::detail

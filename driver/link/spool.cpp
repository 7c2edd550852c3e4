// Temporary files: deleting dump names and the page spool that is read back last line first.
#include "link/spool.h"

#include "link/commands.h"
#include "link/state.h"

#include "platform/temp_files.h"

#include <cerrno>
#include <memory>
#include <new>

#include <sys/stat.h>
#include <unistd.h>

namespace tovarin::link {
namespace {

// Stores a scanned page in a temporary file and returns its lines from last to first.
// SpoolPageToTemp reads blocks from the scanner, writes them out and sets g.spoolReadPosition to
// 0. ReadSpoolBackwards then advances that position, so repeated calls continue towards the start
// of the file. Both calls must use the same file name and bytesPerLine.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Repeats pread because one call may return fewer bytes than asked. Reaching the end of the file
// early counts as failure.
bool readAllAt(int fd, std::uint8_t* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

int spoolFailure() {
    g.gErrorCode = kErrSpool;
    return kErrSpool;
}

} // namespace

void DeleteTempFile(const char* fileName) {
    if (fileName != nullptr) platform::deleteTempFile(fileName);
}

// Returns 0, an errno value, or kErrNoScanner when reading from the scanner fails.
int SpoolPageToTemp(const char* fileName, std::uint32_t lineCount, std::uint32_t bytesPerLine) {
    // A line longer than a transfer would never make progress.
    if (fileName == nullptr || bytesPerLine == 0 || bytesPerLine > kSpoolTransfer) return EINVAL;
    std::unique_ptr<std::uint8_t[]> transfer(new (std::nothrow) std::uint8_t[kSpoolTransfer]);
    if (!transfer) return ENOMEM;
    g.spoolReadPosition = 0;

    std::error_code ec;
    platform::UniqueFd file = platform::openTempFile(fileName, platform::TempOpen::CreateTruncate, ec);
    if (!file) return ec ? ec.value() : EIO;

    const std::uint32_t linesPerTransfer = kSpoolTransfer / bytesPerLine;
    int result = 0;
    for (std::uint32_t remaining = lineCount; remaining > 0;) {
        // If 10 lines fit in a transfer, a page of 25 is read as 10, 10 and 5.
        const std::uint32_t lines = remaining < linesPerTransfer ? remaining : linesPerTransfer;
        const std::uint32_t bytes = lines * bytesPerLine;
        if (ReadData(0x00, 0, transfer.get(), bytes, kTimeoutData) == 0) {
            if (g.gTransport == TransportKind::ScsiScan) SaveSenseTriple();
            // Zeroed so that no lines of the broken-off page still count as waiting to be read.
            g.gBlockLeft = 0;
            g.gLinesToRead = 0;
            result = kErrNoScanner;
            break;
        }
        if (!writeAll(file.get(), transfer.get(), bytes)) {
            result = errno != 0 ? errno : EIO;
            break;
        }
        remaining -= lines;
    }
    // release() gives up ownership first, so the descriptor is not closed twice. Closing can
    // reveal a late write error, which is reported only if nothing failed earlier.
    if (::close(file.release()) != 0 && result == 0) result = errno != 0 ? errno : EIO;
    return result;
}

int ReadSpoolBackwards(const char* fileName, std::uint8_t* buffer, std::uint32_t lineCount,
                       std::uint32_t bytesPerLine) {
    if (fileName == nullptr || buffer == nullptr) return spoolFailure();
    std::error_code ec;
    platform::UniqueFd file = platform::openTempFile(fileName, platform::TempOpen::ReadWrite, ec);
    if (!file) return spoolFailure();
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return spoolFailure();
    const auto size = static_cast<std::uint64_t>(info.st_size);
    for (std::uint32_t i = 0; i < lineCount; ++i) {
        // With 100-byte lines in a 1000-byte file, position 0 gives back = 100 and reads at offset
        // 900, and position 1 reads at 800. The 64-bit arithmetic keeps large pages from wrapping.
        const std::uint64_t back = static_cast<std::uint64_t>(bytesPerLine) * (g.spoolReadPosition + 1ull);
        // Lines before the start of the file do not exist: that is a short read.
        if (back > size) return spoolFailure();
        if (!readAllAt(file.get(), buffer, bytesPerLine, static_cast<off_t>(size - back))) return spoolFailure();
        buffer += bytesPerLine;
        // Moves on only after a whole line was read, so a failed line is not counted.
        ++g.spoolReadPosition;
    }
    return 0;
}

} // namespace tovarin::link

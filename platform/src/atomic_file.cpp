// Whole-file reads and crash-safe replacement of a file.
#include "atomic_file.h"

#include "platform/unique_fd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovarin::platform::detail {
namespace fs = std::filesystem;

namespace {
std::error_code lastError() {
    return {errno, std::generic_category()};
}

bool writeAll(int fd, const std::string& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

fs::path folderOf(const fs::path& file) {
    const fs::path parent = file.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Writable by the rules of the kernel, and not marked read-only in its mode bits.
bool writableEntry(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    if ((st.st_mode & 0222) == 0) return false;
    return ::access(p.c_str(), W_OK) == 0;
}
} // namespace

std::optional<std::string> readWholeFile(const fs::path& file, std::error_code& ec, const ReadLimits& limits) {
    ec.clear();
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the type is checked right after.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (limits.followLinks ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(file.c_str(), flags));
    if (!fd) {
        ec = lastError(); // a link refused by O_NOFOLLOW gives ELOOP
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        ec = lastError();
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > limits.maxBytes) {
        ec = std::make_error_code(std::errc::file_too_large);
        return std::nullopt;
    }
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    // Read into the string itself: no large stack buffer, and a file that grows meanwhile is
    // still read to its end, up to the limit.
    std::size_t used = 0;
    for (;;) {
        if (out.size() - used < 4096) out.resize(std::max<std::size_t>(out.capacity(), used + 65536));
        const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = lastError();
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used > limits.maxBytes) {
            ec = std::make_error_code(std::errc::file_too_large);
            return std::nullopt;
        }
    }
    out.resize(used);
    return out;
}

bool mayWrite(const fs::path& file) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(file, ec)) && !writableEntry(file)) return false;
    return writableEntry(folderOf(file));
}

std::error_code replaceFile(const fs::path& file, const std::string& content) {
    const fs::path folder = folderOf(file);
    // O_EXCL with mode 0666 lets the kernel apply the umask to a new file; an existing file's
    // mode is copied below.
    static std::atomic<unsigned> serial{0};
    std::string temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        temp = (folder / ("." + file.filename().string() + "." + std::to_string(::getpid()) + "." +
                          std::to_string(serial.fetch_add(1)) + ".tmp"))
                   .string();
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd && errno != EEXIST) return lastError();
    }
    if (!fd) return lastError();

    struct stat old {};
    const bool keepMode = ::stat(file.c_str(), &old) == 0;

    std::error_code ec;
    if (!writeAll(fd.get(), content) || (keepMode && ::fchmod(fd.get(), old.st_mode & 07777) != 0) ||
        ::fsync(fd.get()) != 0)
        ec = lastError();
    if (!ec && ::close(fd.release()) != 0) ec = lastError();
    if (!ec && ::rename(temp.c_str(), file.c_str()) != 0) ec = lastError();
    if (ec) {
        ::unlink(temp.c_str());
        return ec;
    }
    return {};
}

} // namespace tovarin::platform::detail

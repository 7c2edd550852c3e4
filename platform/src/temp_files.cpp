// The per-user private temporary folder and link-safe opening of fixed-name files in it.
#include "platform/temp_files.h"

#include "platform/message_sink.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tovarin::platform {
namespace fs = std::filesystem;

namespace {

fs::path tempBase() {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return "/tmp";
}

std::error_code lastError() {
    return {errno, std::generic_category()};
}

// A folder we may trust: a real directory (not a link), ours, closed to everyone else.
std::error_code checkPrivate(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::make_error_code(std::errc::permission_denied);
    return {};
}

bool plainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

UniqueFd openPrivateDir(std::error_code& ec) {
    const fs::path dir = privateTempDir(ec);
    if (ec) return {};
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        ec = lastError();
        return {};
    }
    // Check the opened folder itself, so a swap after privateTempDir() cannot slip through.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        ec = lastError();
        return {};
    }
    ec = checkPrivate(st);
    if (ec) return {};
    return fd;
}

// A trusted folder at `dir`: a real directory (not a link), ours and closed to everyone else.
std::error_code checkFolder(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return lastError();
    if (S_ISLNK(st.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return checkPrivate(st);
}

std::string whyUntrusted(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
    if (st.st_uid != ::geteuid()) return "belongs to user " + std::to_string(st.st_uid);
    return "is open to other users";
}

// Fresh folders made in place of taken ones, by the name they stand for; removed at exit when
// empty.
struct Substitutes {
    std::mutex lock;
    std::map<fs::path, fs::path> byName;
    ~Substitutes() {
        for (const auto& [name, dir] : byName)
            ::rmdir(dir.c_str());
    }
};

Substitutes& substitutes() {
    static Substitutes s;
    return s;
}

} // namespace

fs::path privateTempDir(std::error_code& ec) {
    ec.clear();
    std::string base = tempBase().string();
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    const fs::path dir = fs::path(base) / ("tovarin-" + std::to_string(::geteuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        ec = lastError();
        return {};
    }
    if (!checkFolder(dir)) return dir;

    // The name is taken (another user made it first, or it is a link, a file or an open folder):
    // a fresh folder of our own serves instead, the same one for the rest of the process.
    Substitutes& subs = substitutes();
    std::lock_guard lock(subs.lock);
    if (const auto it = subs.byName.find(dir); it != subs.byName.end() && !checkFolder(it->second))
        return it->second;
    std::string templ = dir.string() + "-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
        ec = lastError();
        return {};
    }
    const fs::path fresh = templ;
    if ((ec = checkFolder(fresh))) return {};
    traceNote(dir.string() + " " + whyUntrusted(dir) + "; using the fresh private folder " + fresh.string() +
              " instead");
    subs.byName[dir] = fresh;
    return fresh;
}

UniqueFd openTempFile(std::string_view name, TempOpen mode, std::error_code& ec) {
    ec.clear();
    if (!plainName(name)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    UniqueFd dir = openPrivateDir(ec);
    if (ec) return {};
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    switch (mode) {
    case TempOpen::Read:
        flags |= O_RDONLY;
        break;
    case TempOpen::ReadWrite:
        flags |= O_RDWR;
        break;
    case TempOpen::CreateTruncate:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
    }
    const std::string leaf(name);
    UniqueFd fd(::openat(dir.get(), leaf.c_str(), flags, 0600));
    if (!fd) {
        ec = lastError();
        return {};
    }
    // Only regular files: a FIFO or device planted under a fixed name must not be used.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        ec = lastError();
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    // O_NONBLOCK only guarded the open; regular file I/O is blocking anyway but keep flags clean.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool deleteTempFile(std::string_view name) {
    if (!plainName(name)) return false;
    std::error_code ec;
    UniqueFd dir = openPrivateDir(ec);
    if (ec) return false;
    const std::string leaf(name);
    return ::unlinkat(dir.get(), leaf.c_str(), 0) == 0;
}

} // namespace tovarin::platform

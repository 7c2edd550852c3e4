// HKEY_LOCAL_MACHINE kept as a REGEDIT4 text file; every change is locked, re-read and renamed into place.
#include "platform/registry.h"

#include "atomic_file.h"
#include "platform/locations.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace tovarin::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view rootName = "HKEY_LOCAL_MACHINE";

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct Key {
    std::string name;
    std::vector<std::pair<std::string, RegValue>> values; // in the order they were first set
    std::vector<std::unique_ptr<Key>> children;           // in the order they were created
    // Lower-cased names -> positions in `values` and `children`; keep loading and looking up a
    // key with thousands of entries linear.
    std::unordered_map<std::string, std::size_t> valueIndex;
    std::unordered_map<std::string, std::size_t> childIndex;

    Key* child(std::string_view n) const {
        const auto it = childIndex.find(lowered(n));
        return it == childIndex.end() ? nullptr : children[it->second].get();
    }
    Key& addChild(std::string_view n) {
        childIndex.emplace(lowered(n), children.size());
        children.push_back(std::make_unique<Key>());
        children.back()->name = std::string(n);
        return *children.back();
    }
    bool eraseChild(std::string_view n) {
        const auto it = childIndex.find(lowered(n));
        if (it == childIndex.end()) return false;
        children.erase(children.begin() + static_cast<std::ptrdiff_t>(it->second));
        childIndex.clear();
        for (std::size_t i = 0; i < children.size(); ++i)
            childIndex.emplace(lowered(children[i]->name), i);
        return true;
    }
    RegValue* value(std::string_view n) {
        const auto it = valueIndex.find(lowered(n));
        return it == valueIndex.end() ? nullptr : &values[it->second].second;
    }
    void setValue(std::string n, RegValue v) {
        const auto [it, inserted] = valueIndex.try_emplace(lowered(n), values.size());
        if (!inserted) {
            values[it->second].second = std::move(v);
            return;
        }
        values.emplace_back(std::move(n), std::move(v));
    }
    bool eraseValue(std::string_view n) {
        const auto it = valueIndex.find(lowered(n));
        if (it == valueIndex.end()) return false;
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(it->second));
        valueIndex.clear();
        for (std::size_t i = 0; i < values.size(); ++i)
            valueIndex.emplace(lowered(values[i].first), i);
        return true;
    }
};

// Why the last failing call on this thread failed, for lastError(). A plain character buffer:
// a thread-local with a destructor would keep a library that contains this code (the driver)
// from ever being unloaded, and a reload would find the old driver state.
struct FailureText {
    char text[1024];
    void clear() { text[0] = '\0'; }
    FailureText& operator=(const std::string& value) {
        const std::size_t n = std::min(value.size(), sizeof text - 1);
        value.copy(text, n);
        text[n] = '\0';
        return *this;
    }
};
thread_local FailureText lastFailure{};

void noteFailure(std::string text) {
    lastFailure = text;
}

// "A\B\C" -> {"A","B","C"}; nullopt for an empty path, an empty component, a line break or more
// than kMaxKeyDepth components.
std::optional<std::vector<std::string_view>> splitPath(std::string_view path) {
    if (path.empty() || path.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> parts;
    for (;;) {
        const auto sep = path.find('\\');
        const auto part = path.substr(0, sep);
        if (part.empty() || parts.size() == kMaxKeyDepth) return std::nullopt;
        parts.push_back(part);
        if (sep == std::string_view::npos) return parts;
        path.remove_prefix(sep + 1);
    }
}

Key* find(Key& root, const std::vector<std::string_view>& parts) {
    Key* k = &root;
    for (const auto part : parts)
        if ((k = k->child(part)) == nullptr) return nullptr;
    return k;
}

Key& createPath(Key& root, const std::vector<std::string_view>& parts) {
    Key* k = &root;
    for (const auto part : parts) {
        Key* next = k->child(part);
        k = next != nullptr ? next : &k->addChild(part);
    }
    return *k;
}

bool removePath(Key& root, const std::vector<std::string_view>& parts) {
    Key* parent = &root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if ((parent = parent->child(parts[i])) == nullptr) return false;
    return parent->eraseChild(parts.back());
}

bool validValue(const RegValue& v) {
    return v.type == RegType::Dword || v.type == RegType::Sz || v.type == RegType::ExpandSz;
}

// ---- REGEDIT4 text -------------------------------------------------------------------------

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string hexBytes(std::string_view prefix, std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out(prefix);
    std::size_t column = prefix.size();
    const auto put = [&](unsigned char b, bool last) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
        column += 2;
        if (last) return;
        out.push_back(',');
        ++column;
        if (column > 76) { // wrapped as the export format does
            out.append("\\\n  ");
            column = 2;
        }
    };
    for (const char c : text)
        put(static_cast<unsigned char>(c), false);
    put(0, true);
    return out;
}

std::string formatValue(const std::string& name, const RegValue& v) {
    std::string line = name.empty() ? "@" : quote(name);
    line.push_back('=');
    switch (v.type) {
    case RegType::Dword: {
        char buf[9];
        std::snprintf(buf, sizeof buf, "%08x", v.dword);
        line.append("dword:").append(buf);
        break;
    }
    case RegType::Sz:
        // Text the quoted form cannot carry goes out as bytes.
        if (v.text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            line = hexBytes(line + "hex(1):", v.text);
        else
            line.append(quote(v.text));
        break;
    case RegType::ExpandSz:
        line = hexBytes(line + "hex(2):", v.text);
        break;
    }
    return line;
}

void formatKey(const Key& k, const std::string& path, std::string& out) {
    out.append("[").append(path).append("]\n");
    for (const auto& [name, v] : k.values)
        out.append(formatValue(name, v)).push_back('\n');
    out.push_back('\n');
    for (const auto& c : k.children)
        formatKey(*c, path + "\\" + c->name, out);
}

std::string format(const Key& root) {
    std::string out = "REGEDIT4\n\n";
    for (const auto& c : root.children)
        formatKey(*c, std::string(rootName) + "\\" + c->name, out);
    return out;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Reads a quoted text at the start of `s`, advancing past it.
std::optional<std::string> takeQuoted(std::string_view& s) {
    if (s.empty() || s.front() != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            out.push_back(s[++i]);
        } else if (s[i] == '"') {
            s.remove_prefix(i + 1);
            return out;
        } else {
            out.push_back(s[i]);
        }
    }
    return std::nullopt;
}

std::optional<std::string> parseHexBytes(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        s = trimBlanks(s);
        const auto comma = s.find(',');
        const auto item = trimBlanks(s.substr(0, comma));
        unsigned byte = 0;
        auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), byte, 16);
        if (item.empty() || item.size() > 2 || ec != std::errc() || end != item.data() + item.size())
            return std::nullopt;
        out.push_back(static_cast<char>(byte));
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    // The stored text ends at its terminating NUL.
    const auto nul = out.find('\0');
    if (nul != std::string::npos) out.resize(nul);
    return out;
}

std::optional<std::vector<std::string_view>> keyPathOf(std::string_view full) {
    if (full.size() < rootName.size() || !equalNoCase(full.substr(0, rootName.size()), rootName))
        return std::nullopt;
    full.remove_prefix(rootName.size());
    if (full.empty() || full.front() != '\\') return std::nullopt;
    return splitPath(full.substr(1));
}

// Why a key header does not name a key this store can hold.
std::string badKeyReason(std::string_view full) {
    const auto parts = keyPathOf(full);
    if (parts) return {};
    const auto depth = static_cast<std::size_t>(std::count(full.begin(), full.end(), '\\'));
    if (depth > kMaxKeyDepth)
        return "key nested deeper than " + std::to_string(kMaxKeyDepth) + " levels";
    return "malformed key name";
}

// Parses REGEDIT4 text and applies it to `root` as it goes (keys created or deleted, values set
// or deleted); with a null `root` it only checks the text. False when the text is not well formed;
// `why` then tells the line and the fault.
bool parse(std::string_view text, Key* root, std::string* why = nullptr) {
    std::size_t lineNumber = 0;
    std::size_t entryLine = 0; // where the entry being read began
    const auto bad = [&](std::string reason) {
        if (why != nullptr) *why = "line " + std::to_string(entryLine) + ": " + std::move(reason);
        return false;
    };
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    bool sawHeader = false;
    bool inKey = false;     // a key header has been seen (values are allowed)
    Key* current = nullptr; // where values go; null for a deleted key or when only checking
    std::string joined;     // a value continued over several lines
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = trimBlanks(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        entryLine = ++lineNumber;
        if (!line.empty() && line.back() == '\\' && line.front() != ';') {
            joined.assign(line.substr(0, line.size() - 1));
            while (!text.empty()) {
                const auto next = text.find('\n');
                std::string_view more = trimBlanks(text.substr(0, next));
                text.remove_prefix(next == std::string_view::npos ? text.size() : next + 1);
                ++lineNumber;
                const bool goesOn = !more.empty() && more.back() == '\\';
                joined.append(goesOn ? more.substr(0, more.size() - 1) : more);
                if (!goesOn) break;
            }
            line = joined;
        }
        if (line.empty() || line.front() == ';') continue;
        if (!sawHeader) {
            if (line != "REGEDIT4") return bad("the text does not begin with REGEDIT4");
            sawHeader = true;
            continue;
        }
        if (line.front() == '[') {
            if (line.back() != ']') return bad("unterminated key header");
            std::string_view inner = line.substr(1, line.size() - 2);
            const bool remove = !inner.empty() && inner.front() == '-';
            if (remove) inner.remove_prefix(1);
            const auto parts = keyPathOf(inner);
            if (!parts) return bad(badKeyReason(inner));
            inKey = true;
            current = nullptr;
            if (root != nullptr) {
                if (remove)
                    removePath(*root, *parts);
                else
                    current = &createPath(*root, *parts);
            }
            if (remove) inKey = false; // values under a deleted key make no sense
            continue;
        }
        if (!inKey) return bad("a value outside a key");
        std::string name;
        if (line.front() == '@') {
            line.remove_prefix(1);
        } else {
            auto quoted = takeQuoted(line);
            if (!quoted) return bad("malformed value name");
            name = std::move(*quoted);
        }
        line = trimBlanks(line);
        if (line.empty() || line.front() != '=') return bad("no = after the value name");
        line = trimBlanks(line.substr(1));
        RegValue value;
        if (line == "-") {
            if (current != nullptr) current->eraseValue(name);
            continue;
        }
        if (!line.empty() && line.front() == '"') {
            auto data = takeQuoted(line);
            if (!data || !trimBlanks(line).empty()) return bad("malformed text value");
            value = {RegType::Sz, 0, std::move(*data)};
        } else if (line.substr(0, 6) == "dword:") {
            const auto digits = line.substr(6);
            std::uint32_t v = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
            if (digits.empty() || digits.size() > 8 || ec != std::errc() ||
                end != digits.data() + digits.size())
                return bad("malformed dword value");
            value = {RegType::Dword, v, {}};
        } else if (line.substr(0, 7) == "hex(2):" || line.substr(0, 7) == "hex(1):") {
            auto bytes = parseHexBytes(line.substr(7));
            if (!bytes) return bad("malformed hex value");
            value = {line[4] == '2' ? RegType::ExpandSz : RegType::Sz, 0, std::move(*bytes)};
        } else {
            return bad("a value type this store does not hold");
        }
        if (current != nullptr) current->setValue(std::move(name), std::move(value));
    }
    return true;
}

std::string describe(const fs::path& file, const std::error_code& ec) {
    if (ec == std::errc::too_many_symbolic_link_levels)
        return file.string() + " is a symbolic link; the store is never read or written through a link";
    if (ec == std::errc::invalid_argument) return file.string() + " is not a regular file";
    if (ec == std::errc::file_too_large)
        return file.string() + " is larger than " + std::to_string(kMaxStoreBytes) + " bytes";
    return file.string() + ": " + ec.message();
}

// The store as it is on disk; a missing file is an empty store.
RegStatus load(const fs::path& file, Key& root) {
    std::error_code ec;
    const auto text = detail::readWholeFile(file, ec, {false, kMaxStoreBytes});
    if (!text) {
        if (ec == std::errc::no_such_file_or_directory) return RegStatus::Ok;
        noteFailure(describe(file, ec));
        return RegStatus::IoError;
    }
    if (text->empty()) return RegStatus::Ok;
    std::string why;
    if (parse(*text, &root, &why)) return RegStatus::Ok;
    noteFailure(file.string() + ": " + why);
    return RegStatus::IoError;
}

RegStatus fromErrno(int error) {
    return error == EACCES || error == EPERM || error == EROFS ? RegStatus::AccessDenied : RegStatus::IoError;
}

// The process holding a flock on the file `fd` is open on, as /proc/locks tells it; 0 if unknown.
long flockHolder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters carry "->" after the number.
        std::istringstream words(line);
        std::string number, kind, mode, access, device;
        long pid = 0;
        if (!(words >> number >> kind >> mode >> access >> pid >> device) || kind != "FLOCK") continue;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(device.c_str(), "%x:%x:%lu", &major, &minor, &inode) == 3 && major == ::major(st.st_dev) &&
            minor == ::minor(st.st_dev) && inode == st.st_ino)
            return pid;
    }
    return 0;
}

// Takes the writers' lock: "<store>.lock", mode 0600 and this user's own, so that no other user
// can open it and hold every writer of this user up; the wait for it is bounded.
RegStatus lockStore(const fs::path& file, const fs::path& folder, std::chrono::milliseconds timeout,
                    UniqueFd& lock) {
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) {
        noteFailure(folder.string() + ": " + std::strerror(errno));
        return fromErrno(errno);
    }
    // Where others may rename or delete entries they could swap the lock or the store under us; a
    // sticky folder keeps our own entries ours. A group-writable folder of the user's own group
    // (user private groups with umask 002) is fine.
    const bool othersWrite = (dir.st_mode & S_IWOTH) != 0 || ((dir.st_mode & S_IWGRP) != 0 && dir.st_gid != ::getegid());
    if (othersWrite && (dir.st_mode & S_ISVTX) == 0) {
        noteFailure(folder.string() + " may be changed by other users; the store is not written there");
        return RegStatus::AccessDenied;
    }
    const fs::path lockPath = fs::path(file).concat(".lock");
    lock.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!lock) {
        const int error = errno;
        noteFailure(lockPath.string() + ": " + std::strerror(error));
        return fromErrno(error);
    }
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        noteFailure(lockPath.string() + " is not a regular file");
        return RegStatus::IoError;
    }
    if (st.st_uid != ::geteuid()) {
        noteFailure(lockPath.string() + " belongs to user " + std::to_string(st.st_uid) +
                    ", not to this user; only a lock file of one's own is used");
        return RegStatus::AccessDenied;
    }
    // A lock file made before it was kept private.
    if ((st.st_mode & 077) != 0) (void)::fchmod(lock.get(), 0600);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            noteFailure(lockPath.string() + ": " + std::strerror(errno));
            return RegStatus::IoError;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            const long holder = flockHolder(lock.get());
            noteFailure("registry is locked by process " + (holder > 0 ? std::to_string(holder) : "unknown") +
                        " (" + lockPath.string() + ")");
            return RegStatus::IoError;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return RegStatus::Ok;
}

// Runs `change` on the freshly read store under the writers' lock and saves the result when the
// change reports Ok. The lock serialises read-modify-write cycles of all processes; readers need
// no lock because the file is only ever replaced by rename.
RegStatus update(const fs::path& file, std::chrono::milliseconds lockTimeout,
                 const std::function<RegStatus(Key&)>& change) {
    lastFailure.clear();
    std::error_code ec;
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    if (!fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) {
            noteFailure(folder.string() + ": " + ec.message());
            return fromErrno(ec.value());
        }
    }
    if (!detail::mayWrite(file)) {
        // Report what the change itself would have reported (a missing key, say) before the
        // missing right to write.
        Key root;
        if (const auto st = load(file, root); st != RegStatus::Ok) return st;
        const auto st = change(root);
        if (st == RegStatus::Ok) noteFailure(file.string() + " is not writable");
        return st != RegStatus::Ok ? st : RegStatus::AccessDenied;
    }

    // A link, FIFO or device in the store's place is refused before any lock file is made for it.
    if (struct stat st {}; ::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        Key root;
        return load(file, root);
    }
    UniqueFd lock;
    if (const auto st = lockStore(file, folder, lockTimeout, lock); st != RegStatus::Ok) return st;

    // Temporary files here can only come from writers that died holding the lock.
    const std::string stalePrefix = "." + file.filename().string() + ".";
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string leaf = entry.path().filename().string();
        if (leaf.starts_with(stalePrefix) && leaf.ends_with(".tmp")) fs::remove(entry.path(), ec);
    }

    Key root;
    if (const auto st = load(file, root); st != RegStatus::Ok) return st;
    if (const auto st = change(root); st != RegStatus::Ok) return st;
    if (const auto err = detail::replaceFile(file, format(root))) {
        noteFailure(file.string() + ": " + err.message());
        return fromErrno(err.value());
    }
    return RegStatus::Ok;
}

// The components of a key path given by a caller; a refused path leaves its reason for lastError().
std::optional<std::vector<std::string_view>> checkedPath(std::string_view key) {
    lastFailure.clear();
    auto parts = splitPath(key);
    if (!parts) {
        const auto depth = static_cast<std::size_t>(std::count(key.begin(), key.end(), '\\')) + 1;
        noteFailure(depth > kMaxKeyDepth ? "key nested deeper than " + std::to_string(kMaxKeyDepth) + " levels"
                                         : "malformed key name");
    }
    return parts;
}

} // namespace

Registry::Registry() : file_(registryFile()) {}
Registry::Registry(fs::path file) : file_(std::move(file)) {}

bool Registry::keyExists(std::string_view key) const {
    const auto parts = checkedPath(key);
    Key root;
    return parts && load(file_, root) == RegStatus::Ok && find(root, *parts) != nullptr;
}

RegStatus Registry::createKey(std::string_view key) {
    const auto parts = checkedPath(key);
    if (!parts) return RegStatus::BadName;
    // Opening an existing key needs no write access, as with a read-only store.
    if (keyExists(key)) return RegStatus::Ok;
    return update(file_, lockTimeout_, [&](Key& root) {
        createPath(root, *parts);
        return RegStatus::Ok;
    });
}

RegStatus Registry::queryValue(std::string_view key, std::string_view name, RegValue& out,
                               std::size_t maxBytes) const {
    const auto parts = checkedPath(key);
    if (!parts) return RegStatus::BadName;
    Key root;
    if (const auto st = load(file_, root); st != RegStatus::Ok) return st;
    Key* k = find(root, *parts);
    RegValue* v = k != nullptr ? k->value(name) : nullptr;
    if (v == nullptr) return RegStatus::NotFound;
    out = *v;
    const std::size_t needed = v->type == RegType::Dword ? 4 : v->text.size() + 1;
    return needed > maxBytes ? RegStatus::MoreData : RegStatus::Ok;
}

RegStatus Registry::setValue(std::string_view key, std::string_view name, const RegValue& value) {
    const auto parts = checkedPath(key);
    if (!parts || name.find_first_of("\r\n") != std::string_view::npos || !validValue(value))
        return RegStatus::BadName;
    return update(file_, lockTimeout_, [&](Key& root) {
        Key* k = find(root, *parts);
        if (k == nullptr) return RegStatus::NotFound;
        k->setValue(std::string(name), value);
        return RegStatus::Ok;
    });
}

RegStatus Registry::deleteValue(std::string_view key, std::string_view name) {
    const auto parts = checkedPath(key);
    if (!parts) return RegStatus::BadName;
    return update(file_, lockTimeout_, [&](Key& root) {
        Key* k = find(root, *parts);
        return k != nullptr && k->eraseValue(name) ? RegStatus::Ok : RegStatus::NotFound;
    });
}

RegStatus Registry::deleteKey(std::string_view key) {
    const auto parts = checkedPath(key);
    if (!parts) return RegStatus::BadName;
    return update(file_, lockTimeout_,
                  [&](Key& root) { return removePath(root, *parts) ? RegStatus::Ok : RegStatus::NotFound; });
}

std::optional<std::string> Registry::enumSubkey(std::string_view key, std::size_t index) const {
    const auto parts = checkedPath(key);
    Key root;
    if (!parts || load(file_, root) != RegStatus::Ok) return std::nullopt;
    const Key* k = find(root, *parts);
    if (k == nullptr || index >= k->children.size()) return std::nullopt;
    return k->children[index]->name;
}

RegStatus Registry::listKey(std::string_view key, std::vector<std::pair<std::string, RegValue>>& values,
                            std::vector<std::string>& subkeys) const {
    values.clear();
    subkeys.clear();
    const auto parts = checkedPath(key);
    if (!parts) return RegStatus::BadName;
    Key root;
    if (const auto st = load(file_, root); st != RegStatus::Ok) return st;
    const Key* k = find(root, *parts);
    if (k == nullptr) return RegStatus::NotFound;
    values = k->values;
    subkeys.reserve(k->children.size());
    for (const auto& c : k->children)
        subkeys.push_back(c->name);
    return RegStatus::Ok;
}

std::string Registry::lastError() {
    return lastFailure.text;
}

std::vector<std::pair<std::string, RegValue>> Registry::values(std::string_view key) const {
    const auto parts = checkedPath(key);
    Key root;
    if (!parts || load(file_, root) != RegStatus::Ok) return {};
    const Key* k = find(root, *parts);
    return k != nullptr ? k->values : std::vector<std::pair<std::string, RegValue>>{};
}

std::string Registry::exportText() const {
    std::string out;
    (void)exportText(out);
    return out;
}

RegStatus Registry::exportText(std::string& out) const {
    lastFailure.clear();
    Key root;
    out.clear();
    if (const auto st = load(file_, root); st != RegStatus::Ok) return st;
    out = format(root);
    return RegStatus::Ok;
}

RegStatus Registry::importText(std::string_view regedit4Text) {
    lastFailure.clear();
    // Checked whole first, so bad text changes nothing.
    std::string why;
    if (!parse(regedit4Text, nullptr, &why)) {
        noteFailure(why);
        return RegStatus::BadName;
    }
    return update(file_, lockTimeout_, [&](Key& root) {
        parse(regedit4Text, &root);
        return RegStatus::Ok;
    });
}

} // namespace tovarin::platform

// HKEY_LOCAL_MACHINE as a REGEDIT4 text file with atomic, lock-protected updates.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovarin::platform {

// Deepest key path the store holds (as the Windows registry); deeper ones are refused, so that a
// crafted store cannot exhaust the stack of the code that walks it.
inline constexpr std::size_t kMaxKeyDepth = 512;
// Largest store file that is read.
inline constexpr std::size_t kMaxStoreBytes = 64u << 20;

enum class RegType : std::uint32_t { Sz = 1, ExpandSz = 2, Dword = 4 };

struct RegValue {
    RegType type = RegType::Sz;
    std::uint32_t dword = 0; // for Dword
    std::string text;        // for Sz and ExpandSz
};

enum class RegStatus {
    Ok,
    NotFound,     // key or value missing
    MoreData,     // value larger than the caller's buffer limit (Win32 ERROR_MORE_DATA)
    AccessDenied, // the registry file cannot be written
    BadName,      // empty or malformed key path
    IoError
};

// Key paths are relative to HKEY_LOCAL_MACHINE, with backslashes ("Software\Brimvale\TWAIN") and
// compare without regard to letter case, as Windows does. Every call re-reads the file, so values
// written by other processes are seen at once. Writes take an advisory lock on a companion lock
// file, re-read, change, write a temporary file, fsync and rename it over the old one.
//
// The store is only read and written as a regular file of at most kMaxStoreBytes: a symbolic link
// in its place is refused (never followed, never replaced), as are FIFOs and devices. The lock
// file "<store>.lock" is made mode 0600 and must belong to the calling user; a folder that other
// users may change is not written to, and the wait for the lock is bounded (lockTimeout).
class Registry {
public:
    // The default registry lives at registryFile().
    Registry();
    explicit Registry(std::filesystem::path file);

    [[nodiscard]] const std::filesystem::path& file() const { return file_; }

    // How long a writer waits for another writer's lock before it fails with IoError
    // ("registry is locked by process N").
    void setLockTimeout(std::chrono::milliseconds timeout) { lockTimeout_ = timeout; }

    // Why the last call on this thread that failed did (empty after one that did not give a
    // reason): a refused path, the line and fault of a corrupt store, a held lock and the like.
    [[nodiscard]] static std::string lastError();

    [[nodiscard]] bool keyExists(std::string_view key) const;
    // Creates the key and its missing parents.
    [[nodiscard]] RegStatus createKey(std::string_view key);

    // Reads a value. `maxBytes` is the caller's buffer size: a text needs its length + 1 bytes,
    // a DWORD needs 4. On MoreData `out` still receives the value.
    [[nodiscard]] RegStatus queryValue(std::string_view key, std::string_view name, RegValue& out,
                                       std::size_t maxBytes = SIZE_MAX) const;
    // Sets a value; the key must exist (as RegSetValueEx on an opened key).
    [[nodiscard]] RegStatus setValue(std::string_view key, std::string_view name, const RegValue& value);
    [[nodiscard]] RegStatus deleteValue(std::string_view key, std::string_view name);
    // Deletes a key with everything below it.
    [[nodiscard]] RegStatus deleteKey(std::string_view key);

    // The name of the index-th direct subkey, in the order the keys were created; nullopt when the
    // enumeration has ended or the key is missing.
    [[nodiscard]] std::optional<std::string> enumSubkey(std::string_view key, std::size_t index) const;
    [[nodiscard]] std::vector<std::pair<std::string, RegValue>> values(std::string_view key) const;
    // A key's values and the names of its direct subkeys (in creation order) from one read.
    [[nodiscard]] RegStatus listKey(std::string_view key, std::vector<std::pair<std::string, RegValue>>& values,
                                    std::vector<std::string>& subkeys) const;

    // The whole store as REGEDIT4 text, and the reverse (merging into the store; keys written as
    // [-HKEY_LOCAL_MACHINE\...] and values as "Name"=- are deleted). Text that is not well-formed
    // REGEDIT4, or holds a type other than the three above, is refused whole with BadName.
    [[nodiscard]] std::string exportText() const;
    // The same, telling an unreadable or corrupt store (IoError) apart from an empty one.
    [[nodiscard]] RegStatus exportText(std::string& out) const;
    [[nodiscard]] RegStatus importText(std::string_view regedit4Text);

private:
    std::filesystem::path file_;
    std::chrono::milliseconds lockTimeout_{10000};
};

} // namespace tovarin::platform

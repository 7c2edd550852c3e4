// Whole-file reads and crash-safe replacement of a file, shared by the INI and registry code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tovarin::platform::detail {

struct ReadLimits {
    bool followLinks = true;
    std::size_t maxBytes = SIZE_MAX;
};

// The file's bytes; nullopt with ec set when it cannot be read (ec == no_such_file_or_directory
// when it does not exist). Only regular files are read, so a FIFO or a device in the file's place
// neither blocks nor streams forever: anything else gives invalid_argument. A symbolic link, when
// links are not followed, gives too_many_symbolic_link_levels; more than maxBytes gives
// file_too_large.
std::optional<std::string> readWholeFile(const std::filesystem::path& file, std::error_code& ec,
                                         const ReadLimits& limits = {});

// Writes `content` to a fresh file beside `file`, flushes it and renames it over `file`, so a
// reader or a crash sees the old or the new file, never a mix. Keeps the old file's mode. The
// folder is not synced: after a power cut the rename may be lost, which leaves the old file.
std::error_code replaceFile(const std::filesystem::path& file, const std::string& content);

// True when the file (if present) and its folder are writable. Also honours read-only mode bits
// for a privileged user, who the kernel would let write anyway.
bool mayWrite(const std::filesystem::path& file);

} // namespace tovarin::platform::detail

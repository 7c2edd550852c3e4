// The per-user private temporary folder and safe opening of fixed-name files in it.
#pragma once

#include "platform/unique_fd.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace tovarin::platform {

// The private folder: $XDG_RUNTIME_DIR (else $TMPDIR, else /tmp) / "tovarin-<uid>", mode 0700,
// created on first use. When that name is taken by something it cannot trust (a symlink, a file, a
// folder of another user or one open to group or others), a fresh folder "tovarin-<uid>-XXXXXX"
// made beside it serves instead for the rest of the process, and traceNote() says so. The path has
// no trailing separator.
[[nodiscard]] std::filesystem::path privateTempDir(std::error_code& ec);

enum class TempOpen {
    Read,          // existing file, read only
    ReadWrite,     // existing file, read and write
    CreateTruncate // create or truncate, read and write
};

// Opens privateTempDir()/name without following a symlink at the last component. `name` must be a
// plain file name (no separators, not "." or ".."). Returns an invalid descriptor and sets ec on failure.
[[nodiscard]] UniqueFd openTempFile(std::string_view name, TempOpen mode, std::error_code& ec);

// Deletes privateTempDir()/name; the result is only informative.
bool deleteTempFile(std::string_view name);

} // namespace tovarin::platform

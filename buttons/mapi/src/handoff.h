// Handing files to the desktop's mail program.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovarin::mapi {

// The full paths of a delimited list; empty entries (doubled or trailing delimiters) are dropped.
[[nodiscard]] std::vector<std::string> splitPaths(std::string_view list, char delimiter);

// The mail program's command: xdg-email with one "--attach" and one argument per file, so blanks,
// commas and semicolons in a path reach it intact (it is started without a shell).
[[nodiscard]] std::vector<std::string> mailCommand(const std::vector<std::string>& paths);

// Starts a program from its argument vector and waits: its exit code, or -1 when it did not start.
using Runner = std::function<int(const std::vector<std::string>& argv)>;
[[nodiscard]] Runner processRunner();

enum class HandoffResult {
    Mailed,       // the mail program took the files
    Refused,      // it did not (or none could be started); the files are still where they were
    MissingFile,  // a listed file does not exist (nothing was started)
    NoFiles,      // the list named no file
    UnsafeName,   // a path the launcher would mangle could not be given a safe copy (nothing started)
};

// True when `path` holds a character that xdg-email mangles for some mail programs (comma,
// quotes, backslash, control characters).
[[nodiscard]] bool mangledByLauncher(std::string_view path);

// A copy (a hard link where possible) of `path` under a name the launcher passes intact, in
// `folder` (made under the program's state folder's "mail" when empty); it stays for the mail
// program to read. Empty when it cannot be made.
[[nodiscard]] std::string safeCopy(const std::string& path, std::string& folder);

// How long safe copies stay for the mail program.
inline constexpr std::chrono::hours kMailCopyAge{24};

// Removes the safe-copy folders under the state folder's "mail" last written more than
// kMailCopyAge ago.
void removeOldMailCopies();

// Hands `paths` to the mail program; a path the launcher would mangle goes as a safe copy, kept
// when the mail program took it (it may read it only when the message is sent) and removed when
// it was refused. Copies older than kMailCopyAge are removed first. The given files are never
// moved or deleted, and nothing is shown: the caller reports a refusal once.
[[nodiscard]] HandoffResult handOff(const std::vector<std::string>& paths, const Runner& run);

} // namespace tovarin::mapi

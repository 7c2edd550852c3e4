// Handing files to the desktop's mail program, and the file manager when no mail program takes them.
#pragma once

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
    FolderShown,  // it did not; the folder holding them was opened in the file manager
    NothingShown, // neither worked; the files are still where they were
    MissingFile,  // a listed file does not exist (nothing was started)
    NoFiles,      // the list named no file
};

// Hands `paths` to the mail program; when that fails opens each folder that holds them with
// xdg-open and says so through the message sink. The files are never moved or deleted.
[[nodiscard]] HandoffResult handOff(const std::vector<std::string>& paths, const Runner& run);

} // namespace tovarin::mapi

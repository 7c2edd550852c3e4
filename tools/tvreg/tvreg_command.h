// The tvreg command as a function, so tests can run it without a process.
#pragma once

#include "tools/exit_codes.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace tovarin::tools {

// Exit codes of tvreg, from the package's table: a missing key or value is a failed request, and
// the store and the files tvreg reads or writes give the file-error code.
enum TvregExit {
    TvregOk = kExitDone,
    TvregNotFound = kExitFailed,
    TvregUsage = kExitUsage,
    TvregDenied = kExitFileError,
    TvregFailed = kExitFileError
};

// Runs tvreg with `args` (without the program name); reads import text from `in` for "-".
int tvregMain(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

} // namespace tovarin::tools

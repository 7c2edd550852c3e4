// The tvreg command as a function, so tests can run it without a process.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tovarin::tools {

// Exit codes of tvreg.
enum TvregExit { TvregOk = 0, TvregNotFound = 1, TvregUsage = 2, TvregDenied = 3, TvregFailed = 4 };

// Runs tvreg with `args` (without the program name); reads import text from `in` for "-".
int tvregMain(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

} // namespace tovarin::tools

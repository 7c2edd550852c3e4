// Starting programs without a shell.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovarin::platform {

// Splits a command line by the usual quoting rules: blanks separate words; single quotes take
// everything literally; double quotes group and allow \" and \\; a backslash outside quotes escapes
// the next character. Returns nullopt on an unterminated quote.
std::optional<std::vector<std::string>> splitCommandLine(std::string_view line);

struct ProcessResult {
    bool started = false; // false: the program could not be started (exitCode is then meaningless)
    int exitCode = -1;    // exit status, or 128 + signal number when killed by a signal
    std::string error;    // why it could not be started
};

// Runs argv[0] (searched in PATH when it has no slash) with argv, waits for it and returns its exit
// code. `whileWaiting`, when given, is called about every `pollInterval` so a caller can keep a
// window responsive.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::function<void()>& whileWaiting = {},
                         std::chrono::milliseconds pollInterval = std::chrono::milliseconds(20));

} // namespace tovarin::platform

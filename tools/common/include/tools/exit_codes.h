// The exit codes every program of the package uses, the table their --help prints, and --version.
#pragma once

#include "tovarin/version.h"

#include <string>
#include <string_view>

namespace tovarin::tools {

enum ExitCode : int {
    kExitDone = 0,
    kExitFailed = 1,       // the work was refused or did not succeed (a check, a comparison, an update)
    kExitUsage = 2,        // bad command line
    kExitNoScanner = 3,    // no scanner found, or no driver or ASPI manager to reach one
    kExitLamp = 4,         // the lamp is warming up or has failed
    kExitBusy = 5,         // another program is using the scanner
    kExitScannerError = 6, // the scanner reported an error
    kExitFileError = 7,    // a file could not be read or written
    kExitInterrupted = 130 // Ctrl-C (128 + SIGINT, as the shell reports it)
};

inline constexpr std::string_view kExitCodeTable =
    "Exit status (the same for every program of the package):\n"
    "  0    done\n"
    "  1    failed: refused, or a check or comparison did not pass\n"
    "  2    bad command line\n"
    "  3    no scanner found (or no driver library or ASPI manager to reach one)\n"
    "  4    the scanner's lamp is warming up or has failed\n"
    "  5    the scanner is busy: another program is using it\n"
    "  6    the scanner reported an error\n"
    "  7    a file could not be read or written\n"
    "  130  interrupted (Ctrl-C)\n";

inline constexpr std::string_view kPackageVersion = TOVARIN_VERSION;

// The line --version prints.
inline std::string versionLine(std::string_view program) {
    return std::string(program) + " (Tovarin scanner support) " + std::string(kPackageVersion) + "\n";
}

} // namespace tovarin::tools

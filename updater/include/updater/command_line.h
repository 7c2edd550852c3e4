// The window-less mode of fwloader: --check, --yes and --help.
#pragma once

#include "updater/updater.h"

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace tovarin::updater {

// Runs the mode named by `args` (the program's arguments without its name) and returns the exit
// code from the package's table (0 done, 1 failed, 2 usage, 3 no scanner, 5 busy, 7 firmware file).
// Messages go to `out` and, for failures, to `err` with the program's name. `options.folder` and
// `options.image` are used as by the window.
int runCommandLine(const std::vector<std::string>& args, AspiChannel& channel, const UpdaterOptions& options,
                   std::ostream& out, std::ostream& err);

// The usage text of --help, naming the firmware data file and the settings file in `folder`.
std::string commandLineUsage(const std::filesystem::path& folder);

} // namespace tovarin::updater

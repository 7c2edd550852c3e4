// The window-less mode of fwloader: --check, --yes and --help.
#pragma once

#include "updater/updater.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace tovarin::updater {

// Runs the mode named by `args` (the program's arguments without its name) and returns the exit
// code: 0 on success, 1 on any failure (and for unknown options). Messages go to `out` and, for
// failures, to `err`. `options.folder` and `options.image` are used as by the window.
int runCommandLine(const std::vector<std::string>& args, AspiChannel& channel, const UpdaterOptions& options,
                   std::ostream& out, std::ostream& err);

// The usage text of --help.
std::string commandLineUsage();

} // namespace tovarin::updater

// The window mode of fwloader: single-instance check, then the main window until it closes.
#pragma once

#include "updater/updater.h"

namespace tovarin::updater {

// Needs a QApplication. Returns the program's exit code: -1 when another copy runs, else 0.
int runWindow(AspiChannel& channel, const UpdaterOptions& options);

} // namespace tovarin::updater

// The technicians' service mode: NVM record, NVM test, flash, PRNU analysis and edge data.
#pragma once

#include <string>
#include <vector>

namespace tovarin::tvservice {

// Runs the service mode with its command line (without the program name); messages name the
// program `programName`. Prints what it did on standard output, reasons on standard error.
// Returns 0 on success, 1 when the scanner refused or failed, 2 for a bad command line, 3 when no
// scanner was found.
int runServiceMode(const std::vector<std::string>& args, const std::string& programName = "tvservice");

// The help text of the service mode.
std::string serviceUsage(const std::string& programName = "tvservice");

} // namespace tovarin::tvservice

// The driver library as this backend binds it: the scanning calls through the shared binding of
// the command-line front end, and the button calls beside them.
#pragma once

#include "driver_api.h"
#include "options.h"

#include "platform/shared_library.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tovarin::sane {

struct Driver {
    tvscan::DriverApi api;
    decltype(&::InitialButton) InitialButton = nullptr;
    decltype(&::ReadPushButton) ReadPushButton = nullptr;
    decltype(&::ResetPushButton) ResetPushButton = nullptr;

    // Loads the first of `candidates` that loads and has the scanning calls; the button calls
    // are optional. False with a reason in `error`.
    bool load(const std::vector<std::filesystem::path>& candidates, std::string& error);

private:
    platform::SharedLibrary buttons_; // a second reference to the same library, for the button calls
};

// The scanner the driver finds, as one device of the device list.
struct Probe {
    SANE_Status status = SANE_STATUS_IO_ERROR;
    std::string name; // device name, "tovarin:scsi:<target>"
    ScannerCaps caps;
};

// Initialises the driver, finds its scanner and reads its abilities (on the driver thread).
[[nodiscard]] Probe probeScanner(Driver& driver);

} // namespace tovarin::sane

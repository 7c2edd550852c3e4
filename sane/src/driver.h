// The driver library as this backend binds it, through the package's one driver loader.
#pragma once

#include "tools/driver_api.h"
#include "config.h"
#include "options.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovarin::sane {

struct Driver {
    tools::DriverApi api;

    // Loads the first of `candidates` that loads and has the scanning calls; the button calls
    // are optional. False with a reason in `error`.
    bool load(const std::vector<std::filesystem::path>& candidates, std::string& error);
};

// The scanner the driver finds, as one device of the device list.
struct Probe {
    SANE_Status status = SANE_STATUS_IO_ERROR;
    std::string name; // device name: "tovarin:scsi:<target>", or "tovarin:aspi:<adapter>:<target>"
    ScannerCaps caps;
};

// Initialises the driver, finds its scanner (the one the driver's search picks, or the one at
// `at`) and reads its abilities. On the driver thread.
[[nodiscard]] Probe probeScanner(Driver& driver, const ScsiAddress* at = nullptr);

// The address a device name gives, when it names one.
[[nodiscard]] std::optional<ScsiAddress> addressOf(const std::string& name);

} // namespace tovarin::sane

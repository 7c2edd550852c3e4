// tovarin.conf: where the driver library is and how long to wait for a lamp.
#pragma once

#include <chrono>
#include <filesystem>
#include <istream>
#include <string>
#include <vector>

namespace tovarin::sane {

// A scanner the driver's own search does not pick, reached at a fixed SCSI address.
struct ScsiAddress {
    int adapter = 0;
    int target = 0;
    friend bool operator==(const ScsiAddress&, const ScsiAddress&) = default;
};

struct Config {
    std::filesystem::path library;              // empty: beside the backend, then the loader's search
    std::vector<ScsiAddress> addresses;         // "scsi <adapter> <target>" lines
    std::chrono::seconds lampWait{60};
    std::vector<std::string> problems;          // lines that were not understood
};

// Parses the file's text: "library <path>", "lamp-wait <seconds>", "scsi <adapter> <target>",
// comments after '#'.
Config parseConfig(std::istream& in);

// The file from $SANE_CONFIG_DIR (a colon-separated list; a trailing colon adds the default
// folder), else from `defaultDir`. A missing file gives the defaults.
Config loadConfig(const std::filesystem::path& defaultDir);

} // namespace tovarin::sane

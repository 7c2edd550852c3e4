// tovarin.conf: where the driver library is and how long to wait for a lamp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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

// "scsi VENDOR [MODEL]": only scanners whose vendor (and model) begin with these, ignoring case.
struct DeviceMatch {
    std::string vendor, model;
    friend bool operator==(const DeviceMatch&, const DeviceMatch&) = default;
};

struct Config {
    std::filesystem::path library;              // empty: beside the backend, then the loader's search
    std::vector<ScsiAddress> addresses;         // "scsi <adapter> <target>" and "/dev/sgN" lines
    std::vector<DeviceMatch> matches;           // empty: every scanner
    std::chrono::seconds lampWait{60};
    std::uint16_t paperLength = 0;              // 1/300 inch; 0: the locale's paper (letter or A4)
    std::vector<std::string> problems;          // lines that were not understood
};

// Parses the file's text: "library <path>", "lamp-wait <seconds>", "scsi <adapter> <target>",
// "scsi VENDOR [MODEL]", a SCSI generic device path ("/dev/sg3", taken as the adapter and target
// the system gives it), "paper letter|legal|a4|<length in mm>"; comments after '#'.
// `genericAddress` maps a device path to its address (the system's by default).
Config parseConfig(std::istream& in,
                   const std::function<std::optional<ScsiAddress>(const std::string&)>& genericAddress = {});

// The address the system gives a SCSI generic device such as /dev/sg3, from /sys.
std::optional<ScsiAddress> systemGenericAddress(const std::string& path);

// The default bottom edge of a feeder scan: the configured paper length, else the length of the
// locale's paper (LC_PAPER), letter where that is unknown.
std::uint16_t defaultPaperLength(const Config& c);

// Whether a scanner of this vendor and model is wanted.
bool wanted(const Config& c, const std::string& vendor, const std::string& model);

// The file from $SANE_CONFIG_DIR (a colon-separated list; a trailing colon adds the default
// folders), else from the first of `defaultDirs` that has it. A missing file gives the defaults.
Config loadConfig(const std::vector<std::filesystem::path>& defaultDirs);

// The configuration folder of a backend installed in `backendDir` (<libdir>/sane): sane.d in the
// prefix's etc, or /etc/sane.d for a /usr install. Empty when the folder is no such place.
std::filesystem::path installedConfigDir(const std::filesystem::path& backendDir);

} // namespace tovarin::sane

// What the virtual device server serves, and its command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovarin::tvemu {

struct DeviceConfig {
    std::uint8_t target = 0;
    std::string spec; // handed unchanged to the device factory
};

struct BusConfig {
    std::uint8_t bus = 0;
    std::vector<DeviceConfig> devices;
};

struct NodeConfig {
    std::string name; // "Scanner<N>" or "Sbp2scan<N>"
    std::uint8_t bus = 0;
    std::uint8_t target = 0;
};

struct ServerConfig {
    std::filesystem::path deviceDir;  // empty: platform::deviceDir()
    std::vector<BusConfig> buses;
    std::vector<NodeConfig> nodes;
    bool autoNodes = true;            // with no --node: "Scanner0", "Scanner1" ... for each scanner
    std::filesystem::path logFile;    // empty: no command log; "-": standard error
    // A client that has begun a frame and sends nothing more for this long, or that takes nothing
    // of its reply for this long, is dropped.
    std::chrono::milliseconds stallTimeout{10000};
    // Connections served at once; more are accepted and closed at once.
    std::size_t maxConnections = 256;
};

struct CommandLine {
    ServerConfig config;
    std::filesystem::path readyFile;
    bool help = false;
    bool version = false;
    bool listDevices = false;
};

// Highest target id a bus accepts (wide SCSI).
inline constexpr int kMaxTarget = 15;

// Parses the arguments after the program name. On error returns nullopt with a one-line reason.
[[nodiscard]] std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& args, std::string& error);

// Whether `name` is a node name of the still-image namespace: "Scanner" or "Sbp2scan" and a number.
[[nodiscard]] bool isNodeName(std::string_view name);

[[nodiscard]] std::string usage();

} // namespace tovarin::tvemu

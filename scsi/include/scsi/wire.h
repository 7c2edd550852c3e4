// Frames exchanged between the virtual device server and its socket clients.
//
// Every frame is a 4-byte little-endian length of what follows, a kind byte and the kind's fields,
// all little-endian. A client says Hello first; the server answers with the address it serves (a
// node: one device; a bus: every device on it). Execute requests carry an id that the reply echoes,
// so a client that gave up on a request can skip its late reply. A request that never completes on
// the device gets no reply at all.
#pragma once

#include "scsi/endpoint.h"

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovarin::scsi::wire {

inline constexpr std::uint32_t kVersion = 1;
// One transfer of READ(10)/SEND(10) carries at most 24 bits of length.
inline constexpr std::uint32_t kMaxData = 0xFFFFFF;
inline constexpr std::uint32_t kMaxFrame = kMaxData + 256;

// Each virtual bus listens on "ScsiBus<N>" in the device folder, beside the still-image nodes.
[[nodiscard]] std::filesystem::path busSocketPath(const std::filesystem::path& deviceDir, std::uint8_t bus);
// The bus number of a "ScsiBus<N>" file name (N from 0 to 255, no leading zeros), or nullopt.
[[nodiscard]] std::optional<std::uint8_t> busNumberOf(std::string_view fileName);

enum class Kind : std::uint8_t { Hello = 1, HelloReply = 2, Execute = 3, ExecuteReply = 4 };

struct DeviceEntry {
    std::uint8_t target = 0;
    std::uint8_t lun = 0;
    std::uint8_t deviceType = 0x1F; // peripheral device type from INQUIRY byte 0
    bool operator==(const DeviceEntry&) const = default;
};

struct HelloReply {
    std::uint8_t host = 0;          // bus number
    bool isBus = false;             // false: a node bound to devices[0]
    std::vector<DeviceEntry> devices;
    bool operator==(const HelloReply&) const = default;
};

struct ExecuteRequest {
    std::uint32_t id = 0;
    std::uint8_t target = 0;
    std::uint8_t lun = 0;
    Direction direction = Direction::None;
    std::uint32_t timeoutMs = 0;
    std::uint32_t dataLength = 0;          // bytes to move either way
    std::vector<std::uint8_t> cdb;         // 1 to 16 bytes
    std::vector<std::uint8_t> data;        // Out only: dataLength bytes
};

struct ExecuteReply {
    std::uint32_t id = 0;
    Outcome outcome;
    std::vector<std::uint8_t> data;        // In only: outcome.transferred bytes
};

// Encoders return the whole frame, length prefix included.
[[nodiscard]] std::vector<std::uint8_t> encodeHello();
[[nodiscard]] std::vector<std::uint8_t> encode(const HelloReply& reply);
[[nodiscard]] std::vector<std::uint8_t> encode(const ExecuteRequest& request);
[[nodiscard]] std::vector<std::uint8_t> encode(const ExecuteReply& reply);

// Decoders take the frame body (after the length prefix) and reject anything malformed.
[[nodiscard]] std::optional<Kind> kindOf(std::span<const std::uint8_t> body);
[[nodiscard]] bool decodeHello(std::span<const std::uint8_t> body, std::uint32_t& version);
[[nodiscard]] std::optional<HelloReply> decodeHelloReply(std::span<const std::uint8_t> body);
[[nodiscard]] std::optional<ExecuteRequest> decodeExecuteRequest(std::span<const std::uint8_t> body);
[[nodiscard]] std::optional<ExecuteReply> decodeExecuteReply(std::span<const std::uint8_t> body);

enum class IoResult { Ok, Closed, TimedOut, Error };

// Writes a whole frame; never raises SIGPIPE.
[[nodiscard]] IoResult sendFrame(int fd, std::span<const std::uint8_t> frame);
// Reads one frame body. With a timeout, gives up when the whole frame has not arrived in time;
// without one, waits as long as it takes.
[[nodiscard]] IoResult receiveFrame(int fd, std::vector<std::uint8_t>& body,
                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

} // namespace tovarin::scsi::wire

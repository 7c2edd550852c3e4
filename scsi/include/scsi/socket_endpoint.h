// Endpoint that reaches a virtual device through the virtual device server's Unix socket.
#pragma once

#include "platform/unique_fd.h"
#include "scsi/endpoint.h"
#include "scsi/wire.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

namespace tovarin::scsi {

class SocketEndpoint final : public Endpoint {
public:
    // Connects to a node (one device; its address comes from the server) or, with `target`, to that
    // device of a bus socket. Fails when nothing listens, the server does not answer the greeting
    // within `helloTimeout`, or the bus has no device at `target`.
    [[nodiscard]] static std::unique_ptr<SocketEndpoint> connect(
        const std::filesystem::path& socket, std::error_code& ec,
        std::optional<Address> target = std::nullopt,
        std::chrono::milliseconds helloTimeout = std::chrono::milliseconds(5000));

    // The server's greeting for `socket` without keeping a connection: the bus number and its devices.
    [[nodiscard]] static std::optional<wire::HelloReply> query(
        const std::filesystem::path& socket, std::error_code& ec,
        std::chrono::milliseconds helloTimeout = std::chrono::milliseconds(5000));

    // Waits for the reply up to timeout(); a device that never completes the command leaves it
    // waiting, and the result is then Transport::TimedOut. A broken connection gives Transport::Error.
    [[nodiscard]] Outcome execute(std::span<const std::uint8_t> cdb, Direction direction,
                                  std::span<std::uint8_t> data) override;
    [[nodiscard]] Address address() const override { return address_; }
    void setTimeout(std::chrono::milliseconds timeout) override { timeout_ = timeout; }
    [[nodiscard]] std::chrono::milliseconds timeout() const override { return timeout_; }
    // The peripheral device type the server reported for this device.
    [[nodiscard]] std::uint8_t deviceType() const { return deviceType_; }
    // Safe from another thread: ends a waiting execute() with Transport::Error and every later one too.
    void cancel() override;

private:
    SocketEndpoint(platform::UniqueFd fd, Address address, std::uint8_t deviceType)
        : fd_(std::move(fd)), address_(address), deviceType_(deviceType) {}

    platform::UniqueFd fd_;
    Address address_;
    std::uint8_t deviceType_;
    std::chrono::milliseconds timeout_{60000};
    std::uint32_t nextId_ = 1;
    std::atomic<bool> cancelled_{false};
};

} // namespace tovarin::scsi

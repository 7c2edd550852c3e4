// SCSI generic (SG_IO) endpoint for real devices, with the ioctl call injectable for tests.
#pragma once

#include "platform/unique_fd.h"
#include "scsi/endpoint.h"

#include <functional>
#include <memory>
#include <system_error>

namespace tovarin::scsi {

// Stands for ::ioctl(fd, request, arg); returns -1 and sets errno on failure.
using IoctlFunction = std::function<int(int fd, unsigned long request, void* arg)>;

class SgEndpoint final : public Endpoint {
public:
    // Takes an open character device; checks that it speaks SG_IO (version 3 or later) and reads
    // its SCSI address. Null with `ec` set when the node is not a SCSI generic device.
    [[nodiscard]] static std::unique_ptr<SgEndpoint> create(platform::UniqueFd fd, std::error_code& ec,
                                                            IoctlFunction ioctlFn = {});

    [[nodiscard]] Outcome execute(std::span<const std::uint8_t> cdb, Direction direction,
                                  std::span<std::uint8_t> data) override;
    [[nodiscard]] Address address() const override { return address_; }
    void setTimeout(std::chrono::milliseconds timeout) override { timeout_ = timeout; }
    [[nodiscard]] std::chrono::milliseconds timeout() const override { return timeout_; }

private:
    SgEndpoint(platform::UniqueFd fd, IoctlFunction ioctlFn, Address address)
        : fd_(std::move(fd)), ioctl_(std::move(ioctlFn)), address_(address) {}

    platform::UniqueFd fd_;
    IoctlFunction ioctl_;
    Address address_;
    std::chrono::milliseconds timeout_{60000};
};

} // namespace tovarin::scsi

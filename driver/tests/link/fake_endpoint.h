// A scripted SCSI device for the link tests: answers INQUIRY from a record and logs every command.
#pragma once

#include "scsi/endpoint.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovarin::link::testing {

struct LoggedCommand {
    std::vector<std::uint8_t> cdb;
    scsi::Direction direction = scsi::Direction::None;
    std::vector<std::uint8_t> dataOut; // bytes the host sent
    std::size_t dataSize = 0;          // size of the host's buffer
};

// INQUIRY data of a scanner: device type, product name, revision and byte 39.
std::array<std::uint8_t, 96> scannerInquiry(const std::string& product = "TR5200D", std::uint8_t byte39 = 0x05,
                                            std::uint8_t deviceType = 6);

// A failure the device reports once for the next command with the given opcode.
struct Failure {
    scsi::Transport transport = scsi::Transport::Ok;
    std::uint8_t senseKey = 0; // check condition with sense when transport is Ok
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
    bool withSense = true;
};

class FakeEndpoint : public scsi::Endpoint {
public:
    explicit FakeEndpoint(std::array<std::uint8_t, 96> inquiry = scannerInquiry(), scsi::Address address = {})
        : inquiry_(inquiry), address_(address) {}

    scsi::Outcome execute(std::span<const std::uint8_t> cdb, scsi::Direction direction,
                          std::span<std::uint8_t> data) override;
    scsi::Address address() const override { return address_; }
    void setTimeout(std::chrono::milliseconds timeout) override { timeout_ = timeout; }
    std::chrono::milliseconds timeout() const override { return timeout_; }

    void failNext(std::uint8_t opcode, Failure failure) { failures_[opcode].push_back(failure); }
    void failAlways(std::uint8_t opcode, Failure failure) { always_[opcode] = failure; }
    // Bytes an INQUIRY moves (96 normally).
    void setInquiryLength(std::size_t n) { inquiryLength_ = n; }

    std::vector<LoggedCommand> log;
    std::uint8_t readFill = 0xA5; // READ(10) answers with this byte, or with `readData` when set
    std::vector<std::uint8_t> readData;
    std::size_t readOffset = 0;

private:
    std::array<std::uint8_t, 96> inquiry_;
    scsi::Address address_;
    std::chrono::milliseconds timeout_{60000};
    std::map<std::uint8_t, std::vector<Failure>> failures_;
    std::map<std::uint8_t, Failure> always_;
    std::size_t inquiryLength_ = 96;
};

// Hands commands on to a FakeEndpoint the test keeps, so its log outlives the driver's handle.
class ForwardingEndpoint : public scsi::Endpoint {
public:
    explicit ForwardingEndpoint(FakeEndpoint& target) : target_(target) {}
    scsi::Outcome execute(std::span<const std::uint8_t> cdb, scsi::Direction direction,
                          std::span<std::uint8_t> data) override {
        return target_.execute(cdb, direction, data);
    }
    scsi::Address address() const override { return target_.address(); }
    void setTimeout(std::chrono::milliseconds timeout) override { target_.setTimeout(timeout); }
    std::chrono::milliseconds timeout() const override { return target_.timeout(); }

private:
    FakeEndpoint& target_;
};

} // namespace tovarin::link::testing

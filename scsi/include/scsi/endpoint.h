// One SCSI device as the host sees it: execute a command descriptor block and collect the outcome.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tovarin::scsi {

enum class Direction : std::uint8_t { None, In /* device to host */, Out /* host to device */ };

// Transport-level outcome, independent of the target's status byte.
enum class Transport : std::uint8_t {
    Ok,           // the command reached the target; see `status`
    NoDevice,     // nothing answers at this address
    TimedOut,     // the command did not complete within the time-out
    Error         // the host side failed (I/O error, broken connection)
};

inline constexpr std::size_t kMaxSense = 22;

struct Outcome {
    Transport transport = Transport::Ok;
    std::uint8_t status = 0;              // SCSI status byte: 0 good, 2 check condition, 8 busy
    std::size_t transferred = 0;          // bytes actually moved
    std::uint8_t senseLength = 0;         // valid bytes in `sense`
    std::array<std::uint8_t, kMaxSense> sense{};

    [[nodiscard]] bool good() const { return transport == Transport::Ok && status == 0; }
    [[nodiscard]] bool checkCondition() const { return transport == Transport::Ok && status == 2; }
};

struct Address {
    std::uint8_t host = 0;   // host adapter (ASPI HaId, still-image PathId)
    std::uint8_t target = 0; // target id
    std::uint8_t lun = 0;
};

// The contract of every implementation: execute() blocks until the command completed, failed or
// timed out; `data` is read for Out, written for In and ignored for None; never more than
// data.size() bytes are moved. Implementations are not thread-safe; one command at a time.
class Endpoint {
public:
    virtual ~Endpoint() = default;
    [[nodiscard]] virtual Outcome execute(std::span<const std::uint8_t> cdb, Direction direction,
                                          std::span<std::uint8_t> data) = 0;
    [[nodiscard]] virtual Address address() const = 0;
    virtual void setTimeout(std::chrono::milliseconds timeout) = 0;
    [[nodiscard]] virtual std::chrono::milliseconds timeout() const = 0;
    // Safe from another thread: ends a waiting execute() early (Transport::Error). What later
    // commands get is up to the implementation. The default cannot end a wait and does nothing.
    virtual void cancel() {}
};

} // namespace tovarin::scsi

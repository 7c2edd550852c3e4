// The updater's own SCSI channel over the ASPI manager: one command at a time, event or polling completion.
#pragma once

#include "platform/shared_library.h"
#include "platform/unique_fd.h"

#include "wnaspi32.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tovarin::updater {

// AspiOpen's answer when the manager cannot be used: status 0xE4, no adapters.
inline constexpr std::uint32_t kAspiUnusable = 0xE400;
inline constexpr std::uint8_t kDataIn = SRB_DIR_IN;
inline constexpr std::uint8_t kDataOut = SRB_DIR_OUT;
inline constexpr std::uint8_t kSenseLength = 128;

struct AspiEntryPoints {
    GetASPI32SupportInfo_t getSupportInfo = nullptr;
    SendASPI32Command_t sendCommand = nullptr;
};

// What a get-device-type request left in its block.
struct DeviceTypeReply {
    std::uint8_t status = 0;
    std::uint8_t deviceType = 0;
};

class AspiChannel {
public:
    // A channel on libwnaspi32.so from the system folder.
    AspiChannel();
    // A channel on an entry-point pair the caller provides (an in-process manager).
    explicit AspiChannel(const AspiEntryPoints& manager);
    ~AspiChannel();
    AspiChannel(const AspiChannel&) = delete;
    AspiChannel& operator=(const AspiChannel&) = delete;

    // Loads the manager and returns GetASPI32SupportInfo's value (bits 8..15 status, 1 = ready;
    // bits 0..7 adapter count), or kAspiUnusable when it is missing or incomplete.
    std::uint32_t AspiOpen();
    // The manager stays loaded until the channel goes.
    void AspiClose() {}

    // Sends a get-device-type request and reads its block back at once.
    [[nodiscard]] DeviceTypeReply GetDeviceType(std::uint8_t adapter, std::uint8_t target);

    // The address every later command goes to (logical unit 0).
    void select(std::uint8_t adapter, std::uint8_t target);
    [[nodiscard]] std::uint8_t adapter() const { return adapter_; }
    [[nodiscard]] std::uint8_t target() const { return target_; }
    // Creates the manual-reset completion event; commands before this poll for completion.
    bool createCompletionEvent();
    [[nodiscard]] bool hasCompletionEvent() const { return event_.isValid(); }

    // Runs one command; 0 when it completed (status 1), 1 otherwise, also when it did not
    // complete within the time-out. `buffer` is only used during the call: data moves through a
    // block the channel owns, so a request that completes after its time-out cannot write into
    // memory the caller has released.
    [[nodiscard]] int ExecScsi(std::span<const std::uint8_t> cdb, void* buffer, std::uint32_t length,
                               std::uint8_t direction);
    [[nodiscard]] int ScsiInquiry(std::uint8_t* buffer, std::uint8_t allocationLength);
    [[nodiscard]] int ReadData(void* buffer, std::uint32_t length, std::uint8_t dataType);
    [[nodiscard]] int SendData(const void* buffer, std::uint32_t length, std::uint8_t dataType,
                               std::uint8_t qualifier);

    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    void setPollInterval(std::chrono::milliseconds interval) { pollInterval_ = interval; }

    struct Request;

private:
    [[nodiscard]] bool waitForCompletion(const Request& request);

    platform::SharedLibrary library_;
    AspiEntryPoints provided_;
    AspiEntryPoints entry_;
    std::uint8_t adapter_ = 0;
    std::uint8_t target_ = 0;
    platform::UniqueFd event_;
    std::chrono::milliseconds timeout_{120000};
    std::chrono::milliseconds pollInterval_{100};
    // Requests given up after their time-out; the manager may still complete them.
    std::vector<std::unique_ptr<Request>> abandoned_;
};

} // namespace tovarin::updater

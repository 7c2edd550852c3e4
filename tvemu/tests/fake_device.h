// A scripted device for server tests: answers by operation code, counts overlapping commands.
#pragma once

#include "scsi/endpoint.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovarin::tvemu::testing {

// Operation codes the fake answers in a fixed way.
inline constexpr std::uint8_t kOpCheckCondition = 0xC1; // check condition, sense key 2, 0x04/0x01
inline constexpr std::uint8_t kOpNeverComplete = 0xC2;  // never completes
inline constexpr std::uint8_t kOpHostError = 0xC3;      // transport error
inline constexpr std::uint8_t kOpShortRead = 0xC4;      // moves half of what was asked
inline constexpr std::uint8_t kOpSlow = 0xC5;           // takes 50 ms, good
inline constexpr std::uint8_t kOpNoDevice = 0xC6;       // nothing answers

// Counters shared by every fake a factory made, to see what the server did to them.
struct FakeStats {
    std::atomic<int> created{0};
    std::atomic<int> executing{0};
    std::atomic<int> maxExecuting{0};
    std::atomic<int> commands{0};
};

// Specs: "scanner" (device type 6), "disk" (type 0), "broken" (the factory fails).
// INQUIRY answers the type and "TOVARIN FAKE"; SEND(10) stores the data; READ(10) gives it back.
[[nodiscard]] std::unique_ptr<scsi::Endpoint> makeFakeDevice(std::string_view spec, std::string& error,
                                                             const std::shared_ptr<FakeStats>& stats);

} // namespace tovarin::tvemu::testing

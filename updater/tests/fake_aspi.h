// An in-process ASPI manager for tests: a scripted bus with one scanner model, fault injection and
// three completion modes.
#pragma once

#include "updater/aspi_channel.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tovarin::updater::testing {

enum class Completion { Sync, Async, Never };

struct RecordedCommand {
    std::vector<std::uint8_t> cdb;
    std::uint8_t flags = 0;
    std::uint8_t adapter = 0;
    std::uint8_t target = 0;
    std::uint8_t senseLength = 0;
    std::uint32_t length = 0;
    bool eventGiven = false;
};

class FakeAspi {
public:
    static FakeAspi& instance();
    static AspiEntryPoints entryPoints();

    // Back to one adapter with nothing on it; joins pending completions.
    void reset();
    // Waits for the completions still running on the manager's threads.
    void settle();
    // Puts a device of `type` at (adapter, target) answering INQUIRY with vendor/product/revision.
    void addDevice(std::uint8_t adapter, std::uint8_t target, std::uint8_t type = 6);
    void setIdentity(std::string_view product, std::string_view revision);

    std::uint32_t supportInfo = 0x0101;
    Completion completion = Completion::Sync;
    int failingInquiries = 0; // the first n INQUIRYs fail
    int hangingInquiries = 0; // the first n INQUIRYs are never completed
    int failingSend = 0;      // the n-th SEND fails (1-based), 0 for none
    bool failFlashInfo = false;
    int hangingSend = 0;           // the n-th SEND is never completed (1-based), 0 for none
    long corruptReadBackAt = -1;   // the flash read back differs from what was written at this byte

    std::vector<RecordedCommand> commands;
    std::vector<std::pair<int, int>> deviceTypeQueries;
    std::vector<std::uint8_t> flash; // bytes of the accepted SENDs, in order

    std::uint32_t getSupportInfo();
    std::uint32_t send(void* srb);

private:
    std::uint8_t execute(SRB_ExecSCSICmd& srb);
    std::map<std::pair<int, int>, std::uint8_t> devices_;
    std::array<std::uint8_t, 96> inquiry_{};
    std::vector<std::thread> pending_;
    int sends_ = 0;
    int submittedSends_ = 0;
    std::size_t readCursor_ = 0;
    int inquiries_ = 0;
    int submittedInquiries_ = 0;
    std::mutex mutex_;
};

} // namespace tovarin::updater::testing

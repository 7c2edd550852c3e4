// An in-process ASPI manager for the link tests: routes requests to scripted devices and records them.
#pragma once

#include "fake_endpoint.h"
#include "wnaspi32.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tovarin::link::testing {

// What the manager saw of one request at submission.
struct SubmittedRequest {
    SRB_ExecSCSICmd* block = nullptr;
    BYTE flags = 0;
    BYTE haId = 0;
    BYTE target = 0;
    DWORD bufLen = 0;
    BYTE senseLen = 0;
    BYTE cdbLen = 0;
    void* postProc = nullptr;
    std::vector<std::uint8_t> cdb;
};

class FakeAspi {
public:
    enum class Completion { Immediate, Later, Never };

    FakeAspi();
    ~FakeAspi();
    FakeAspi(const FakeAspi&) = delete;
    FakeAspi& operator=(const FakeAspi&) = delete;

    // Installs this manager's entry points into the driver (runs the support-information check).
    int install();

    static DWORD getSupportInfo();
    static DWORD sendCommand(LPSRB srb);

    // Completes the requests held back by Completion::Never (as a late manager would).
    void completeHeld();

    DWORD supportInfo = 0x0101; // completed, one adapter
    Completion completion = Completion::Immediate;
    std::chrono::milliseconds delay{50}; // for Completion::Later
    // Devices by (adapter, target id).
    std::map<std::pair<int, int>, FakeEndpoint*> devices;
    // When set, decides the completion fields (status, adapter and target status, sense) itself.
    std::function<void(SRB_ExecSCSICmd&)> verdict;

    std::vector<SubmittedRequest> submitted;

private:
    void complete(SRB_ExecSCSICmd* srb);
    void execute(SRB_ExecSCSICmd* srb);

    std::mutex mutex_;
    std::vector<SRB_ExecSCSICmd*> held_;
    std::vector<std::thread> workers_;
};

} // namespace tovarin::link::testing

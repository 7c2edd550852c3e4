// A feeder batch belongs to one program: from its SetScanParameter through its StartScan, and
// between the pages of a batch for a short grace time, other programs' scan requests wait.
#pragma once

#include "link/lock.h"

#include <chrono>

namespace tovarin::link {

// How long a program keeps the scanner after setting its window (until its StartScan) and after a
// page that left paper in the feeder (until its next window).
inline constexpr std::chrono::milliseconds kBatchGrace{5000};

// Opens the claim record; false when it cannot be had (the caller refuses the load).
bool OpenBatchClaim();
void CloseBatchClaim();

// Takes the access lock like SeizeSYSControl, but only once no other live program's batch claim
// stands; the wait for both together is bounded by the lock wait (5000 ms, then 162). On success
// the claim is this process's until the grace time ends.
int SeizeForScan(const char* operation);

// With the lock held: the claim stays this process's with no end while a page is scanned
// (StartScan succeeded), for the grace time after a page that left paper, or is given up.
void HoldBatchClaim();
void GraceBatchClaim();
void DropBatchClaim();

// The shared driver-use mark of an initialised driver, which keeps the updater away; false when
// the updater holds the scanner.
bool MarkDriverInUse();
void UnmarkDriverInUse();

// Holds the lock for a scope as SysControl does, taken by SeizeForScan.
class ScanControl {
public:
    explicit ScanControl(const char* operation) : operation_(operation), held_(SeizeForScan(operation) == 1) {}
    ~ScanControl() {
        if (held_) ReleaseSYSControl(operation_);
    }
    ScanControl(const ScanControl&) = delete;
    ScanControl& operator=(const ScanControl&) = delete;
    [[nodiscard]] bool held() const { return held_; }

private:
    const char* operation_;
    bool held_;
};

} // namespace tovarin::link

// The cross-process access lock that keeps processes from interleaving their scanner commands.
#pragma once

#include <chrono>

namespace tovarin::link {

inline constexpr std::chrono::milliseconds kLockWait{5000};

// Process attach: counts this process in the shared attach counter, then creates (first process) or
// opens (later processes) the named objects "TV_SCANNER", "ACCESS_EVENT" and "SCAN_FLAG". Returns
// false with gErrorCode 250 and attachFailed set when an object cannot be had.
bool AttachProcess();
// Process detach: uncounts the process, closes the device and the object handles, unloads the
// ASPI manager when no process is left and frees the work buffers.
void DetachProcess();

// Takes the access mutex for up to 5000 ms. Returns 1 when the calling thread owns it. A mutex left
// by a dead owner counts as taken (and is traced so). Otherwise 0 with gErrorCode 162; with no
// mutex at all 0 without an error code. `operation` only labels the trace.
int SeizeSYSControl(const char* operation);
// Gives one level of ownership back. Returns 0 (traced) when there is no mutex or this thread does
// not own it.
int ReleaseSYSControl(const char* operation);

// Scan flag around a scan: waits up to 5000 ms / releases, results ignored (only the process that
// created the objects has the flag).
void TakeScanFlag();
void ReleaseScanFlag();

// Holds the lock for a scope: seize on construction, release on destruction when it was taken.
class SysControl {
public:
    explicit SysControl(const char* operation) : operation_(operation), held_(SeizeSYSControl(operation) == 1) {}
    ~SysControl() {
        if (held_) ReleaseSYSControl(operation_);
    }
    SysControl(const SysControl&) = delete;
    SysControl& operator=(const SysControl&) = delete;
    [[nodiscard]] bool held() const { return held_; }

private:
    const char* operation_;
    bool held_;
};

} // namespace tovarin::link

// Stopping a running scan from another thread: StopScan there ends the device wait of the scan's
// thread instead of waiting for the command's time-out.
#pragma once

#include "scsi/endpoint.h"

namespace tovarin::link {

// The calling thread runs the scan now (StartScan) / no thread does (the StopScan that ends it);
// ending the scan also forgets a stop request.
void BeginScanThread();
void EndScanThread();
// True when a scan runs on a thread other than the caller's.
[[nodiscard]] bool OtherThreadsScan();

// Asks the running scan to stop: a still-image command in flight is cancelled, the ASPI wait wakes
// up, and every command fails at once with gErrorCode 188 (without reaching the device) until the
// scan's thread has ended the scan. Safe from any thread.
void RequestStop();
[[nodiscard]] bool StopRequested();
// An eventfd that is readable while a stop is requested, for waits that poll.
[[nodiscard]] int StopWakeFd();

// Registers the still-image endpoint a command is waiting on, for the time of the command.
class WaitingOn {
public:
    explicit WaitingOn(scsi::Endpoint& endpoint);
    ~WaitingOn();
    WaitingOn(const WaitingOn&) = delete;
    WaitingOn& operator=(const WaitingOn&) = delete;
};

// Back to no scan and no request (tests that restart the driver state).
void ResetStopForTests();

} // namespace tovarin::link

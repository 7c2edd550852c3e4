// Stopping a running scan from another thread.
#include "link/stop.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

#include <sys/eventfd.h>
#include <unistd.h>

namespace tovarin::link {
namespace {

struct StopState {
    std::mutex lock;
    std::thread::id scanThread;
    scsi::Endpoint* waitingOn = nullptr;
    std::atomic<bool> requested{false};
    int wakeFd = -1;
};

StopState& state() {
    // Never destroyed: another thread may still ask for a stop while the process ends. Built in
    // static storage rather than on the heap, so a front end that unloads the library leaks nothing.
    alignas(StopState) static unsigned char storage[sizeof(StopState)];
    static StopState* s = new (storage) StopState;
    return *s;
}

int wakeFdLocked(StopState& s) {
    if (s.wakeFd < 0) s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return s.wakeFd;
}

void clearLocked(StopState& s) {
    s.requested = false;
    if (s.wakeFd >= 0) {
        eventfd_t value = 0;
        while (eventfd_read(s.wakeFd, &value) == 0) {
        }
    }
}

} // namespace

void BeginScanThread() {
    StopState& s = state();
    std::lock_guard lock(s.lock);
    s.scanThread = std::this_thread::get_id();
    clearLocked(s);
}

void EndScanThread() {
    StopState& s = state();
    std::lock_guard lock(s.lock);
    s.scanThread = {};
    clearLocked(s);
}

bool OtherThreadsScan() {
    StopState& s = state();
    std::lock_guard lock(s.lock);
    return s.scanThread != std::thread::id{} && s.scanThread != std::this_thread::get_id();
}

void RequestStop() {
    StopState& s = state();
    std::lock_guard lock(s.lock);
    s.requested = true;
    const int fd = wakeFdLocked(s);
    if (fd >= 0) (void)eventfd_write(fd, 1);
    if (s.waitingOn != nullptr) s.waitingOn->cancel();
}

bool StopRequested() { return state().requested.load(); }

int StopWakeFd() {
    StopState& s = state();
    std::lock_guard lock(s.lock);
    return wakeFdLocked(s);
}

WaitingOn::WaitingOn(scsi::Endpoint& endpoint) {
    StopState& s = state();
    std::lock_guard lock(s.lock);
    s.waitingOn = &endpoint;
    // A stop asked for just before the command went out ends it as well.
    if (s.requested) endpoint.cancel();
}

WaitingOn::~WaitingOn() {
    StopState& s = state();
    std::lock_guard lock(s.lock);
    s.waitingOn = nullptr;
}

void ResetStopForTests() {
    StopState& s = state();
    std::lock_guard lock(s.lock);
    s.scanThread = {};
    s.waitingOn = nullptr;
    clearLocked(s);
}

} // namespace tovarin::link

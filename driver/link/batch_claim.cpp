// The batch claim: a shared record naming the process whose feeder batch the scanner serves.
#include "link/batch_claim.h"

#include "link/lock.h"
#include "link/state.h"
#include "link/trace.h"

#include "platform/named_objects.h"
#include "platform/scanner_object_names.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <thread>
#include <unistd.h>

namespace tovarin::link {
namespace {

using platform::kBatchOwnerWord;
using platform::kBatchUntilWord;

std::int64_t nowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

bool alive(std::int64_t pid) {
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

// True when another live process's claim stands now.
bool claimedByOther() {
    if (!g.gBatchClaim) return false;
    const std::int64_t owner = g.gBatchClaim->load(kBatchOwnerWord);
    if (owner == 0 || owner == ::getpid()) return false;
    const std::int64_t until = g.gBatchClaim->load(kBatchUntilWord);
    if (until != 0 && nowMs() >= until) return false;
    return alive(owner);
}

void claim(std::int64_t until) {
    if (!g.gBatchClaim) return;
    g.gBatchClaim->store(kBatchUntilWord, until);
    g.gBatchClaim->store(kBatchOwnerWord, ::getpid());
}

} // namespace

bool OpenBatchClaim() {
    g.gBatchClaim = platform::SharedRecord::open(platform::scopedObjectName(platform::kBatchClaimName));
    return g.gBatchClaim != nullptr;
}

void CloseBatchClaim() {
    DropBatchClaim();
    g.gBatchClaim.reset();
    g.driverInUse.reset();
}

int SeizeForScan(const char* operation) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    bool told = false;
    for (;;) {
        if (SeizeSYSControl(operation) == 0) return 0;
        if (!claimedByOther()) {
            claim(nowMs() + kBatchGrace.count());
            return 1;
        }
        ReleaseSYSControl(operation);
        if (!told) {
            DebugLog("Waiting for another program's batch to end");
            told = true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            g.gErrorCode = kErrLock;
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void HoldBatchClaim() {
    claim(0);
}

void GraceBatchClaim() {
    // A StopScan without a scan of its own must not take over another program's batch.
    if (claimedByOther()) return;
    claim(nowMs() + kBatchGrace.count());
}

void DropBatchClaim() {
    if (g.gBatchClaim && g.gBatchClaim->load(kBatchOwnerWord) == ::getpid()) {
        g.gBatchClaim->store(kBatchOwnerWord, 0);
        g.gBatchClaim->store(kBatchUntilWord, 0);
    }
}

bool MarkDriverInUse() {
    if (g.driverInUse) return true;
    platform::UseMark::Outcome outcome{};
    g.driverInUse = platform::UseMark::take(platform::scopedObjectName(platform::kDriverUseName),
                                            platform::UseMark::Mode::Shared, &outcome);
    // Only the updater's hold refuses the driver; a mark that cannot be made at all does not.
    return outcome != platform::UseMark::Outcome::HeldByOthers;
}

void UnmarkDriverInUse() {
    g.driverInUse.reset();
}

} // namespace tovarin::link

// Cross-process access lock on the named mutex "TV_SCANNER", with the shared attach counter.
#include "link/lock.h"

#include "link/batch_claim.h"

#include "link/state.h"
#include "link/trace.h"
#include "link/transport.h"

#include "platform/message_sink.h"
#include "platform/named_objects.h"
#include "platform/scanner_object_names.h"

#include <cstdlib>
#include <string>

namespace tovarin::link {
namespace {

using platform::kAccessEventName;
using platform::kAccessMutexName;
using platform::kAttachCounterName;
using platform::kScanFlagName;
using platform::scopedObjectName;

// Joins this process to the named objects shared with other processes and guards access with them.
// AttachProcess counts the process in and fills the handles in g, and DetachProcess counts it out
// and drops them. Between the two, SeizeSYSControl and ReleaseSYSControl bracket work that needs
// ghMutex, while TakeScanFlag and ReleaseScanFlag do the same for ghScanFlag. Without a successful
// attach there may be no ghMutex, and then seize and release both return 0.
std::string objectName(const char* name) {
    return scopedObjectName(name);
}

// A null operation becomes an empty prefix, but outcome has no such guard and must be a real
// string.
void trace(const char* operation, const char* outcome) {
    const std::string text = std::string(operation != nullptr ? operation : "") + " : " + outcome;
    DebugLog(text.c_str());
}

// Records the failure in g and returns false, so that AttachProcess can leave with a single
// statement at each step.
bool refuse() {
    g.gErrorCode = kErrObjects;
    g.attachFailed = true;
    return false;
}

} // namespace

bool AttachProcess() {
    g.attachFailed = false;
    // What the platform layer notes (a named object another user owns, say) belongs in the trace.
    platform::setTraceSink([](std::string_view text) { DebugLog(std::string(text).c_str()); });
    g.gAttachCount = platform::SharedCounter::open(objectName(kAttachCounterName));
    if (!g.gAttachCount) return refuse();
    // The process that brings the count to 1 creates the objects. One that gets 2 or more only
    // opens them, and is refused if the mutex or the event is not there.
    if (g.gAttachCount->increment() == 1) {
        g.ghMutex = platform::NamedMutex::create(objectName(kAccessMutexName));
        g.ghAccessEvent = platform::NamedEvent::create(objectName(kAccessEventName), false, true);
        g.ghScanFlag = platform::NamedMutex::create(objectName(kScanFlagName));
        if (!g.ghMutex || !g.ghAccessEvent || !g.ghScanFlag) return refuse();
    } else {
        g.ghMutex = platform::NamedMutex::open(objectName(kAccessMutexName));
        g.ghAccessEvent = platform::NamedEvent::open(objectName(kAccessEventName));
        if (!g.ghMutex || !g.ghAccessEvent) return refuse();
    }
    if (!OpenBatchClaim()) return refuse();
    return true;
}

void DetachProcess() {
    // The count must go down before gAttachCount is reset below, since an empty handle would skip
    // the decrement.
    if (g.gAttachCount) g.gAttachCount->decrement();
    CloseBatchClaim();
    g.ghScanner.reset();
    g.ghScanFlag.reset();
    g.ghAccessEvent.reset();
    g.ghMutex.reset();
    g.gAttachCount.reset();
    // The manager is this process's own mapping, whatever other processes still hold.
    UnloadAspiManager();
    g.buffers = WorkBuffers{};
}

int SeizeSYSControl(const char* operation) {
    if (!g.ghMutex) {
        DebugLog("ghMutex = NULL");
        return 0;
    }
    // Waits at most kLockWait. Signalled and abandoned both mean ownership and return 1; timeout
    // and error fall out of the switch to set kErrLock.
    switch (g.ghMutex->wait(kLockWait)) {
    case platform::WaitResult::Signalled:
        trace(operation, "<< SeizeSYSControl success >>");
        return 1;
    case platform::WaitResult::Abandoned:
        // The previous owner died holding the lock; this thread owns it now and uses it.
        trace(operation, "Waiting for event is abandoned!!");
        trace(operation, "<< SeizeSYSControl success >>");
        return 1;
    case platform::WaitResult::TimedOut:
        trace(operation, "Waiting for event is timeout!!");
        break;
    case platform::WaitResult::Error:
        trace(operation, "Waiting for event returned error!!");
        break;
    }
    g.gErrorCode = kErrLock;
    return 0;
}

int ReleaseSYSControl(const char* operation) {
    if (!g.ghMutex) {
        trace(operation, "\"ghMutex = NULL\" while ReleaseSYSControl!!");
        return 0;
    }
    if (g.ghMutex->release()) {
        trace(operation, "<< ReleaseSYSControl Success>>");
        return 1;
    }
    // 288: the calling thread does not own the mutex.
    const std::string text = std::string(operation != nullptr ? operation : "") +
                             " : ReleaseSYSControl Error!! GetLastError returns";
    // The final 1 makes DebugLog print the value, so the line ends in 288.
    DebugLog(text.c_str(), 288, 1);
    return 0;
}

void TakeScanFlag() {
    // The wait result is dropped, so the caller carries on even if the flag was not obtained in
    // time.
    if (g.ghScanFlag) (void)g.ghScanFlag->wait(kLockWait);
}

void ReleaseScanFlag() {
    if (g.ghScanFlag) g.ghScanFlag->release();
}

} // namespace tovarin::link

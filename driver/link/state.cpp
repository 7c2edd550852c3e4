// The one driver state of the process and its teardown.
#include "link/state.h"

#include "link/lock.h"
#include "link/stop.h"
#include "link/transport.h"
#include "platform/named_objects.h"
#include "platform/shared_library.h"

#include <unistd.h>

namespace tovarin::link {

// Holds the state that the driver code shares, and puts it back to its starting values for tests.
// Priority 101 has g constructed before globals of ordinary priority and destroyed after them, so
// their constructors and destructors can still use it.
DriverState g __attribute__((init_priority(101)));

AspiRequest::~AspiRequest() {
    // A negative value means that no descriptor was opened.
    if (eventFd >= 0) ::close(eventFd);
}

DriverState::DriverState() = default;
DriverState::~DriverState() = default;

void resetStateForTests() {
    UnloadAspiManager();
    g.ghScanner.reset();
    g.gAspiSrb.reset();
    g.ghScanFlag.reset();
    g.ghAccessEvent.reset();
    g.ghMutex.reset();
    g.gAttachCount.reset();
    g.attachFailed = false;
    g.buffers = WorkBuffers{};
    g.gPlatform = 1;
    g.gTransport = TransportKind::None;
    g.gAdapterCount = 0;
    g.forgetAddress();
    g.gInquiryData.fill(0);
    g.ScannerModel = 0;
    g.FirmwareRevision = 0;
    g.gScannerReady = 0;
    g.gADFConnect = 0;
    g.gErrorCode = 0;
    g.SenseKey = g.SenseCode = g.SenseState = 0;
    g.gSenseBuffer.fill(0);
    g.gAbilityFlags1 = g.gAbilityFlags2 = g.gAbilityFlags3 = g.gAbilityFlags4 = g.gDriverFlags = 0;
    g.gBaseResolution = 0;
    g.gHalftoneCount = 0;
    g.gSpeedMode = 0;
    g.gWindowData.fill(0);
    g.gLinesToRead = g.gBlockLeft = 0;
    g.gCarridgeSteps = 0;
    g.spoolReadPosition = 0;
    // The stop request and scan thread live outside g, so they need their own reset.
    ResetStopForTests();
}

} // namespace tovarin::link

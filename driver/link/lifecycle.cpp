// The driver's lifecycle exports: initialise, terminate, find and accept the scanner, record defaults.
#include "scanlink32.h"

#include "link/batch_claim.h"
#include "link/commands.h"
#include "link/export_guard.h"
#include "link/lock.h"
#include "link/model.h"
#include "link/state.h"
#include "link/trace.h"
#include "link/transport.h"

#include "platform/message_sink.h"
#include "platform/os_version.h"

#include <cstring>
#include <unistd.h>
#include <new>
#include <string_view>

namespace tovarin::link {
namespace {

// The nothrow form yields null where plain new would throw, so the caller can roll back and report
// 127 itself; the trailing () zero-fills the block.
std::unique_ptr<std::uint8_t[]> allocate(std::size_t size) {
    return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size]());
}

// Allocates the work buffers not yet allocated; on any failure frees them all.
bool allocateWorkBuffers() {
    WorkBuffers& b = g.buffers;
    // Each slot is a reference into g.buffers, so the loop below fills the members in place.
    const struct {
        std::unique_ptr<std::uint8_t[]>& slot;
        std::size_t size;
    } plan[] = {
        {b.io, WorkBuffers::kIoSize},          {b.second, WorkBuffers::kSecondSize},
        {b.scratch, kScratchLength},           {b.scaledOutput, WorkBuffers::kLargeSize},
        {b.large2, WorkBuffers::kLargeSize},   {b.table, WorkBuffers::kTableSize},
        {b.small1, WorkBuffers::kSmallSize},   {b.line, WorkBuffers::kLineSize},
        {b.tiny, WorkBuffers::kTinySize},      {b.small2, WorkBuffers::kSmallSize},
    };
    for (const auto& step : plan) {
        // Buffers from an earlier InitializeDriver are kept, with their contents.
        if (step.slot) continue;
        step.slot = allocate(step.size);
        if (!step.slot) {
            // Assigning an empty set also frees the buffers that were obtained. Leaving them would
            // make allocated(), which looks at io alone, report a complete set.
            b = WorkBuffers{};
            return false;
        }
    }
    return true;
}

// A device of this maker's command set: a scanner whose INQUIRY byte 39 has bits 0 and 2 set.
bool acceptable() {
    const std::uint8_t b39 = g.gInquiryData[39];
    // Byte 0 is compared whole, so a set bit in its upper part rejects the device too. For byte
    // 39, 0x07 passes (0x07 & 5 is 5) while 0x04 fails.
    return g.gInquiryData[0] == 6 && (b39 & 5) == 5;
}

// A view of INQUIRY bytes 16-31, not a copy and not NUL-terminated; the next INQUIRY changes what
// it shows.
std::string_view productName() {
    return {reinterpret_cast<const char*>(g.gInquiryData.data()) + 16, 16};
}

// Prepares state and buffers, then picks the transport under the lock: a still-image device if
// discovery opens one, otherwise ASPI. On the ASPI path a return of 1 means the manager is loaded,
// not that a scanner was found; InitializeScanner looks for that.
int initializeDriver() {
    DebugLog("This is Single Thread SCSI Commend Version 12022207");
    if (g.attachFailed) {
        // The named objects could not be had when the library was loaded: the driver stays unusable.
        g.gErrorCode = kErrObjects;
        return 0;
    }
    const platform::OsVersion os = platform::currentOsVersion();
    g.gPlatform = os.isNtFamily() ? 2 : 1;

    g.gCarridgeSteps = 0;
    // Without a new ChooseSCSIScannerByID call, the next InitializeScanner therefore searches
    // instead of checking an old address.
    g.forgetAddress();
    g.gADFConnect = 1;
    g.gErrorCode = 0;
    g.gSenseBuffer.fill(0);

    if (!allocateWorkBuffers()) {
        g.gErrorCode = kErrNoMemory;
        return 0;
    }
    // Held until the function returns, so discovery and manager loading run under the lock.
    SysControl lock("InitializeDriver");
    if (!lock.held()) return 0;
    // The updater writing the scanner's flash holds it alone.
    if (!MarkDriverInUse()) {
        DebugLog("InitializeDriver : the scanner is being updated");
        g.gErrorCode = kErrLock;
        return 0;
    }

    // Version 4.10 is Windows 98, which skips still-image discovery and goes straight to ASPI.
    const bool windows98 = os.major == 4 && os.minor == 10;
    if (!windows98 && DiscoverStillImageDevice()) {
        g.gTransport = TransportKind::ScsiScan;
        return 1;
    }
    g.gTransport = TransportKind::Aspi;
    // A manager loaded by an earlier call is reused, not loaded again.
    if (g.aspi.loaded()) {
        g.gErrorCode = kErrNoScanner;
        return 1;
    }
    return LoadAspiManager();
}

// Gives up the address, the batch claim and the in-use mark. The device, the manager and the work
// buffers stay for a later InitializeDriver; DetachProcess releases them.
int terminateDriver() {
    SysControl lock("TerminateDriver");
    if (!lock.held()) return 0;
    if (g.gAspiSrb && g.gAspiSrb->eventFd >= 0) {
        AspiRequest& r = *g.gAspiSrb;
        // Only a completed request's event is ours to close; a pending one went to the abandoned list.
        ::close(r.eventFd);
        // Marks the descriptor as closed, so a second TerminateDriver does not close a number that
        // may since have been reused.
        r.eventFd = -1;
    }
    g.forgetAddress();
    DropBatchClaim();
    UnmarkDriverInUse();
    return 1;
}

int searchStillImage() {
    if (scsiscan::Inquiry() == 0) {
        g.forgetAddress();
        g.gErrorCode = kErrNoScanner;
        return 0;
    }
    g.ScannerModel = IdentifyModel(productName());
    if (scsiscan::TestUnitReady() == 0) {
        // A failed still-image command leaves its sense in gSenseBuffer; it has to be moved to the
        // triple here for the caller to see the reason.
        SaveSenseTriple();
        return 0;
    }
    // The address query replaces only the low byte. Starting from -1, target 3 would become
    // 0xFFFFFF03, still negative and so not a chosen address; starting from 0 it becomes 3.
    g.gTargetIndex = 0;
    QueryScsiScanAddress();
    if (acceptable()) return 1;
    g.forgetAddress();
    g.gErrorCode = kErrNoScanner;
    return 0;
}

// Tries adapters and targets in ascending order and stops at the first device that answers
// INQUIRY, is ready and is acceptable.
int searchAspi() {
    for (std::uint16_t adapter = 0; adapter < g.gAdapterCount; ++adapter) {
        // Index 7 is left out because the target table maps it to id 0, which index 0 already
        // covers.
        for (std::int32_t target = 0; target <= 6; ++target) {
            const auto ha = static_cast<std::uint8_t>(adapter);
            if (aspi::Inquiry(ha, target) == 0) continue;
            g.ScannerModel = IdentifyModel(productName());
            if (aspi::TestUnitReady(ha, target) == 0) {
                // A device that is not ready is passed over and does not end the search.
                g.gErrorCode = 0;
                continue;
            }
            if (acceptable()) {
                g.gHaId = ha;
                g.gTargetIndex = target;
                return 1;
            }
        }
    }
    g.gErrorCode = kErrNoScanner;
    return 0;
}

// Verifies a chosen address with one INQUIRY, or searches when none is chosen.
int initializeScanner() {
    SysControl lock("InitializeScanner");
    if (!lock.held()) return 0;
    // Has to come before the first ASPI command below, which relies on the templates' fixed bytes.
    PrepareCommandTemplates();
    int result = 0;
    if (g.addressChosen()) {
        const int answered = g.gTransport == TransportKind::ScsiScan ? scsiscan::Inquiry()
                             : g.gTransport == TransportKind::Aspi   ? aspi::Inquiry(g.gHaId, g.gTargetIndex)
                                                                     : Inquiry();
        if (answered == 1 && acceptable()) {
            result = 1;
        } else {
            // Dropping the address makes the next call search instead of asking the same address
            // again.
            g.forgetAddress();
            g.gErrorCode = kErrNoScanner;
        }
    } else {
        g.gTargetIndex = kNoTarget;
        result = g.gTransport == TransportKind::ScsiScan ? searchStillImage() : searchAspi();
    }
    if (result == 1) g.gScannerReady = 1;
    return result;
}

// Only records the address; no command is sent and no lock is taken. InitializeScanner later
// checks that a scanner answers there. An explicit address needs ASPI, so a still-image choice is
// switched over first.
int chooseScannerById(int adapter, int target) {
    if (g.gTransport == TransportKind::ScsiScan) {
        g.gTransport = TransportKind::Aspi;
        if (!g.aspi.loaded() && LoadAspiManager() == 0) return 0;
    }
    g.gHaId = static_cast<std::uint8_t>(adapter & 0xFF);
    // The low byte is read as signed: 255 becomes -1, which equals kNoTarget, so InitializeScanner
    // searches instead.
    g.gTargetIndex = static_cast<std::int8_t>(target & 0xFF);
    return 1;
}

int resetScanner(AP* record) {
    g.gErrorCode = 0;
    // The error code is already cleared, so a null record returns 0 with gErrorCode 0.
    if (record == nullptr) return 0;
    record->Left = 0;
    record->Top = 0;
    record->Width = 2550;
    record->Length = 3300;
    record->PixelNum = 2550;
    record->LineNum = 3300;
    record->ScanMode = 0;
    record->ScanMethod = 0;
    record->BitsPerPixel = 1;
    record->ScanSpeed = 1;
    record->Contrast = 0;
    record->Brightness = 0;
    record->HTPatternNo = 1;
    record->Highlight = 255;
    record->Shadow = 0;
    record->ColorFilter = 0;
    record->Invert = 0;
    record->Reserved23 = 0;
    record->ExtScanParam = 0;
    return 1;
}

} // namespace
} // namespace tovarin::link

using namespace tovarin::link;

extern "C" {

// An exception in the body releases the lock while unwinding, and the caller gets 0 with
// gErrorCode 127 or 129.
int InitializeDriver(void) { return guardedExport([] { return initializeDriver(); }); }

int TerminateDriver(void) { return guardedExport([] { return terminateDriver(); }); }

int InitializeScanner(void) { return guardedExport([] { return initializeScanner(); }); }

int ChooseSCSIScannerByID(int adapter, int target) {
    return guardedExport([=] { return chooseScannerById(adapter, target); });
}

int ResetScanner(AP* record) { return guardedExport([=] { return resetScanner(record); }); }

// Shows an error box and returns 0, leaving the transport and any chosen address unchanged.
int ChooseScanner(int /*ignored*/) {
    return guardedExport([] {
        tovarin::platform::showMessage("System Error", "Unable to display dialog", tovarin::platform::MessageKind::Error);
        return 0;
    });
}

} // extern "C"

// StopScan: marks the rear side pending after a duplex front page, otherwise ends the scan and
// gives back the scan flag and the access lock that StartScan kept.
#include "scanlink32.h"
#include "engine_state.h"
#include "read_pipeline.h"

#include "../services/background_raster.h"

#include "link/commands.h"
#include "link/batch_claim.h"
#include "link/export_guard.h"
#include "link/lock.h"
#include "link/spool.h"
#include "link/state.h"
#include "link/stop.h"
#include "link/trace.h"

#include <vector>

namespace tovarin::engine {

using link::g;

namespace {

constexpr std::uint32_t bit(unsigned n) { return 1u << n; }

int stopScan()
{
    // Also after a front side that failed: the front end turns to the rear side next, and ending
    // the sheet here would let its rear calls feed the next sheet. The rear reads then fail at
    // once with the error that ended the front, and the rear side's stop ends the sheet.
    if (ge.gDuplex == 1 && ge.gRearPagePending == 0) {
        ge.gRearPagePending = 1;
        if ((g.gInquiryData[94] & 0x10) == 0)
            ge.read.gFrontEffectiveLines = 0;
        link::DebugLog("StopScan do nothing and return.");
        return 1;
    }

    if ((g.gAbilityFlags1 & bit(25)) == 0)
        ge.gDuplex = 0;
    ge.gRearPagePending = 0;
    ge.read.gFrontEffectiveLines = 0;
    ge.read.gRearEffectiveLines = 0;
    services::FreeBackgroundRaster();
    // The rear store belongs to this scan whether or not the rear side was read to its end.
    CloseRearStore();
    std::vector<std::uint8_t>().swap(ge.packLine);
    ge.packLineFill = 0;
    std::vector<std::uint8_t>().swap(ge.gRearPageBuffer);
    ge.rearPageCursor = 0;
    ResetReadPipeline();
    g.gBlockLeft = 0;
    g.gLinesToRead = 0;

    if (g.ScannerModel == 9) {
        const ScaleSettingsRecord& s = ge.ScaleSettings;
        const std::uint8_t mode = ge.gAP.ScanMode();
        if ((s.targetXResolution < 300 || s.targetYResolution < 300) && (mode == 3 || mode == 4))
            ge.ScaleSettings.active = 1;
        if (g.FirmwareRevision >= 511)
            link::DeleteTempFile(kWidePageFile);
    }

    int result = 0;
    {
        // Held already when a scan runs (the lock counts per thread); taken here when StopScan is
        // called without one, so that the release never interleaves with another process's scan.
        link::SysControl lock("StopScan");
        if (lock.held()) {
            if (link::ReleaseUnit() == 0) {
                RecordCommandFailure();
            } else {
                std::uint8_t status = 0;
                if (link::ReadStatusByte(&status) == 1) {
                    link::DebugLog("ADF Status", status, 1);
                    result = 1;
                } else {
                    RecordCommandFailure();
                }
                // A feeder page that left paper in the feeder: the batch goes on, and its next
                // sheet is this program's, not the first other program's that asks.
                if (result == 1 && status == 1 && ge.gAP.ScanMethod() != 0)
                    link::GraceBatchClaim();
                else
                    link::DropBatchClaim();
            }
        }
        if (!lock.held() || result == 0)
            link::DropBatchClaim();
    }
    link::ReleaseScanFlag();
    link::DebugLog("Out from StopScan", result, 1);
    link::ReleaseSYSControl("StopScan");
    link::EndScanThread();
    return result;
}

} // namespace

} // namespace tovarin::engine

int StopScan(void)
{
    // From another thread while a scan runs (a front end's cancel, a signal watcher): only end the
    // scan thread's wait. The lock and the scan belong to that thread, whose own StopScan ends them.
    if (tovarin::link::OtherThreadsScan()) {
        tovarin::link::RequestStop();
        return 1;
    }
    return tovarin::link::guardedExport([] {
        tovarin::link::DebugLog("Into StopScan");
        return tovarin::engine::stopScan();
    });
}

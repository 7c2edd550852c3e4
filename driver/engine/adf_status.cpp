// GetADFStatus: whether the feeder holds a document; 1 by itself between the sides of a duplex sheet.
#include "scanlink32.h"
#include "engine_state.h"
#include "read_pipeline.h"

#include "../services/background_raster.h"

#include "link/commands.h"
#include "link/export_guard.h"
#include "link/lock.h"
#include "link/state.h"
#include "link/trace.h"

namespace tovarin::engine {

using link::g;

namespace {

int getADFStatus(std::uint8_t* status)
{
    if (status == nullptr)
        return 0;
    if (ge.gDuplex == 1 && ge.gRearPagePending == 1) {
        *status = 1;
        link::DebugLog("GetADFStatus do nothing and return.");
        return 1;
    }
    if (g.gADFConnect == 0) {
        *status = 0;
        link::DebugLog("No ADF, gADFConnect = 0");
        return 1;
    }
    *status = 0;
    link::SysControl lock("GetADFStatus");
    if (!lock.held())
        return 0;
    int result = link::ReadStatusByte(status);
    if (result == 0) {
        RecordCommandFailure();
        *status = 0;
    }
    if (*status != 1) {
        // The next sheet takes a new background raster.
        services::gBackground.gBackgroundRequested = false;
        services::gBackground.gBackgroundRead = false;
    }
    link::DebugLog("Returned from GetADFStatus", result, 1);
    return result;
}

} // namespace

} // namespace tovarin::engine

int GetADFStatus(std::uint8_t* status)
{
    return tovarin::link::guardedExport([&] { return tovarin::engine::getADFStatus(status); });
}

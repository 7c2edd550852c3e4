// The tone-curve exports and the download of one channel at scan start.
#include "scanlink32.h"
#include "engine_state.h"
#include "tone_tables.h"

#include "link/batch_claim.h"
#include "link/commands.h"
#include "link/lock.h"
#include "link/state.h"
#include "link/trace.h"

#include <algorithm>
#include <cstring>

namespace tovarin::engine {

using link::g;

// Stores the caller's tone curves and turns them, one channel at a time, into the 4096-byte form
// the scanner takes. SetGammaTable touches only the shared ge.tones state and sends nothing;
// SendToneChannel later reads the stored curve, expands it and passes it to SendData. The channel
// index is not checked here, so it must be 0 to 3.
int SendToneChannel(int x)
{
    DownloadTable& table = ge.tones.download[x];
    if (ge.gScanControl & 1u) {
        link::DebugLog("10 bits gamma table used.");
        BuildSixteenStepTable(ge.tones.curves[x], table);
    } else {
        link::DebugLog("8 bits gamma table used.");
        BuildControllerTable(ge.tones.curves[x], g.gInquiryData[91], table);
    }
    std::uint16_t qualifier = 0;
    // Colour channels 1, 2, 3 go out as qualifiers 0, 1, 2; channel 0 has no number of its own and
    // borrows 0 or 1.
    if (x >= 1)
        qualifier = static_cast<std::uint16_t>(x - 1);
    else {
        qualifier = (g.gAbilityFlags1 & (1u << 4)) ? 0 : 1;
        link::DebugLog("Channel used for gray or lineart", qualifier, 1);
    }
    const bool stillImage = g.gTransport == link::TransportKind::ScsiScan;
    if (stillImage && link::TestUnitReady() == 0) {
        link::SaveSenseTriple();
        link::DebugLog("Test unit ready failed");
        return 0;
    }
    if (link::SendData(0x81, qualifier, table.data(), static_cast<std::uint32_t>(table.size()), link::kTimeoutData) == 0) {
        if (stillImage)
            link::SaveSenseTriple();
        return 0;
    }
    link::DebugLog("Gammatable sent to firmware", x, 1);
    return 1;
}

namespace {

bool betweenDuplexSides() { return ge.gDuplex == 1 && ge.gRearPagePending == 1; }

} // namespace

} // namespace tovarin::engine

using tovarin::engine::ge;

int SetGammaTable(std::uint8_t* table, int channel, int /*count*/)
{
    // With the rear side of a sheet still pending, the new curve is dropped but success is
    // reported, so both sides keep the same curve.
    if (tovarin::engine::betweenDuplexSides()) {
        tovarin::link::DebugLog("SetGammaTable do nothing and return");
        return 1;
    }
    // A null table counts as success and leaves the stored curve and the pending flag as they
    // were.
    if (table == nullptr)
        return 1;
    // Only the low byte counts, then it is capped: 256 becomes 0, while 7 and -1 (255) both become
    // 3.
    const int x = std::min<int>(static_cast<std::uint8_t>(channel), 3);
    std::memcpy(ge.tones.curves[x].data(), table, 256);
    if (tovarin::link::g.gDriverFlags & 1u)
        ge.tones.pending = true;
    return 1;
}

int SetGamma16BitTable(std::uint16_t* entries, int channel, int count)
{
    tovarin::link::ScanControl lock("SetGamma16BitTable");
    if (!lock.held()) {
        tovarin::link::DebugLog("SeizeSYSControl failed");
        return 0;
    }
    const int x = std::min<int>(static_cast<std::uint8_t>(channel), 3);
    // The download table holds 2048 words; a larger count would run past it.
    const std::size_t words = std::min<std::size_t>(static_cast<std::uint16_t>(count), 2048);
    if (entries != nullptr) {
        std::memcpy(ge.tones.download[x].data(), entries, words * 2);
        if (x == 0)
            std::memcpy(ge.tones.download[2].data(), entries, words * 2);
    }
    if (tovarin::link::g.gDriverFlags & 1u)
        ge.tones.pending = true;
    return 1;
}

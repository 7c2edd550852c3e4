// StartScan: shading and tone downloads under the access lock, which a successful start keeps.
#include "scanlink32.h"
#include "engine_state.h"
#include "read_pipeline.h"
#include "start_scan.h"
#include "tone_tables.h"

#include "../services/background_raster.h"

#include "link/batch_claim.h"
#include "link/commands.h"
#include "link/lock.h"
#include "link/spool.h"
#include "link/state.h"
#include "link/stop.h"
#include "link/trace.h"
#include "platform/ini_file.h"
#include "platform/locations.h"
#include "platform/temp_files.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

namespace tovarin::engine {

using link::g;

namespace {

// Prepares the scanner and the read state for a page and starts the scan. startScan does what
// needs no lock, takes the lock and lets startUnderLock run shading, tone tables, counters and the
// scan command in that order. Shading goes first because the tone step reads the calibration flags
// it fetched. The scan works from what SetScanParameter left in ge, so that call has to come
// before. Success keeps the lock for the reads that follow; failure under the lock frees the
// buffers and gives it back.
constexpr std::uint32_t bit(unsigned n) { return 1u << n; }

constexpr const char* kDumpNames[] = {
    "ScaleDown.raw",  "ReadScan.raw", "ReadScanOut.raw", "ShadingRawData.raw", "Rear_Blured.raw", "Front_Blured.raw",
    "X_Scaled.raw",   "Y_Scaled.raw", "Scaled.raw",      "Y_Blured.raw",       "q15ChartImg.raw",
};

bool stillImage() { return g.gTransport == link::TransportKind::ScsiScan; }

void recordFailure()
{
    if (stillImage())
        link::SaveSenseTriple();
}

// The bit is set by BuildWindow.
bool prescan() { return (ge.gScanControl & bit(24)) != 0; }

// The calibration block's P arrives big-endian; the rest of the driver reads it in host order.
void pixelsToHostOrder() { std::swap(ge.calibration.raw[0], ge.calibration.raw[1]); }

// Asks first whether shading is wanted, then fetches a block of only 4 bytes. Request 1 always
// shades, 2 does so except on a prescan, and other values count as success with nothing done.
int shadingVariantA()
{
    std::uint8_t request = 0;
    if (link::ReadData(0x68, 0, &request, 1, link::kTimeoutData) == 0) {
        recordFailure();
        return 0;
    }
    if (request == 1 || (request == 2 && !prescan())) {
        if (link::ReadData(0x60, 0, ge.calibration.raw.data(), 4, link::kTimeoutData) == 0) {
            recordFailure();
            return 0;
        }
        pixelsToHostOrder();
        return RunShading();
    }
    return 1;
}

// Here the request is part of the 32-byte block, which also brings flags and targets. The pixel
// count is swapped once per read; a second swap would undo it.
int shadingVariantB()
{
    if (link::ReadData(0x60, 0, ge.calibration.raw.data(), 32, link::kTimeoutData) == 0) {
        recordFailure();
        return 0;
    }
    const std::uint8_t request = ge.calibration.request();
    if (request == 1 || (request == 2 && !prescan())) {
        pixelsToHostOrder();
        return RunShading();
    }
    return 1;
}

// The offset of bi-level tone curves on the models that read it from "Xtest.ini".
std::uint8_t gammaOffset()
{
    const int value = platform::iniReadInt(platform::windowsDir() / "Xtest.ini", "GAMMADATA", "GAMMAOFFSET", 0);
    return static_cast<std::uint8_t>(value);
}

// One filter channel; a filter beyond the table's channels stands for the last one.
int filterChannel() { return std::min<int>(ge.gColourFilter, 3); }

int sendToneTables()
{
    const std::uint8_t mode = ge.gScanModeCopy;
    const std::uint8_t filter = ge.gColourFilter;
    std::vector<int> channels;
    if (mode <= 2 && filter != 4) {
        const bool biLevel = mode <= 1;
        const std::uint8_t offset =
            (biLevel && (g.ScannerModel == 25 || g.ScannerModel == 32)) ? gammaOffset() : std::uint8_t{0};
        // Without a filter, scanners with this ability take three curves even for grey; otherwise
        // the filter number picks one, 0 included.
        if (filter == 0 && (g.gAbilityFlags1 & bit(4)))
            channels = {1, 2, 3};
        else
            channels = {filterChannel()};
        const bool invert = biLevel && g.gInquiryData[91] != 0x80 && g.gInquiryData[91] != 0x81;
        for (int x : channels) {
            for (std::uint8_t& entry : ge.tones.curves[x]) {
                // The curve is changed in place. With an offset of 10, an entry of 250 is held at
                // 255 and, when inverted, is stored as 0.
                std::uint8_t v = static_cast<std::uint8_t>(std::min(entry + offset, 255));
                entry = invert ? static_cast<std::uint8_t>(~v) : v;
            }
        }
    } else if (mode == 3 && filter != 4) {
        // The same flag makes CurrentShadingGeometry use three channels.
        if (ge.calibration.flags() & 0x08)
            channels = {1, 2, 3};
        else
            channels = {filterChannel()};
    } else {
        channels = {1, 2, 3};
    }
    for (int x : channels)
        if (SendToneChannel(x) == 0)
            return 0;
    // Reached only after the chosen channels went through, so a failed download stays pending.
    ge.tones.pending = false;
    return 1;
}

void resetReadCounters()
{
    g.gLinesToRead = ge.gScannerLines;
    g.gBlockLeft = 0;
    ReadCounters& r = ge.read;
    // This count was set before the reset and has to outlive it; the other counters start afresh.
    const std::uint32_t linesToDeliver = r.gLinesToDeliver;
    r = ReadCounters{};
    r.gLinesToDeliver = linesToDeliver;
    r.bytesToRead = ge.gTotalScanBytes;
}

void freeScanBuffers()
{
    // Swapping with an empty vector gives the memory back, which clearing would not.
    std::vector<std::uint8_t>().swap(ge.gRearPageBuffer);
    ge.rearPageCursor = 0;
    CloseRearStore();
    std::vector<std::uint8_t>().swap(ge.packLine);
    ge.packLineFill = 0;
}

// Steps after the lock was taken; false leaves the lock to the caller to give back.
bool startUnderLock()
{
    const bool duplex = ge.gDuplex == 1;
    // Variant A reads only 4 bytes and never fills the flags, so those of an earlier scan must not
    // remain.
    ge.calibration.raw[5] = 0;
    // Counted in the caller's lines, not the scanner's, which differ when the host scales.
    ge.read.gLinesToDeliver = std::uint32_t{ge.gAP.LineNum()} * (duplex ? 2u : 1u);

    try {
        // Below 8 MiB in total the rear side, half of the data, gets a buffer in memory; larger
        // scans get none here.
        if (duplex && ge.gTotalScanBytes < 0x800000u) {
            ge.gRearPageBuffer.assign(ge.gTotalScanBytes / 2, 0);
            ge.rearPageCursor = 0;
        }
    } catch (const std::bad_alloc&) {
        g.gErrorCode = link::kErrNoMemory;
        return false;
    }
    if (g.gDriverFlags & bit(17)) {
        try {
            if (ge.gScanModeCopy == 4)
                ge.packLine.assign(ge.gScannerBytesPerLine, 0);
        } catch (const std::bad_alloc&) {
            g.gErrorCode = link::kErrNoMemory;
            return false;
        }
        ge.packLineFill = 0;
    }

    // Variant A wins when both flags are set.
    if (g.gDriverFlags & bit(3)) {
        if (shadingVariantA() == 0)
            return false;
    } else if (g.gDriverFlags & bit(7)) {
        if (shadingVariantB() == 0)
            return false;
    }

    if ((g.gDriverFlags & bit(0)) && ge.tones.pending && sendToneTables() == 0)
        return false;

    if (ge.gScanModeCopy == 4 && (g.gDriverFlags & bit(25)))
        ge.lineRing.reset();
    resetReadCounters();

    if (link::ScanCommand(0, 0) == 0) {
        if (!stillImage())
            return false;
        // The low four bits are the sense key. Clearing the buffer keeps the tolerated condition
        // from being taken for a later error.
        if ((g.gSenseBuffer[2] & 0x0F) == 6) {
            // Unit attention: the scanner reports a reset or a new medium, and starts anyway.
            g.gSenseBuffer.fill(0);
        } else {
            link::SaveSenseTriple();
            return false;
        }
    }

    if (g.ScannerModel == 9 && g.FirmwareRevision >= 511) {
        // Zero means success here, unlike the link calls above.
        if (link::SpoolPageToTemp("TVB4WideImg.raw", ge.gScannerLines, ge.gScannerBytesPerLine) != 0)
            return false;
    }
    return true;
}

} // namespace

ShadingGeometry CurrentShadingGeometry()
{
    const CalibrationInfo& c = ge.calibration;
    ShadingGeometry geo;
    geo.pixels = c.pixels();
    geo.bytesPerSample = c.bytesPerSample();
    geo.lines = c.lines();
    const bool threeChannels = ge.gScanModeCopy >= 3 || (c.flags() & 0x08);
    geo.channels = threeChannels ? 3 : 1;
    geo.keepInterleaved = (c.flags() & 0x10) != 0;
    const std::uint16_t maxTarget = static_cast<std::uint16_t>((g.gInquiryData[75] << 8) | g.gInquiryData[76]);
    // Targets from the calibration block come first, judged by channel 0 alone, then the inquiry
    // value for all three channels, then the defaults.
    if (c.target(0) != 0) {
        geo.targets = {c.target(0), c.target(1), c.target(2)};
    } else if (maxTarget != 0) {
        link::DebugLog("gInquiryData.MaxShadingTarget", maxTarget, 1);
        geo.targets = {maxTarget, maxTarget, maxTarget};
    }
    geo.base = g.gInquiryData[91] == 3 ? 1024 : 2048;
    return geo;
}

// Expects the pixel count in host order already.
int RunShading()
{
    const ShadingGeometry geo = CurrentShadingGeometry();
    if (!ShadingGeometryUsable(geo)) {
        g.gErrorCode = kErrBadCalibration;
        return 0;
    }
    const bool three = geo.channels == 3;
    const std::uint8_t readType = three ? 0x62 : 0x61;
    const std::uint16_t qualifier = three ? 0x12 : 0x11;

    const std::uint32_t total = geo.bytesPerSample * geo.pixels * geo.lines;
    // One line of every channel. Ten single-channel lines in three channels are read as 3, 3, 3
    // and 1; the last one is fetched but does not enter the gains.
    const std::uint32_t piece = geo.bytesPerSample * geo.pixels * geo.channels;
    std::vector<std::uint8_t> data;
    std::vector<std::uint16_t> gains;
    try {
        data.assign(total, 0);
        for (std::uint32_t at = 0; at < total; at += piece) {
            const std::uint32_t n = std::min(piece, total - at);
            if (link::ReadData(readType, 0, data.data() + at, n, link::kTimeoutData) == 0) {
                recordFailure();
                return 0;
            }
        }
        gains = ComputeShadingGains(geo, data);
    } catch (const std::bad_alloc&) {
        return 0;
    }

    std::vector<std::uint8_t> table(gains.size() * 2);
    for (std::size_t i = 0; i < gains.size(); ++i) {
        // Gains are sent low byte first.
        table[2 * i] = static_cast<std::uint8_t>(gains[i]);
        table[2 * i + 1] = static_cast<std::uint8_t>(gains[i] >> 8);
    }
    // The download type has to match the variant that fetched the calibration block.
    const std::uint8_t sendType = (g.gDriverFlags & bit(3)) ? 0x81 : 0x82;
    if (link::SendData(sendType, qualifier, table.data(), static_cast<std::uint32_t>(table.size()),
                       link::kTimeoutData) == 0) {
        recordFailure();
        return 0;
    }
    return 1;
}

namespace {

int startScan()
{
    if ((g.gAbilityFlags1 & bit(25)) && ge.gAP.ScanMethod() == 4)
        ge.gDuplex = 1;
    // The rear side comes from the scan already made, so no new one is started.
    if (ge.gDuplex == 1 && ge.gRearPagePending == 1) {
        link::DebugLog("StartScan do nothing and return.");
        return 1;
    }
    for (const char* name : kDumpNames)
        link::DeleteTempFile(name);

    services::BackgroundState& bg = services::gBackground;
    // The result is ignored: a missing background raster does not stop the scan.
    if (ge.gAP.ScanMethod() != 0 && bg.gBackgroundRequested && !bg.gBackgroundRead)
        (void)services::ReadBackgroundRaster();

    if (ge.gDuplex == 1 && !OpenRearStore()) {
        link::DebugLog("Rear page file not created", errno, 1);
        g.gErrorCode = link::kErrObjects;
        return 0;
    }

    // Nothing was seized, so there is no lock to give back.
    if (link::SeizeForScan("StartScan") == 0)
        return 0;
    const bool started = startUnderLock();
    link::DebugLog("Returned from StartScan", started ? 1 : 0, 1);
    if (started) {
        link::HoldBatchClaim();
        link::TakeScanFlag();
        link::BeginScanThread();
        return 1;
    }
    // Undoes the start before the lock goes, and clears the duplex state so that the next call
    // does not take a rear page for pending.
    freeScanBuffers();
    ge.gDuplex = 0;
    ge.gRearPagePending = 0;
    link::ReleaseSYSControl("StartScan");
    return 0;
}

} // namespace

} // namespace tovarin::engine

int StartScan(void)
{
    return tovarin::engine::startScan();
}

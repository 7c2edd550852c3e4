// ReadScan and ReadScanEx: blocks of scanner lines, colour re-pack and realignment, mirroring,
// the wide model's spool and down-scaling, and the effective-line counters.
#include "scanlink32.h"
#include "engine_state.h"
#include "read_pipeline.h"

#include "link/commands.h"
#include "link/export_guard.h"
#include "link/spool.h"
#include "link/state.h"
#include "link/trace.h"

#include <algorithm>
#include <cstring>

namespace tovarin::engine {

using link::g;

ReadPipelineState gRead;

namespace {

constexpr std::uint32_t bit(unsigned n) { return 1u << n; }

bool wideSpool() { return g.ScannerModel == 9 && g.FirmwareRevision >= 511; }
bool realigning() { return ge.gScanModeCopy == 4 && (g.gDriverFlags & bit(25)) != 0; }
bool repacking() { return ge.gScanModeCopy == 4 && (g.gDriverFlags & bit(17)) != 0; }

// A failure of the pipeline itself (no device error): the page cannot be delivered as asked.
int pipelineFailure(const char* why)
{
    link::DebugLog(why);
    g.gErrorCode = link::kErrReadPipeline;
    return 0;
}

int endReading()
{
    EndReadingOnError();
    return 0;
}

// The next scanner line of the stream for realignment, in the ring's store: READ blocks go
// straight into the store, so a line is used where it landed. Null on a failure (error recorded).
const std::uint8_t* nextStreamLine(LineRing& ring)
{
    const std::uint32_t bpl = ge.gScannerBytesPerLine;
    std::uint8_t* line = ring.slot(ring.linesIn);
    if (wideSpool()) {
        if (link::ReadSpoolBackwards(kWidePageFile, line, 1, bpl) != 0) {
            g.gErrorCode = link::kErrSpool;
            return nullptr;
        }
        ++ring.linesIn;
        return line;
    }
    if (ring.blockBytes == 0) {
        const std::uint32_t left = ge.read.bytesToRead;
        if (left == 0) {
            pipelineFailure("Colour stream exhausted");
            return nullptr;
        }
        const std::uint32_t chunk = std::min(left, kBlockLimit / bpl * bpl);
        // Blocks start on a whole block of slots, so one always fits; anything else is our fault.
        if (ring.linesIn % ring.slotCount() + (chunk + bpl - 1) / bpl > ring.slotCount()) {
            pipelineFailure("Colour stream out of step with its store");
            return nullptr;
        }
        if (link::ReadData(0x00, 0, line, chunk, link::kTimeoutData) == 0) {
            RecordCommandFailure();
            return nullptr;
        }
        ge.read.bytesToRead -= chunk;
        ring.blockBytes = chunk;
    }
    // Only the last block can end inside a line, and then the stream has nothing more to give.
    if (ring.blockBytes < bpl) {
        ring.blockBytes = 0;
        pipelineFailure("Colour stream exhausted");
        return nullptr;
    }
    ring.blockBytes -= bpl;
    ++ring.linesIn;
    return line;
}

// One realigned output line k: red from scanner line k + 1, green from k + n/2 + 1, blue from
// k + n + 1 (line 0 and the planes before their first line are the scanner's lead-in). Built in
// `into`, or in the ring's output line when that is null; returns where, or null on a read failure.
std::uint8_t* GetOnePackLine(std::uint8_t* into)
{
    LineRing& ring = ge.lineRing;
    if (ring.empty())
        return nullptr;
    const std::uint32_t n = ring.offset();
    const std::uint32_t k = ring.nextOutput;
    // Planes are kept for the page's lines only: a line past them never completes, and the
    // stream is read until it ends.
    if (k >= ge.gScannerLines) {
        for (;;)
            if (nextStreamLine(ring) == nullptr)
                return nullptr;
    }
    while (ring.linesIn <= k + n + 1)
        if (nextStreamLine(ring) == nullptr)
            return nullptr;
    std::uint8_t* out = into != nullptr ? into : ring.outputLine();
    MergeColourPlanes(ring.slot(k + 1), ring.slot(k + n / 2 + 1), ring.slot(k + n + 1), ge.gScannerBytesPerLine,
                      out);
    ++ring.nextOutput;
    return out;
}

// Steps 4 to 10 of the read loop: the next block in gRead.blockData, its size in gBlockBytes and
// gBlockLeft. A realigned line may be built in `direct` (a whole line of the caller's buffer)
// instead, saving a copy; gRead.blockData is then `direct`. False on a failure (error recorded).
bool produceBlock(std::uint8_t* direct)
{
    const std::uint32_t bpl = ge.gScannerBytesPerLine;
    if (bpl == 0 || bpl > kBlockLimit)
        return pipelineFailure("No scan window for reading") != 0;
    for (;;) {
        std::uint32_t lines = realigning() ? 1 : kBlockLimit / bpl;
        std::uint32_t available = g.gLinesToRead;
        if (ge.gDuplex == 1 && ge.gRearPagePending == 0) {
            const std::uint32_t half = ge.gScannerLines / 2u;
            available = g.gLinesToRead > half ? g.gLinesToRead - half : 0;
        }
        lines = std::min(lines, available);
        if (lines == 0)
            return pipelineFailure("No image lines left on this page") != 0;
        std::uint32_t bytes = lines * bpl;

        std::uint8_t* data = g.buffers.io.get();
        if (realigning()) {
            data = GetOnePackLine(direct);
            if (data == nullptr) {
                if (ge.lineRing.empty())
                    pipelineFailure("No colour realignment ring");
                return endReading() != 0;
            }
        } else if (wideSpool()) {
            if (link::ReadSpoolBackwards(kWidePageFile, data, lines, bpl) != 0) {
                g.gErrorCode = link::kErrSpool;
                return endReading() != 0;
            }
        } else if (link::ReadData(0x00, 0, data, bytes, link::kTimeoutData) == 0) {
            RecordCommandFailure();
            return endReading() != 0;
        }
        ge.read.gFrontEffectiveLines = static_cast<std::uint16_t>(ge.read.gFrontEffectiveLines + lines);
        g.gLinesToRead -= lines;

        if (repacking()) {
            if (ge.packLine.size() < bpl)
                return pipelineFailure("No line buffer for re-packing") != 0;
            for (std::uint32_t l = 0; l < lines; ++l)
                RepackPlanarLine(data + std::size_t{l} * bpl, bpl, ge.packLine.data());
            link::DebugLog("Lines already packed", static_cast<long>(lines), 1);
        }
        if (ge.gScanControl & bit(1)) {
            for (std::uint32_t l = 0; l < lines; ++l)
                MirrorLine(data + std::size_t{l} * bpl, bpl, ge.gScanModeCopy);
        }
        if (ge.gScaleActive) {
            ScaleSettingsRecord& s = ge.ScaleSettings;
            std::uint8_t* scaled = g.buffers.scaledOutput.get();
            const std::uint32_t outBpl = ge.gCallerBytesPerLine;
            std::uint32_t outLines = 0;
            if (ge.scaler.scaleBlock(s, scaled, link::WorkBuffers::kLargeSize, outLines, outBpl, data, lines, bpl) ==
                0)
                return pipelineFailure("Scaling failed") != 0;
            // One-bit lines come back from the scaler already reduced to the caller's bytes.
            ge.read.gSelectedLineIndex = static_cast<std::uint16_t>(ge.read.gSelectedLineIndex + outLines);
            data = scaled;
            bytes = outLines * outBpl;
            if (bytes == 0)
                continue;
        }
        gRead.blockData = data;
        ge.read.gBlockBytes = g.gBlockLeft = bytes;
        return true;
    }
}

} // namespace

void ResetReadPipeline() { gRead = ReadPipelineState{}; }

void SyncReadPipelineWithStart()
{
    // A failure leaves gLinesToRead at 0 until a new StartScan sets it again.
    if (ge.read.bytesDelivered == 0 && ge.read.linesDelivered == 0 && (!gRead.failed || g.gLinesToRead != 0))
        ResetReadPipeline();
}

void EndReadingOnError()
{
    gRead.failed = true;
    g.gBlockLeft = 0;
    g.gLinesToRead = 0;
}

void RecordCommandFailure()
{
    if (g.gTransport == link::TransportKind::ScsiScan)
        link::SaveSenseTriple();
}

bool UsesEndOfPageReader() { return (g.gDriverFlags & bit(17)) != 0 && (g.gInquiryData[94] & 0x10) != 0; }

namespace {

int readScanOnce(std::uint8_t* buffer, std::uint32_t count);

} // namespace

int ReadScanImpl(std::uint8_t* buffer, std::uint32_t count)
{
    const bool failedBefore = gRead.failed;
    const int result = readScanOnce(buffer, count);
    if (result == 0 && !failedBefore && gRead.failed) {
        gRead.failedErrorCode = g.gErrorCode;
        gRead.failedSense[0] = g.SenseKey;
        gRead.failedSense[1] = g.SenseCode;
        gRead.failedSense[2] = g.SenseState;
    }
    return result;
}

namespace {

int readScanOnce(std::uint8_t* buffer, std::uint32_t count)
{
    if (count == 0)
        return 1;
    if (buffer == nullptr)
        return pipelineFailure("ReadScan without a buffer");
    if (!g.buffers.allocated())
        return pipelineFailure("ReadScan before InitializeDriver");
    SyncReadPipelineWithStart();
    if (gRead.failed) {
        link::DebugLog("Reading ended by an earlier error");
        g.gErrorCode = gRead.failedErrorCode;
        g.SenseKey = gRead.failedSense[0];
        g.SenseCode = gRead.failedSense[1];
        g.SenseState = gRead.failedSense[2];
        return 0;
    }
    if (ge.ScaleSettings.active && g.buffers.scaledOutput)
        std::memset(g.buffers.scaledOutput.get(), 0, link::WorkBuffers::kLargeSize);
    if (UsesEndOfPageReader()) {
        link::DebugLog("Into QM410ReadScan");
        const int result = QM410ReadScan(buffer, count);
        link::DebugLog("Out from QM410ReadScan", result, 1);
        return result;
    }

    // A realigned line that the request takes whole, and that is not re-packed or scaled after
    // realignment, is built in the caller's buffer: only mirroring, in place, follows.
    const bool lineInPlace = realigning() && !repacking() && !ge.gScaleActive;
    const std::uint32_t bpl = ge.gScannerBytesPerLine;
    std::uint32_t copied = 0;
    while (copied < count) {
        if (g.gBlockLeft == 0) {
            std::uint8_t* direct = lineInPlace && count - copied >= bpl ? buffer + copied : nullptr;
            if (!produceBlock(direct))
                return 0;
            if (direct != nullptr && gRead.blockData == direct) {
                const std::uint32_t n = g.gBlockLeft;
                g.gBlockLeft = 0;
                gRead.blockData = nullptr;
                copied += n;
                ge.read.bytesDelivered += n;
                continue;
            }
        }
        const std::uint32_t n = std::min(count - copied, g.gBlockLeft);
        std::memcpy(buffer + copied, gRead.blockData + (ge.read.gBlockBytes - g.gBlockLeft), n);
        g.gBlockLeft -= n;
        copied += n;
        ge.read.bytesDelivered += n;
    }
    link::DebugLog("Image data left in buffer", static_cast<long>(g.gBlockLeft), 1);
    return 1;
}

std::uint32_t effectiveLinesFor(std::uint32_t bytesWanted)
{
    const std::uint32_t callerBpl = std::uint32_t{ge.gAP.PixelNum()} * ge.gAP.BitsPerPixel() / 8;
    const std::uint32_t wantedLines = callerBpl == 0 ? 0 : bytesWanted / callerBpl;
    // The rear count belongs to the rear page only: while the front page is still being read its
    // padding lines must not be reported with the rear side's real lines.
    const bool rear = ge.gAP.ScanMethod() == 4 && ge.read.gFrontEffectiveLines == 0 &&
                      (g.gInquiryData[94] & 0x10) != 0 && ge.gRearPagePending == 1;
    std::uint16_t& counter = rear ? ge.read.gRearEffectiveLines : ge.read.gFrontEffectiveLines;
    if (counter == 0)
        return 0;
    if (counter > wantedLines) {
        counter = static_cast<std::uint16_t>(counter - wantedLines);
        return wantedLines;
    }
    const std::uint32_t lines = counter;
    counter = 0;
    if (!rear)
        link::DebugLog("Front Image Last Effective line send to AP", static_cast<long>(lines), 1);
    return lines;
}

} // namespace

} // namespace tovarin::engine

int ReadScan(std::uint8_t* status, std::uint8_t* buffer, std::uint32_t count)
{
    return tovarin::link::guardedExport([&] {
        tovarin::link::DebugLog("Into ReadScan", static_cast<long>(count), 1);
        const int result = tovarin::engine::ReadScanImpl(buffer, count);
        if (result == 1 && status != nullptr)
            *status = 0;
        tovarin::link::DebugLog("Out from ReadScan", result, 1);
        return result;
    });
}

int ReadScanEx(ReadScanRecord* record)
{
    if (record == nullptr)
        return 0;
    std::uint8_t status = 0;
    const int result = ReadScan(&status, record->Buffer, record->BytesWanted);
    record->Lines = 0;
    record->Bytes = 0;
    if (result == 1) {
        const std::uint32_t callerBpl =
            std::uint32_t{tovarin::engine::ge.gAP.PixelNum()} * tovarin::engine::ge.gAP.BitsPerPixel() / 8;
        record->Lines = tovarin::engine::effectiveLinesFor(record->BytesWanted);
        record->Bytes = record->Lines * callerBpl;
    }
    return result;
}

// The image read path between the scanner and ReadScan: block state, line transforms, the readers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovarin::engine {

// Largest block the read path moves in one READ (the transfer buffers' usable size).
inline constexpr std::uint32_t kBlockLimit = 65535;
// Name of the wide model's page spool.
inline constexpr const char* kWidePageFile = "TVB4WideImg.raw";

// Read state that lives from StartScan to the StopScan that ends the scan. StartScan zeroes the
// delivered-bytes counter; the first ReadScan after that clears this record.
struct ReadPipelineState {
    const std::uint8_t* blockData = nullptr; // gBlockData: where the current block's bytes start

    // End-of-page reader.
    std::uint8_t gEndOfPageCount = 0;
    bool frontEnded = false;              // the front side reported the end of its paper
    bool rearEnded = false;               // the rear side did
    std::uint32_t leftoverBytes = 0;      // bytes of the last front block not yet handed out
    const std::uint8_t* leftoverData = nullptr;
    std::uint32_t frontBytesServed = 0;   // bytes of the front (or simplex) page handed out
    std::uint32_t rearLinesLeft = 0;      // rear lines still in the store
    bool rearStarted = false;             // the first rear request has set the store up
    std::uint32_t rearBytesServed = 0;    // bytes of the rear page handed out
    const std::uint8_t* rearHeldData = nullptr; // rear lines loaded from the store
    std::uint32_t rearHeldBytes = 0;
    std::uint32_t rearHeldPos = 0;        // next of them

    // A device or store error ended this scan's reading: later reads (the rear side's too) fail at
    // once, leaving the error that ended it for the status calls.
    bool failed = false;
    // That error as it was left, so that each later read reports it again even after a status
    // call has cleared it.
    int failedErrorCode = 0;
    std::uint8_t failedSense[3] = {0, 0, 0};
};

extern ReadPipelineState gRead;

// The rear side's file store of the scan in ge.rearStore: an unnamed file in the private
// temporary folder, so that two scans never share one and nothing stays behind however the
// process ends. False (errno set) when it cannot be made.
bool OpenRearStore();
void CloseRearStore();

// Back to the start-of-scan form (also what StopScan leaves).
void ResetReadPipeline();
// Clears gRead when a StartScan happened since the last read (nothing delivered yet, no failure).
void SyncReadPipelineWithStart();

// --- Line transforms ------------------------------------------------------------------------

// Planar line (all red, all green, all blue; `bytes` / 3 each) to pixel-interleaved triplets, in
// place; `scratch` holds at least `bytes` bytes.
void RepackPlanarLine(std::uint8_t* line, std::uint32_t bytes, std::uint8_t* scratch);
// One pixel-interleaved line from three: byte i from `red` where i % 3 is 0, from `green` where it
// is 1, from `blue` where it is 2. `out` may not overlap the sources.
void MergeColourPlanes(const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue,
                       std::uint32_t bytes, std::uint8_t* out);
// Reverses one line left to right: colour (mode 4) by 3-byte units, bi-level and halftone (0, 1)
// by bytes with the bits of each byte reversed, anything else by bytes.
void MirrorLine(std::uint8_t* line, std::uint32_t bytes, std::uint8_t scanMode);
// Grey bytes to 1 bit per pixel, dark = 1: bit 7 - k of output byte i is the complement of bit 7 of
// grey byte 8i + k. Writes greyBytes / 8 bytes (may be `grey` itself) and returns that count.
std::uint32_t ReduceToOneBit(const std::uint8_t* grey, std::uint32_t greyBytes, std::uint8_t* out);
// Fills bytes [from, to) of a block of lines with the background: one value for grey and bi-level
// data, or for colour the planar thirds of each line with values[0], values[1], values[2].
void PadBlock(std::uint8_t* block, std::uint32_t from, std::uint32_t to, std::uint32_t bytesPerLine, bool colour,
              const std::uint8_t* values);
// Fills the whole lines of a block of pixel-interleaved colour lines that lie in [from, to) with the
// background pixel values[0..2], each sample `sampleBytes` (1 or 2) wide; a 16-bit sample takes the
// value in both bytes (v * 257), so the bytes are the same in either byte order.
void PadInterleavedLines(std::uint8_t* block, std::uint32_t from, std::uint32_t to, std::uint32_t bytesPerLine,
                         unsigned sampleBytes, const std::uint8_t* values);

// --- Readers --------------------------------------------------------------------------------

// The whole of ReadScan: `count` bytes into `buffer`. 1 when all were delivered, else 0.
int ReadScanImpl(std::uint8_t* buffer, std::uint32_t count);
// The end-of-paper reader with the stored duplex rear side.
int QM410ReadScan(std::uint8_t* buffer, std::uint32_t count);
// Whether ReadScan hands requests to the end-of-paper reader.
bool UsesEndOfPageReader();

// Records the sense of a failed command the way the transport in use needs.
void RecordCommandFailure();
// Ends the scan's reading after a device or store error: gBlockLeft and gLinesToRead to 0.
void EndReadingOnError();

} // namespace tovarin::engine

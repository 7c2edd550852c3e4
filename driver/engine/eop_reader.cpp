// The end-of-paper reader: pads past the end of the paper, counts real lines, and keeps the rear
// side of a duplex sheet in memory or in a file of its own until the front page has been delivered.
#include "engine_state.h"
#include "read_pipeline.h"

#include "../services/background_raster.h"

#include "link/commands.h"
#include "link/spool.h"
#include "link/state.h"
#include "link/trace.h"
#include "platform/temp_files.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace tovarin::engine {

using link::g;

namespace {

// Delivers scanned image bytes to the caller in whatever amounts it asks for, while the scanner is
// read in blocks of whole lines. QM410ReadScan copies from the current front block and has
// fetchFrontBlock read another when it runs out. In an alternating duplex scan each front block is
// followed by a rear block, which goes to the rear store. Once gLinesToRead has fallen to half of
// gScannerLines, serveRear delivers from that store instead. Position and end-of-paper state live
// in the shared gRead, ge and g, so calls must follow page order.
constexpr std::uint32_t bit(unsigned n) { return 1u << n; }
constexpr std::uint32_t kMemoryStoreLimit = 0x800000;

bool alternatingDuplex() { return (g.gDriverFlags & bit(23)) != 0 && ge.gDuplex == 1; }
bool colourScan() { return ge.gAP.ScanMode() >= 3; }
// Storing and loading both ask this, so gTotalScanBytes must keep its value from the first rear
// block to the last rear byte served. A total of exactly 0x800000 already goes to the file.
bool memoryStore() { return ge.gTotalScanBytes < kMemoryStoreLimit; }

// Returns 0 so that int callers can pass it straight on; the bool functions write "!= 0" to turn
// it into false.
int failRead(const char* why)
{
    link::DebugLog(why);
    g.gErrorCode = link::kErrReadPipeline;
    return 0;
}

// The padding values of one side; a 4-bit grey value becomes its high nibble twice.
const std::uint8_t* paddingValues(bool rear)
{
    // Entries 0-2 belong to the front and 3-5 to the rear. The 4-bit rewrite changes the shared
    // table in place, but repeating it does no harm: 0xA3 becomes 0xAA, and 0xAA stays 0xAA.
    std::uint8_t* v = services::gBackground.gPaddingValues.data() + (rear ? 3 : 0);
    if (ge.gAP.BitsPerPixel() == 4) {
        for (int i = 0; i < 3; ++i)
            v[i] = static_cast<std::uint8_t>((v[i] & 0xF0) | (v[i] >> 4));
    }
    return v;
}

std::uint32_t be32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// After a failed image READ: the valid bytes when the scanner reported the end of the paper
// (sense 0x80/0x04, count in sense bytes 3-6), with the sense cleared; nothing otherwise.
std::optional<std::uint32_t> endOfPaper()
{
    if (g.gTransport == link::TransportKind::ScsiScan) {
        const auto& s = g.gSenseBuffer;
        if (s[12] != 0x80 || s[13] != 0x04)
            return std::nullopt;
        // The count has to be taken out before the fill below wipes it. Clearing sense and error
        // code turns the failed READ into a normal end of page.
        const std::uint32_t valid = be32(s.data() + 3);
        g.gSenseBuffer.fill(0);
        g.gErrorCode = 0;
        return valid;
    }
    if (g.SenseCode != 0x80 || g.SenseState != 0x04 || !g.gAspiSrb)
        return std::nullopt;
    const std::uint32_t valid = be32(g.gAspiSrb->sense() + 3);
    g.SenseKey = g.SenseCode = g.SenseState = 0;
    g.gErrorCode = 0;
    return valid;
}

// One side's block: READ unless that side's paper has ended, padding after the end, re-pack.
bool readSideBlock(bool rear, std::uint8_t* block, std::uint32_t lines)
{
    const std::uint32_t bpl = ge.gScannerBytesPerLine;
    // Cannot overflow: fetchFrontBlock limits lines to kBlockLimit / bpl.
    const std::uint32_t bytes = lines * bpl;
    bool& ended = rear ? gRead.rearEnded : gRead.frontEnded;
    std::uint16_t& effective = rear ? ge.read.gRearEffectiveLines : ge.read.gFrontEffectiveLines;
    std::uint32_t valid = 0;
    // After a side has ended no READ is sent for it; valid stays 0 and the whole block becomes
    // padding, while the other side may still be reading real lines.
    if (!ended) {
        if (link::ReadData(0x00, 0, block, bytes, link::kTimeoutData) == 1) {
            valid = bytes;
            effective = static_cast<std::uint16_t>(effective + lines);
        } else if (const auto eop = endOfPaper()) {
            // The reported count is held to the block size, since it becomes the padding start.
            // With 300-byte lines and 750 valid bytes, two lines count as effective and padding
            // begins in the middle of the third.
            valid = std::min(*eop, bytes);
            ended = true;
            ++gRead.gEndOfPageCount;
            effective = static_cast<std::uint16_t>(effective + valid / bpl);
            link::DebugLog("Eop Byte in Last IO Read Block", static_cast<long>(valid), 1);
            link::DebugLog(rear ? " Rear Image Last EffectiveLine" : "Last Front Image EffectiveLine", effective, 1);
        } else {
            RecordCommandFailure();
            EndReadingOnError();
            return false;
        }
    }
    // Must come before the re-pack: the padding is laid out by colour plane, as the scanner's
    // lines still are here.
    PadBlock(block, valid, bytes, bpl, colourScan(), paddingValues(rear));
    // In duplex this counter covers both sides, so a front and rear pair of 50-line blocks takes
    // 100 off it. The min stops it at zero instead of wrapping.
    ge.read.gLinesToDeliver -= std::min(ge.read.gLinesToDeliver, lines);
    link::DebugLog(rear ? "Rear Line Of Back Page" : "get Line From F/W", static_cast<long>(lines), 1);
    if (ge.gScanModeCopy == 4) {
        if (ge.packLine.size() < bpl)
            return failRead("No line buffer for re-packing") != 0;
        for (std::uint32_t l = 0; l < lines; ++l)
            RepackPlanarLine(block + std::size_t{l} * bpl, bpl, ge.packLine.data());
        // The re-pack interleaves bytes; padded lines hold whole background pixels instead, so
        // that 16-bit samples are not made of two different planes' bytes.
        PadInterleavedLines(block, valid, bytes, bpl, ge.gAP.BitsPerPixel() > 24 ? 2 : 1, paddingValues(rear));
    }
    return true;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        // A write may take only part of the data, so the loop goes on from where it stopped; an
        // interrupted call is simply repeated.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Appends a rear block to the store. Any write error fails the read: a rear side that was not
// stored whole cannot be served.
bool storeRearBlock(const std::uint8_t* block, std::uint32_t bytes)
{
    if (memoryStore()) {
        std::vector<std::uint8_t>& store = ge.gRearPageBuffer;
        // The cursor is compared first so that the subtraction cannot wrap, and no sum is formed
        // that could overflow.
        if (ge.rearPageCursor > store.size() || bytes > store.size() - ge.rearPageCursor)
            return failRead("Rear page overruns its buffer") != 0;
        std::memcpy(store.data() + ge.rearPageCursor, block, bytes);
        ge.rearPageCursor += bytes;
        return true;
    }
    if (!ge.rearStore) {
        EndReadingOnError();
        return failRead("Rear page file is not open") != 0;
    }
    const int fd = ge.rearStore.get();
    // Blocks are appended in reading order, which lets loadRearLines find a line by its byte
    // offset alone.
    if (::lseek(fd, 0, SEEK_END) < 0 || !writeAll(fd, block, bytes)) {
        link::DebugLog("Rear page write error", errno, 1);
        EndReadingOnError();
        return failRead("Rear page not stored") != 0;
    }
    return true;
}

// Next rear lines from the store into gRead's held range.
bool loadRearLines()
{
    const std::uint32_t bpl = ge.gScannerBytesPerLine;
    const std::uint32_t lines = std::min(kBlockLimit / bpl, gRead.rearLinesLeft);
    if (lines == 0)
        return failRead("Rear page store is empty") != 0;
    const std::uint32_t bytes = lines * bpl;
    // Loading happens only when the held range is used up, so the bytes served so far are also the
    // offset of the next unread line.
    const std::size_t offset = gRead.rearBytesServed;
    if (memoryStore()) {
        if (offset > ge.rearPageCursor || bytes > ge.rearPageCursor - offset)
            return failRead("Rear page read past what was stored") != 0;
        // Points into the store without copying, so gRearPageBuffer must not be resized while the
        // range is held.
        gRead.rearHeldData = ge.gRearPageBuffer.data() + offset;
    } else {
        if (!ge.rearStore)
            return failRead("Rear page file is not open") != 0;
        // The buffer that took rear READs is free again here, because front blocks are no longer
        // fetched once the rear side is being served.
        std::uint8_t* second = g.buffers.second.get();
        std::size_t done = 0;
        while (done < bytes) {
            const ssize_t n =
                ::pread(ge.rearStore.get(), second + done, bytes - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the file ended before the lines expected from it, which is as fatal as a
            // read error.
            if (n <= 0) {
                EndReadingOnError();
                return failRead("Rear page file is short") != 0;
            }
            done += static_cast<std::size_t>(n);
        }
        gRead.rearHeldData = second;
    }
    gRead.rearLinesLeft -= lines;
    gRead.rearHeldBytes = bytes;
    gRead.rearHeldPos = 0;
    return true;
}

int serveRear(std::uint8_t* buffer, std::uint32_t count)
{
    const std::uint32_t bpl = ge.gScannerBytesPerLine;
    const std::uint32_t half = ge.gScannerLines / 2u;
    if (!gRead.rearStarted) {
        gRead.rearStarted = true;
        gRead.rearLinesLeft = half;
        gRead.rearBytesServed = 0;
        gRead.rearHeldBytes = gRead.rearHeldPos = 0;
    }
    std::uint32_t copied = 0;
    while (copied < count) {
        if (g.gLinesToRead == 0)
            return failRead("No rear lines left");
        if (gRead.rearHeldPos == gRead.rearHeldBytes && !loadRearLines())
            return 0;
        const std::uint32_t n = std::min(count - copied, gRead.rearHeldBytes - gRead.rearHeldPos);
        std::memcpy(buffer + copied, gRead.rearHeldData + gRead.rearHeldPos, n);
        gRead.rearHeldPos += n;
        gRead.rearBytesServed += n;
        copied += n;
        ge.read.bytesDelivered += n;
        // Only whole lines count as delivered: with half = 50 and 100-byte lines, 250 bytes served
        // leave 48.
        g.gLinesToRead = half - std::min(half, gRead.rearBytesServed / bpl);
    }
    // The last line closes the file; a later request for more bytes then fails on the zero line
    // count above.
    if (g.gLinesToRead == 0) {
        CloseRearStore();
        gRead.rearLinesLeft = 0;
    }
    return 1;
}

// The next front block (and, for an alternating duplex scan, the rear block beside it).
bool fetchFrontBlock()
{
    const std::uint32_t bpl = ge.gScannerBytesPerLine;
    std::uint32_t lines = kBlockLimit / bpl;
    // gLinesToDeliver counts both sides in duplex, so 200 lines left mean at most 100 for this
    // front block.
    const std::uint32_t toFetch = ge.gDuplex == 1 ? ge.read.gLinesToDeliver / 2 : ge.read.gLinesToDeliver;
    lines = std::min(lines, toFetch);
    if (lines == 0)
        return failRead("No image lines left on this page") != 0;
    std::uint8_t* io = g.buffers.io.get();
    if (!readSideBlock(false, io, lines))
        return false;
    gRead.leftoverBytes = lines * bpl;
    gRead.leftoverData = io;
    // Both sides use the same READ arguments, so only the order, front and then rear, tells them
    // apart. Keep the two calls paired and equal in lines.
    if (alternatingDuplex()) {
        std::uint8_t* second = g.buffers.second.get();
        if (!readSideBlock(true, second, lines) || !storeRearBlock(second, lines * bpl))
            return false;
    }
    return true;
}

} // namespace

// Drops any earlier store first. On failure it returns false with the reason in errno, including
// an error from finding the folder. The file has no name once opened, so closing the descriptor is
// enough to remove it.
bool OpenRearStore()
{
    ge.rearStore.reset();
    std::error_code ec;
    const std::filesystem::path dir = platform::privateTempDir(ec);
    if (ec) {
        errno = ec.value();
        return false;
    }
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Only errors that can mean O_TMPFILE is not supported lead to the fallback; others, such as a
    // full disk, are reported.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a unique name, gone from the folder at once.
        std::string name = (dir / "RearPage-XXXXXX").string();
        // mkostemp writes the chosen name back into the string, which is what unlink then uses.
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(name.c_str());
    }
    if (fd < 0)
        return false;
    ge.rearStore.reset(fd);
    return true;
}

void CloseRearStore() { ge.rearStore.reset(); }

// Returns 1 only when all count bytes were copied. On 0 the buffer may be partly filled, and those
// bytes are already counted as delivered.
int QM410ReadScan(std::uint8_t* buffer, std::uint32_t count)
{
    const std::uint32_t bpl = ge.gScannerBytesPerLine;
    // bpl is a divisor below, and a line longer than kBlockLimit would give blocks of zero lines.
    if (bpl == 0 || bpl > kBlockLimit)
        return failRead("No scan window for reading");
    const std::uint32_t half = ge.gScannerLines / 2u;
    if (alternatingDuplex() && g.gLinesToRead <= half)
        return serveRear(buffer, count);

    std::uint32_t copied = 0;
    while (copied < count) {
        if (gRead.leftoverBytes == 0) {
            if (alternatingDuplex() && g.gLinesToRead <= half)
                return failRead("Front page ends here; the rest is the rear page");
            if (!fetchFrontBlock())
                return 0;
        }
        const std::uint32_t n = std::min(count - copied, gRead.leftoverBytes);
        std::memcpy(buffer + copied, gRead.leftoverData, n);
        gRead.leftoverData += n;
        gRead.leftoverBytes -= n;
        gRead.frontBytesServed += n;
        copied += n;
        ge.read.bytesDelivered += n;
        g.gLinesToRead = ge.gScannerLines - std::min<std::uint32_t>(ge.gScannerLines, gRead.frontBytesServed / bpl);
    }
    return 1;
}

} // namespace tovarin::engine

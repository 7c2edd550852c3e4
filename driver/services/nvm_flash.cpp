// NVM test, initialisation and record transfers; flash information and flash block transfers.
#include "scanlink32.h"
#include "calibration.h"
#include "nvm_flash.h"

#include "link/commands.h"
#include "link/export_guard.h"
#include "link/lock.h"
#include "link/state.h"
#include "link/trace.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

namespace tovarin::services {

using link::g;

namespace {

// Moves the scanner's 128-byte NVM image and its flash blocks between device and caller. A field
// table drives the byte-order conversion between the image and the caller's record, and the NVM
// functions transfer whole images, so a partial change means reading, editing and writing back.
// Flash data travels in limited chunks, and reads are reshaped by the raw data mode that
// ShadingCalibration left in gCalibration. The NVM functions and readFlashInfo take the SysControl
// lock themselves; readFlashData and writeFlashData do not.
enum class Kind : std::uint8_t { U8, U16, U32, Block24 };
// Offsets count bytes in both the image and the record. Some numbers start at odd offsets, such as
// 73, so they are moved bytewise and not through typed pointers.
struct Field {
    std::size_t offset;
    Kind kind;
};

// Every field of the record; the rest (85-127) is not used.
constexpr std::array<Field, 26> kNvmFields{{
    {0, Kind::U32},  {4, Kind::U32},  {8, Kind::U32},  {12, Kind::U32}, {16, Kind::U16}, {18, Kind::U16},
    {20, Kind::U16}, {22, Kind::U16}, {24, Kind::U16}, {26, Kind::U16}, {28, Kind::U16}, {30, Kind::U16},
    {32, Kind::U16}, {34, Kind::U16}, {36, Kind::U16}, {38, Kind::U16}, {40, Kind::U16}, {42, Kind::U16},
    {44, Kind::U8},  {45, Kind::U8},  {46, Kind::Block24}, {70, Kind::U16}, {72, Kind::U8},
    {73, Kind::U32}, {77, Kind::U32}, {81, Kind::U32},
}};
// One past the last field: the four-byte number at 81 ends at 84.
constexpr std::size_t kRecordEnd = 85;

std::size_t width(Kind k)
{
    switch (k) {
    case Kind::U8:
        return 1;
    case Kind::U16:
        return 2;
    case Kind::U32:
        return 4;
    case Kind::Block24:
        return 24;
    }
    return 0;
}

// Multi-byte numbers change byte order between image and record; bytes and the block do not.
void convertFields(const std::uint8_t* from, std::uint8_t* to)
{
    // Reversing is its own inverse, so one routine serves both directions: 12 34 becomes 34 12 and
    // back again. It relies on a little-endian host, and the two buffers must not overlap.
    for (const Field& f : kNvmFields) {
        const std::size_t n = width(f.kind);
        if (f.kind == Kind::U16 || f.kind == Kind::U32)
            std::reverse_copy(from + f.offset, from + f.offset + n, to + f.offset);
        else
            std::memcpy(to + f.offset, from + f.offset, n);
    }
}

void recordSense()
{
    if (g.gTransport == link::TransportKind::ScsiScan)
        link::SaveSenseTriple();
}

void putBe16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void putBe32(std::uint8_t* p, std::uint32_t v)
{
    putBe16(p, static_cast<std::uint16_t>(v >> 16));
    putBe16(p + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) { return (std::uint32_t{be16(p)} << 16) | be16(p + 2); }

// While a date is set here, today() returns it and ignores the clock.
std::optional<NvmDate> gFixedDate;

NvmDate today()
{
    if (gFixedDate)
        return *gFixedDate;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // The C library counts years from 1900 and months from 0, hence the two corrections.
    return NvmDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

// Takes the lock and makes sure the scanner was found in this process, as the flash services expect.
int ensureScannerReady()
{
    // Success is remembered, so later calls skip the whole sequence; a failure leaves the flag at
    // 0 and the next call tries again.
    if (g.gScannerReady != 0)
        return 1;
    // The ability query is made as the last step of initialisation; its record is thrown away.
    AbilityRecordEx scratch{};
    if (InitializeDriver() == 0 || InitializeScanner() == 0 || GetScannerAbilityEx(&scratch) == 0)
        return 0;
    g.gScannerReady = 1;
    return 1;
}

} // namespace

void NvmImageToRecord(const std::uint8_t* image, std::uint8_t* record)
{
    // Converting through a local buffer lets image and record be the same memory. The table covers
    // bytes 0-84 without a gap, so no uninitialised byte is copied out.
    std::uint8_t converted[kRecordEnd];
    convertFields(image, converted);
    std::memcpy(record, converted, kRecordEnd);
}

NvmImage NvmRecordToImage(const std::uint8_t* record)
{
    NvmImage image{};
    convertFields(record, image.data());
    return image;
}

NvmImage NvmTestPattern()
{
    NvmImage p{};
    // Writes the numbers 0 to 3 as 32-bit fields, then 4 to 7 as 16-bit fields at 16, 18, 20 and
    // 28. NvmPatternMatches checks the same offsets and values, so the two must change together.
    for (std::uint32_t i = 0; i < 4; ++i)
        putBe32(&p[4 * i], i);
    putBe16(&p[16], 4);
    putBe16(&p[18], 5);
    putBe16(&p[20], 6);
    putBe16(&p[28], 7);
    return p;
}

bool NvmPatternMatches(const NvmImage& image)
{
    for (std::uint32_t i = 0; i < 4; ++i)
        if (be32(&image[4 * i]) != i)
            return false;
    return be16(&image[16]) == 4 && be16(&image[18]) == 5 && be16(&image[20]) == 6 && be16(&image[28]) == 7;
}

int ReadNvmImage(NvmImage& image)
{
    if (link::ReadData(0x69, 0, image.data(), kNvmLength, link::kTimeoutData) == 1)
        return 1;
    recordSense();
    return 0;
}

int WriteNvmImage(const NvmImage& image)
{
    if (link::SendData(0x85, 0, image.data(), kNvmLength, link::kTimeoutData) == 1)
        return 1;
    recordSense();
    return 0;
}

bool NvmSupported() { return (g.gInquiryData[52] & 0x01) != 0; }

void SetNvmDateForTests(std::optional<NvmDate> date) { gFixedDate = date; }

void PlanarToInterleaved(std::uint8_t* data, std::uint32_t count)
{
    const std::uint32_t third = count / 3;
    // The copy is needed because the loop overwrites bytes it has yet to read. With count 6, R0 R1
    // G0 G1 B0 B1 becomes R0 G0 B0 R1 G1 B1. If count is not a multiple of 3, the last one or two
    // bytes stay where they are.
    const std::vector<std::uint8_t> copy(data, data + 3 * std::size_t{third});
    for (std::uint32_t j = 0; j < third; ++j)
        for (std::uint32_t c = 0; c < 3; ++c)
            data[3 * j + c] = copy[c * third + j];
}

namespace {

int testNvm()
{
    link::SysControl lock("TestNVM");
    if (!lock.held())
        return 0;
    NvmImage old{};
    // Without the old image there would be nothing to put back, so a failed read ends the test
    // before anything is written.
    if (ReadNvmImage(old) == 0)
        return 0;
    const NvmImage pattern = NvmTestPattern();
    const int written = WriteNvmImage(pattern);
    NvmImage back{};
    // The order matters: the image is read back just after a successful write, and compared just
    // after a successful read.
    const bool matched = written == 1 && ReadNvmImage(back) == 1 && NvmPatternMatches(back);
    if (!matched)
        link::DebugLog("NVM test pattern mismatch");
    // The old record goes back whatever the check found, so the test never costs the scanner its
    // settings; a failed pattern write may still have changed part of the memory.
    const int restored = WriteNvmImage(old);
    // A failed restore fails the test even when the pattern matched.
    return matched && restored == 1 ? 1 : 0;
}

int initializeNvm(const std::uint8_t* data)
{
    if (data == nullptr)
        return 0;
    link::SysControl lock("InitializeNVM");
    if (!lock.held())
        return 0;
    NvmImage image{};
    if (ReadNvmImage(image) == 0) {
        link::DebugLog("Can not finish TestNVM");
        return 0;
    }
    // Bytes 16-27 outlive the reset, so they have to be saved before the image is cleared. Apart
    // from them, the date, the 24-byte block and the number at 70, the new image is zero.
    std::uint8_t edges[12];
    std::memcpy(edges, &image[16], sizeof edges);
    const NvmDate date = today();
    image.fill(0);
    std::memcpy(&image[16], edges, sizeof edges);
    // Month, day and year are 16-bit numbers, high byte first: 5 March 2024 is stored as 00 03 00
    // 05 07 E8.
    putBe16(&image[28], static_cast<std::uint16_t>(date.month));
    putBe16(&image[30], static_cast<std::uint16_t>(date.day));
    putBe16(&image[32], static_cast<std::uint16_t>(date.year));
    // Bytes 4-27 of the caller's data fill the block at 46, so data must hold at least 28 bytes;
    // its first four are not used.
    std::memcpy(&image[46], data + 4, 24);
    putBe16(&image[70], 15);
    return WriteNvmImage(image);
}

int readNvmData(std::uint8_t* record)
{
    if (record == nullptr)
        return 0;
    link::SysControl lock("ReadNVMData");
    if (!lock.held())
        return 0;
    // NvmSupported looks at the stored inquiry data, so that data is refreshed first.
    if (link::Inquiry() == 0)
        return 0;
    if (!NvmSupported()) {
        link::DebugLog("Didn't Support ReadNVMData");
        return 0;
    }
    NvmImage image{};
    // The caller's record is touched just after a complete read; on failure it keeps its old
    // content.
    if (ReadNvmImage(image) == 0)
        return 0;
    NvmImageToRecord(image.data(), record);
    return 1;
}

int writeNvmData(const std::uint8_t* record)
{
    if (record == nullptr)
        return 0;
    link::SysControl lock("WriteNVMData");
    if (!lock.held()) {
        link::DebugLog("SeizeSYSControl failed");
        return 0;
    }
    if (link::Inquiry() == 0)
        return 0;
    if (!NvmSupported()) {
        link::DebugLog("Didn't Support ReadWriteNVMData");
        return 0;
    }
    // The stored image is not read first, so each field is replaced from the record. To change one
    // field, a caller starts from what ReadNVMData returned.
    const NvmImage image = NvmRecordToImage(record);
    if (link::SendData(0x85, 0, image.data(), kNvmLength, link::kTimeoutData) == 0) {
        if (g.gTransport == link::TransportKind::ScsiScan) {
            link::DebugLog("SCSISCAN SendCmd Failed");
            link::SaveSenseTriple();
        } else {
            link::DebugLog("ASPI SendCmd Failed");
        }
        return 0;
    }
    return 1;
}

int readFlashInfo(std::uint8_t* info)
{
    if (info == nullptr)
        return 0;
    link::SysControl lock("ReadFlashRAMInfo");
    if (!lock.held())
        return 0;
    if (ensureScannerReady() == 0)
        return 0;
    std::uint8_t raw[kFlashInfoLength]{};
    if (link::ReadData(0x6A, 0, raw, kFlashInfoLength, 3000) == 0) {
        recordSense();
        return 0;
    }
    // The eight sizes at bytes 2-33 arrive high byte first and leave low byte first: 00 01 00 00
    // (65536) becomes 00 00 01 00, or 00 00 03 00 in mode 2. Bytes 0-1 and 34-39 pass through
    // unchanged.
    for (std::size_t i = 0; i < 8; ++i) {
        std::uint32_t size = be32(&raw[2 + 4 * i]);
        // Mode 2 keeps one grey value where the caller counts three colour values.
        if (gCalibration.gRawDataMode == 2)
            size *= 3;
        for (int b = 0; b < 4; ++b)
            raw[2 + 4 * i + b] = static_cast<std::uint8_t>(size >> (8 * b));
    }
    std::memcpy(info, raw, kFlashInfoLength);
    return 1;
}

// Reads `count` bytes of flash type `type` into `out` in transfers of at most 0x7FFF bytes.
int readFlashChunks(std::uint8_t* out, std::uint32_t count, std::uint8_t type)
{
    int result = 0;
    for (std::uint32_t done = 0; done < count;) {
        // A count of 70000 is fetched as 32767, 32767 and 4466 bytes.
        const std::uint32_t n = std::min(kFlashChunk, count - done);
        result = link::ReadData(0x6B, type, out + done, n, 20000);
        if (result == 0) {
            recordSense();
            // Chunks already read stay in the buffer, but the result of 0 marks the whole read as
            // failed.
            break;
        }
        link::DumpImage(out + done, n, "ShadingRawData.raw");
        done += n;
    }
    return result;
}

int readFlashData(std::uint8_t* buffer, std::uint32_t count, std::uint8_t type)
{
    if (count == 0 || buffer == nullptr)
        return 0;
    const std::uint8_t mode = gCalibration.gRawDataMode;
    // Reshaping needs both mode 4 and this driver flag. The size limit is tested before the buffer
    // is touched, so a refused call leaves it unchanged.
    const bool reshape = mode == 4 && (g.gDriverFlags & (1u << 17)) != 0;
    if (reshape && count > kPlanarLimit) {
        link::DebugLog("ReadFlashRAMData count too large", static_cast<long>(count), 1);
        g.gErrorCode = kErrFlashCount;
        return 0;
    }
    // Parts that no transfer reaches then read as zero and not as old buffer content.
    std::memset(buffer, 0, count);
    int result = 0;
    if (mode == 2) {
        std::vector<std::uint8_t> grey(kFlashChunk);
        // The scanner is asked for one grey byte per three requested. A count of 10 reads 3 bytes,
        // fills 9 and leaves the last at 0; a count below 3 reads nothing and returns 0.
        const std::uint32_t wanted = count / 3;
        for (std::uint32_t done = 0; done < wanted;) {
            // grey holds one chunk, so n must stay within it; readFlashChunks then needs a single
            // transfer per round.
            const std::uint32_t n = std::min(kFlashChunk, wanted - done);
            result = readFlashChunks(grey.data(), n, type);
            if (result == 0)
                break;
            // Each grey byte is repeated three times: the one at position 2 fills bytes 6-8.
            for (std::uint32_t i = 0; i < n; ++i)
                std::memset(buffer + 3 * std::size_t{done + i}, grey[i], 3);
            done += n;
        }
    } else {
        result = readFlashChunks(buffer, count, type);
    }
    if (reshape)
        PlanarToInterleaved(buffer, count);
    return result;
}

int writeFlashData(const std::uint8_t* buffer, std::uint32_t count, std::uint8_t type)
{
    if (buffer == nullptr)
        return 0;
    // Stays 0 for a count of 0, so an empty write is reported as failure. When a later chunk
    // fails, the earlier ones have already been sent.
    int result = 0;
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t n = std::min(kFlashChunk, count - done);
        result = link::SendData(0x86, type, buffer + done, n, link::kTimeoutData);
        if (result == 0) {
            recordSense();
            break;
        }
        done += n;
        link::DebugLog("WriteFlashRAMData of Size for firmware", static_cast<long>(count - done), 1);
    }
    return result;
}

} // namespace

} // namespace tovarin::services

namespace sv = tovarin::services;
namespace sl = tovarin::link;

int TestNVM(void)
{
    return sl::guardedExport([] { return sv::testNvm(); });
}

int InitializeNVM(std::uint8_t* data)
{
    return sl::guardedExport([&] { return sv::initializeNvm(data); });
}

int ReadNVMData(NVMRecord* record)
{
    // The record is handled as raw bytes, so NVMRecord has to match the offsets in kNvmFields with
    // no padding between its fields.
    return sl::guardedExport([&] { return sv::readNvmData(reinterpret_cast<std::uint8_t*>(record)); });
}

int WriteNVMData(NVMRecord* record)
{
    return sl::guardedExport([&] { return sv::writeNvmData(reinterpret_cast<const std::uint8_t*>(record)); });
}

int ReadFlashRAMInfo(std::uint8_t* info40)
{
    return sl::guardedExport([&] { return sv::readFlashInfo(info40); });
}

int ReadFlashRAMData(std::uint8_t* buffer, std::uint32_t count, int flashDataType)
{
    // The type is cut to its low byte before it becomes the transfer qualifier.
    return sl::guardedExport(
        [&] { return sv::readFlashData(buffer, count, static_cast<std::uint8_t>(flashDataType)); });
}

int WriteFlashRAMData(std::uint8_t* buffer, std::uint32_t count, int flashDataType)
{
    return sl::guardedExport(
        [&] { return sv::writeFlashData(buffer, count, static_cast<std::uint8_t>(flashDataType)); });
}

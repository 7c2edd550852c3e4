// The SCSI command set on both transports and the dispatch by gTransport.
#include "link/commands.h"

#include "link/state.h"
#include "link/trace.h"
#include "link/transport.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tovarin::link {
namespace {

using scsi::Direction;
using Cdb6 = std::array<std::uint8_t, 6>;
using Cdb10 = std::array<std::uint8_t, 10>;

// Opcodes below 0x20 take six-byte command blocks and 0x24 to 0x31 take ten-byte ones, so an
// opcode's value decides whether its command below is built as Cdb6 or Cdb10.
constexpr std::uint8_t kOpTestUnitReady = 0x00;
constexpr std::uint8_t kOpRequestSense = 0x03;
constexpr std::uint8_t kOpReadStatus = 0x08;
constexpr std::uint8_t kOpInquiry = 0x12;
constexpr std::uint8_t kOpReserve = 0x16;
constexpr std::uint8_t kOpRelease = 0x17;
constexpr std::uint8_t kOpScan = 0x1B;
constexpr std::uint8_t kOpSetWindow = 0x24;
constexpr std::uint8_t kOpRead10 = 0x28;
constexpr std::uint8_t kOpSend10 = 0x2A;
constexpr std::uint8_t kOpObjectPosition = 0x31;

constexpr std::uint8_t kImageData = 0x00; // READ(10) data type of image lines

constexpr std::size_t kWindowDataLength = kWindowHeaderLength + kWindowDescriptorLength; // 70
constexpr std::size_t kVendorBlockCodeOffset = kWindowHeaderLength + 40;

// Always returns false, which the int functions below pass on as 0, their failure value. Setting
// gErrorCode first matters because TranslateStatus reports a nonzero error code ahead of any sense
// data.
bool noTransport() {
    g.gErrorCode = kErrNoScanner;
    return false;
}

// The ASPI forms need gScratch, which exists once InitializeDriver allocated the work buffers.
bool haveScratch() { return g.gScratch() != nullptr || noTransport(); }

// The default adapter and target are read from the global state at each call, so a command follows
// whatever scanner is selected at that moment. wholeTransfer is not set here, which is why
// aspi::ReadData fills its own AspiCommand. The cdb span only borrows the caller's array; that is
// enough because ExecAspi copies the bytes into the request block before sending.
int aspiExec(std::span<const std::uint8_t> cdb, Direction direction, std::uint8_t* data, std::uint32_t length,
             std::uint32_t timeoutMs, AspiRule rule = AspiRule::Plain, std::uint8_t adapter = g.gHaId,
             std::int32_t targetIndex = g.gTargetIndex, std::uint8_t dataType = 0) {
    AspiCommand c;
    c.cdb = cdb;
    c.direction = direction;
    c.data = data;
    c.length = length;
    c.adapter = adapter;
    c.targetIndex = targetIndex;
    c.timeoutMs = timeoutMs;
    c.rule = rule;
    c.dataType = dataType;
    return ExecAspi(c);
}

} // namespace

// --- Still-image forms ---------------------------------------------------------------------------

namespace scsiscan {

int TestUnitReady() {
    const Cdb6 cdb{kOpTestUnitReady, 0, 0, 0, 0, 0};
    return ExecScsiScan(cdb, Direction::None, nullptr, 0);
}

// No data buffer is passed even though the block asks for kSenseLength bytes; ReleaseUnit looks
// for the outcome in gSenseBuffer afterwards.
int RequestSense() {
    const Cdb6 cdb{kOpRequestSense, 0, 0, 0, static_cast<std::uint8_t>(kSenseLength), 0};
    return ExecScsiScan(cdb, Direction::None, nullptr, 0);
}

// The answer is requested straight into gInquiryData, without the device-type check that the ASPI
// form makes before it keeps a record.
int Inquiry() {
    const Cdb6 cdb{kOpInquiry, 0, 0, 0, static_cast<std::uint8_t>(kInquiryLength), 0};
    return ExecScsiScan(cdb, Direction::In, g.gInquiryData.data(), kInquiryLength);
}

int ReserveUnit() {
    const Cdb6 cdb{kOpReserve, 0, 0, 0, 0, 0};
    return ExecScsiScan(cdb, Direction::None, nullptr, 0);
}

// A failed release is followed by a sense request to tell two cases apart. If key, code or
// qualifier is nonzero, the scanner did answer, so the error code is reset and the sense data can
// explain the failure; if all three are zero, the scanner is reported as absent. The result is 0
// in both cases.
int ReleaseUnit() {
    const Cdb6 cdb{kOpRelease, 0, 0, 0, 0, 0};
    if (ExecScsiScan(cdb, Direction::None, nullptr, 0) == 1) return 1;
    RequestSense();
    const bool sense = (g.gSenseBuffer[2] & 0x0F) != 0 || g.gSenseBuffer[12] != 0 || g.gSenseBuffer[13] != 0;
    g.gErrorCode = sense ? kErrNone : kErrNoScanner;
    return 0;
}

int ReadStatusByte(std::uint8_t* status) {
    const Cdb6 cdb{kOpReadStatus, 0, 0, 0, 1, 0};
    const int ok = ExecScsiScan(cdb, Direction::In, status, 1);
    if (ok == 0) {
        DebugLog2("uchSrbStatus", 4);
        DebugLog2("IOResult", ok);
    }
    return ok;
}

// Only the lowest bit of each argument counts, and both land in the last command byte: (1, 0)
// gives 0x80, (0, 1) gives 0x40 and (1, 1) gives 0xC0.
int ScanCommand(int bit7, int bit6) {
    const Cdb6 cdb{kOpScan, 0, 0, 0, 0, static_cast<std::uint8_t>(((bit7 & 1) << 7) | ((bit6 & 1) << 6))};
    return ExecScsiScan(cdb, Direction::None, nullptr, 0);
}

// Sends the window template as it stands, always at its full length and without reserving the
// unit. The ASPI form differs on both points.
int SetWindow() {
    Cdb10 cdb{kOpSetWindow, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(kWindowDataLength), 0};
    return ExecScsiScan(cdb, Direction::Out, g.gWindowData.data(), kWindowDataLength);
}

// An empty read succeeds without issuing a command. For types that ReadMustBeWhole names, the
// moved byte count must equal the request: asking for 1000 image bytes and getting 900 fails. For
// other types a short transfer still returns 1, and the caller is not told the count.
int ReadData(std::uint8_t dataType, std::uint16_t qualifier, std::uint8_t* buffer, std::uint32_t length) {
    if (length == 0) return 1;
    Cdb10 cdb{};
    BuildDataCdb(kOpRead10, dataType, qualifier, length, cdb.data());
    std::size_t moved = 0;
    if (ExecScsiScan(cdb, Direction::In, buffer, length, &moved) == 0) return 0;
    if (ReadMustBeWhole(dataType) && moved != length) {
        // Page data that did not fill the request would become a page with a hole, or correct one
        // with half a table.
        DebugLog(dataType == kImageData ? "Image data transfer short, bytes" : "Page data transfer short, bytes",
                 static_cast<long>(moved), 1);
        // Clears sense bytes left from an earlier command, so that a later SaveSenseTriple cannot
        // attach them to this failure.
        g.gSenseBuffer.fill(0);
        g.gErrorCode = kErrReadPipeline;
        return 0;
    }
    return 1;
}

// Types with a fixed size are checked before anything is sent: type 0x85 must come with exactly
// 128 bytes. A required size of 0 means the type has no fixed size, so any length passes, and
// length 0 goes out as a command without a data phase.
int SendData(std::uint8_t dataType, std::uint16_t qualifier, const std::uint8_t* buffer, std::uint32_t length) {
    const std::uint32_t required = ScsiScanSendLength(dataType);
    if (required != 0 && length != required) return 0;
    Cdb10 cdb{};
    BuildDataCdb(kOpSend10, dataType, qualifier, length, cdb.data());
    // The endpoint only reads the buffer for an outgoing transfer.
    return ExecScsiScan(cdb, length > 0 ? Direction::Out : Direction::None, const_cast<std::uint8_t*>(buffer), length);
}

int ObjectPosition(std::uint8_t positionCode) {
    const Cdb10 cdb{kOpObjectPosition, positionCode, 0, 0, 0, 0, 0, 0, 0, 0};
    return ExecScsiScan(cdb, Direction::None, nullptr, 0);
}

} // namespace scsiscan

// --- ASPI forms ----------------------------------------------------------------------------------

namespace aspi {

int TestUnitReady(std::uint8_t adapter, std::int32_t targetIndex) {
    const Cdb6 cdb{kOpTestUnitReady, 0, 0, 0, 0, 0};
    return aspiExec(cdb, Direction::None, nullptr, 0, kTimeoutTestUnitReady, AspiRule::Plain, adapter, targetIndex);
}

// The record is cleared before the first possible failure, so no earlier scanner's identity
// survives a failed inquiry. A return of 1 means only that the command completed: a first byte of
// 0x06 (connected, scanner) is kept, while 0x00 (disk) or 0x26 (not connected) leaves the record
// zeroed. Callers looking for a scanner must therefore examine gInquiryData too.
int Inquiry(std::uint8_t adapter, std::int32_t targetIndex) {
    g.gInquiryData.fill(0);
    if (!haveScratch()) return 0;
    const Cdb6 cdb{kOpInquiry, 0, 0, 0, static_cast<std::uint8_t>(kInquiryLength), 0};
    std::uint8_t* scratch = g.gScratch();
    std::memset(scratch, 0, kInquiryLength);
    if (aspiExec(cdb, Direction::In, scratch, kInquiryLength, kTimeoutInquiry, AspiRule::Plain, adapter,
                 targetIndex) == 0)
        return 0;
    // Only a connected scanner's answer is kept; anything else leaves the record cleared.
    if ((scratch[0] & 0xE0) == 0 && (scratch[0] & 0x1F) == 6)
        std::memcpy(g.gInquiryData.data(), scratch, kInquiryLength);
    return 1;
}

int ReserveUnit() {
    const Cdb6 cdb{kOpReserve, 0, 0, 0, 0, 0};
    return aspiExec(cdb, Direction::None, nullptr, 0, kTimeoutReserve);
}

int ReleaseUnit() {
    const Cdb6 cdb{kOpRelease, 0, 0, 0, 0, 0};
    return aspiExec(cdb, Direction::None, nullptr, 0, kTimeoutRelease);
}

// The scratch byte is zeroed first, so a command that delivers nothing yields status 0. When
// scratch exists, *status is written even if the command fails, so the return value must be
// checked before the byte is believed. A null status is accepted.
int ReadStatusByte(std::uint8_t* status) {
    if (!haveScratch()) return 0;
    const Cdb6 cdb{kOpReadStatus, 0, 0, 0, 1, 0};
    std::uint8_t* scratch = g.gScratch();
    scratch[0] = 0;
    const int ok = aspiExec(cdb, Direction::In, scratch, 1, kTimeoutStatusByte);
    if (status != nullptr) *status = scratch[0];
    return ok;
}

// Both flag bits come from the ability flags, not from the caller: bit 16 sets 0x40 and bit 20
// sets 0x80. The one-byte data phase is the list of windows to scan. Under AspiRule::Scan, a check
// condition with sense key 6 (unit attention) still counts as success.
int ScanCommand() {
    if (!haveScratch()) return 0;
    std::uint8_t flags = 0;
    if (g.gAbilityFlags1 & (1u << 16)) flags |= 0x40;
    if (g.gAbilityFlags1 & (1u << 20)) flags |= 0x80;
    const Cdb6 cdb{kOpScan, 0, 0, 0, 1, flags};
    std::uint8_t* scratch = g.gScratch();
    scratch[0] = 0; // window identifier 0
    return aspiExec(cdb, Direction::Out, scratch, 1, kTimeoutScan, AspiRule::Scan);
}

// The unit is reserved first, and no window is sent if that fails. The reservation is still held
// on return; ReleaseUnit ends it.
int SetWindow() {
    if (!haveScratch()) return 0;
    if (ReserveUnit() == 0) return 0;
    std::uint8_t descriptorLength = 51;
    // Both bits 0 and 2 of inquiry byte 39 are needed for the 63-byte form; 0x04 alone is not
    // enough. This reads the stored record, so Inquiry must have run before: a cleared record
    // falls through to the ability flag or to 51.
    if ((g.gInquiryData[39] & 0x05) == 0x05)
        descriptorLength = 63;
    else if (g.gAbilityFlags1 & (1u << 1))
        descriptorLength = 58;
    const auto listLength = static_cast<std::uint8_t>(kWindowHeaderLength + descriptorLength);
    std::uint8_t* scratch = g.gScratch();
    // The scratch block still holds the last command's data: the descriptor is cut or padded with
    // zeros to the length sent, never filled from what happened to be there.
    std::memset(scratch, 0, listLength);
    // The smaller length bounds the copy in both directions. With the eight-byte SCSI window
    // header, a 51-byte descriptor gives a list of 59 and cuts the 70-byte template, while a
    // 63-byte one gives 71 and leaves the last byte zero.
    std::memcpy(scratch, g.gWindowData.data(), std::min<std::size_t>(kWindowDataLength, listLength));
    // Bytes 6 and 7 hold the descriptor length, high byte first. They replace the template's own
    // value, which need not match the length chosen here.
    scratch[6] = 0;
    scratch[7] = descriptorLength;
    const Cdb10 cdb{kOpSetWindow, 0, 0, 0, 0, 0, 0, 0, listLength, 0};
    return aspiExec(cdb, Direction::Out, scratch, listLength, kTimeoutSetWindow);
}

// Needs no scratch block, since ExecAspi moves the data through its bounce buffer into the
// caller's.
int ReadData(std::uint8_t dataType, std::uint16_t qualifier, std::uint8_t* buffer, std::uint32_t length,
             std::uint32_t timeoutMs) {
    if (length == 0) return 1;
    Cdb10 cdb{};
    BuildDataCdb(kOpRead10, dataType, qualifier, length, cdb.data());
    AspiCommand c;
    c.cdb = cdb;
    c.direction = Direction::In;
    c.data = buffer;
    c.length = length;
    c.adapter = g.gHaId;
    c.targetIndex = g.gTargetIndex;
    c.timeoutMs = timeoutMs;
    c.rule = AspiRule::Read;
    c.dataType = dataType;
    // Decides what an overrun or underrun reported by the host adapter means: failure with
    // kErrReadPipeline for these types, success for the rest.
    c.wholeTransfer = ReadMustBeWhole(dataType);
    return ExecAspi(c);
}

// Unlike the still-image form, this does not check the length against ScsiScanSendLength.
int SendData(std::uint8_t dataType, std::uint16_t qualifier, const std::uint8_t* buffer, std::uint32_t length,
             std::uint32_t timeoutMs) {
    Cdb10 cdb{};
    BuildDataCdb(kOpSend10, dataType, qualifier, length, cdb.data());
    // Outgoing data are only read (copied into the request's bounce buffer).
    return aspiExec(cdb, length > 0 ? Direction::Out : Direction::None, const_cast<std::uint8_t*>(buffer), length,
                    timeoutMs);
}

int ObjectPosition(std::uint8_t positionCode) {
    const Cdb10 cdb{kOpObjectPosition, positionCode, 0, 0, 0, 0, 0, 0, 0, 0};
    return aspiExec(cdb, Direction::None, nullptr, 0, kTimeoutObjectPosition);
}

} // namespace aspi

// --- Dispatch by gTransport ----------------------------------------------------------------------

int TestUnitReady() { return TestUnitReady(g.gHaId, g.gTargetIndex); }

// The adapter and target matter only on ASPI; the still-image transport ignores them.
int TestUnitReady(std::uint8_t adapter, std::int32_t targetIndex) {
    switch (g.gTransport) {
    case TransportKind::ScsiScan: return scsiscan::TestUnitReady();
    case TransportKind::Aspi: return aspi::TestUnitReady(adapter, targetIndex);
    case TransportKind::None: break;
    }
    return noTransport();
}

int Inquiry() { return Inquiry(g.gHaId, g.gTargetIndex); }

int Inquiry(std::uint8_t adapter, std::int32_t targetIndex) {
    switch (g.gTransport) {
    case TransportKind::ScsiScan: return scsiscan::Inquiry();
    case TransportKind::Aspi: return aspi::Inquiry(adapter, targetIndex);
    case TransportKind::None: break;
    }
    return noTransport();
}

int ReserveUnit() {
    switch (g.gTransport) {
    case TransportKind::ScsiScan: return scsiscan::ReserveUnit();
    case TransportKind::Aspi: return aspi::ReserveUnit();
    case TransportKind::None: break;
    }
    return noTransport();
}

int ReleaseUnit() {
    switch (g.gTransport) {
    case TransportKind::ScsiScan: return scsiscan::ReleaseUnit();
    case TransportKind::Aspi: return aspi::ReleaseUnit();
    case TransportKind::None: break;
    }
    return noTransport();
}

// Has no ASPI branch because ExecAspi takes the sense bytes from the completed request itself, so
// no separate command is needed there.
int RequestSense() {
    if (g.gTransport == TransportKind::ScsiScan) return scsiscan::RequestSense();
    return noTransport();
}

int ReadStatusByte(std::uint8_t* status) {
    switch (g.gTransport) {
    case TransportKind::ScsiScan: return scsiscan::ReadStatusByte(status);
    case TransportKind::Aspi: return aspi::ReadStatusByte(status);
    case TransportKind::None: break;
    }
    return noTransport();
}

// The two bits reach only the still-image form; the ASPI form derives its own from gAbilityFlags1.
int ScanCommand(int bit7, int bit6) {
    switch (g.gTransport) {
    case TransportKind::ScsiScan: return scsiscan::ScanCommand(bit7, bit6);
    case TransportKind::Aspi: return aspi::ScanCommand();
    case TransportKind::None: break;
    }
    return noTransport();
}

int SetWindow() {
    switch (g.gTransport) {
    case TransportKind::ScsiScan: return scsiscan::SetWindow();
    case TransportKind::Aspi: return aspi::SetWindow();
    case TransportKind::None: break;
    }
    return noTransport();
}

// timeoutMs is honoured only on ASPI; the still-image form takes no time-out.
int ReadData(std::uint8_t dataType, std::uint16_t qualifier, std::uint8_t* buffer, std::uint32_t length,
             std::uint32_t timeoutMs) {
    switch (g.gTransport) {
    case TransportKind::ScsiScan: return scsiscan::ReadData(dataType, qualifier, buffer, length);
    case TransportKind::Aspi: return aspi::ReadData(dataType, qualifier, buffer, length, timeoutMs);
    case TransportKind::None: break;
    }
    // An empty read succeeds even with no transport chosen, matching both transport forms.
    // SendData makes no such exception.
    return length == 0 ? 1 : noTransport();
}

int SendData(std::uint8_t dataType, std::uint16_t qualifier, const std::uint8_t* buffer, std::uint32_t length,
             std::uint32_t timeoutMs) {
    switch (g.gTransport) {
    case TransportKind::ScsiScan: return scsiscan::SendData(dataType, qualifier, buffer, length);
    case TransportKind::Aspi: return aspi::SendData(dataType, qualifier, buffer, length, timeoutMs);
    case TransportKind::None: break;
    }
    return noTransport();
}

int ObjectPosition(std::uint8_t positionCode) {
    switch (g.gTransport) {
    case TransportKind::ScsiScan: return scsiscan::ObjectPosition(positionCode);
    case TransportKind::Aspi: return aspi::ObjectPosition(positionCode);
    case TransportKind::None: break;
    }
    return noTransport();
}

// Both SetWindow forms send from gWindowData, so this has to run before them. Offset 40 of the
// descriptor lies inside even the shortest, 51-byte form, so the byte is never cut off.
void PrepareCommandTemplates() { g.gWindowData[kVendorBlockCodeOffset] = 0xFF; }

// cdb must have room for ten bytes. Qualifier and length are stored high byte first, so a length
// of 0x012345 becomes 01 23 45 in bytes 6 to 8. The length field has 24 bits, so callers must keep
// lengths at or below 0xFFFFFF.
void BuildDataCdb(std::uint8_t opcode, std::uint8_t dataType, std::uint16_t qualifier, std::uint32_t length,
                  std::uint8_t* cdb) {
    std::memset(cdb, 0, 10);
    cdb[0] = opcode;
    cdb[2] = dataType;
    cdb[4] = static_cast<std::uint8_t>(qualifier >> 8);
    cdb[5] = static_cast<std::uint8_t>(qualifier);
    cdb[6] = static_cast<std::uint8_t>(length >> 16);
    cdb[7] = static_cast<std::uint8_t>(length >> 8);
    cdb[8] = static_cast<std::uint8_t>(length);
}

// Both transports consult this list, so a type added here becomes strict on each of them.
bool ReadMustBeWhole(std::uint8_t dataType) {
    switch (dataType) {
    case kImageData:
    case 0x61: // shading data, one channel
    case 0x62: // shading data, three channels
    case 0x68: // whether the scanner asks for host shading
    case 0x70: // raw calibration image format
    case 0x71: // raw calibration image
    case 0x9B: // background raster
        return true;
    default:
        return false;
    }
}

// Returns the exact byte count for a type, or 0 when none is prescribed; 0 does not mean that the
// type is refused.
std::uint32_t ScsiScanSendLength(std::uint8_t dataType) {
    switch (dataType) {
    case 0x41: return 2;
    case 0x83: return 18;
    case 0x84: return 1;
    case 0x85: return 128;
    case 0x87: return 8;
    case 0x88: return 8;
    case 0x89: return 6;
    case 0x90: return 2;
    case 0x91: return 8;
    case 0x92: return 8;
    case 0x93: return 16;
    case 0x94: return 32;
    case 0x95: return 2;
    case 0xA0: return 1;
    case 0xA1: return 1;
    case 0xA2: return 2;
    case 0xB0: return 3;
    default: return 0;
    }
}

// Moves the sense data rather than copying it: the buffer is wiped at the end, so a second call
// without a new command in between would overwrite the triple with zeros.
void SaveSenseTriple() {
    g.SenseKey = g.gSenseBuffer[2] & 0x0F;
    g.SenseCode = g.gSenseBuffer[12];
    g.SenseState = g.gSenseBuffer[13];
    DebugLog("SenseKey", g.SenseKey, 1);
    DebugLog("SenseCode", g.SenseCode, 1);
    DebugLog("SenseState", g.SenseState, 1);
    g.gSenseBuffer.fill(0);
}

// Sources are tried in order: a nonzero error code wins, an all-zero triple means no scanner, then
// the sense key, refined by the table. Key 5 with 0x24/0x00 gives 117, while key 5 with a pair not
// in the table falls back to 116.
int TranslateStatus(int errorCode, std::uint8_t senseKey, std::uint8_t senseCode, std::uint8_t senseState) {
    if (errorCode != 0) return errorCode;
    if (senseKey == 0 && senseCode == 0 && senseState == 0) return kErrNoScanner;
    int code = 123;
    switch (senseKey) {
    // Keys 2 and 11 return at once, so their additional codes never reach the table; the other
    // keys only set a fallback.
    case 2: return 101;
    case 11: return 159;
    case 3: code = 103; break;
    case 4: code = 251; break;
    case 5: code = 116; break;
    case 0:
    case 6: code = 0; break;
    default: code = 123; break;
    }
    struct Row {
        std::uint8_t asc, ascq;
        int code;
    };
    static constexpr Row kTable[] = {
        {0x00, 0x00, 123}, {0x00, 0x06, 163}, {0x15, 0x01, 114}, {0x1A, 0x00, 151}, {0x20, 0x00, 116},
        {0x24, 0x00, 117}, {0x25, 0x00, 118}, {0x26, 0x00, 119}, {0x26, 0x01, 118}, {0x26, 0x02, 119},
        {0x29, 0x00, 0},   {0x2C, 0x00, 120}, {0x2F, 0x00, 130}, {0x3D, 0x00, 121}, {0x43, 0x00, 121},
        {0x49, 0x00, 121}, {0x44, 0x00, 109}, {0x47, 0x00, 174}, {0x60, 0x00, 177}, {0x62, 0x00, 115},
        {0x80, 0x01, 103}, {0x80, 0x02, 104}, {0x80, 0x03, 105}, {0x80, 0x04, 106}, {0x80, 0x05, 187},
        {0x80, 0x06, 108}, {0xA0, 0x01, 115},
    };
    // A match overrides the key's fallback whatever the key was. Because 0x00/0x00 is itself a
    // row, key 3 with no additional code gives 123, not 103.
    for (const Row& row : kTable) {
        if (row.asc == senseCode && row.ascq == senseState) return row.code;
    }
    return code;
}

} // namespace tovarin::link

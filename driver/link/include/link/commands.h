// The SCSI command operations of the driver, one implementation per transport, chosen by gTransport.
#pragma once

#include <cstdint>

namespace tovarin::link {

// ASPI time-outs of the command operations, milliseconds (the still-image transport ignores them).
inline constexpr std::uint32_t kTimeoutTestUnitReady = 4000;
inline constexpr std::uint32_t kTimeoutStatusByte = 20000;
inline constexpr std::uint32_t kTimeoutInquiry = 50000;
inline constexpr std::uint32_t kTimeoutReserve = 3000;
inline constexpr std::uint32_t kTimeoutRelease = 50000;
inline constexpr std::uint32_t kTimeoutScan = 60000;
inline constexpr std::uint32_t kTimeoutSetWindow = 50000;
inline constexpr std::uint32_t kTimeoutObjectPosition = 10000;
inline constexpr std::uint32_t kTimeoutData = 120000; // the usual READ(10)/SEND(10) time-out

// Every operation returns 1 on success and 0 on failure. On failure the reason is in gErrorCode
// (129 when nothing answered) or, on the ASPI transport, already in the sense triple; on the
// still-image transport the sense stays in gSenseBuffer until the caller runs SaveSenseTriple().
// With no usable transport (none chosen, or the ASPI manager not loaded) nothing is sent and the
// operation fails with gErrorCode 129. Buffers belong to the caller and are only used during the call;
// ReadData/SendData do not check them against the length.

// TEST UNIT READY at the chosen address.
int TestUnitReady();
// TEST UNIT READY at an explicit ASPI address (adapter, target index 0-7); the still-image
// transport ignores the address.
int TestUnitReady(std::uint8_t adapter, std::int32_t targetIndex);

// INQUIRY (96 bytes) into gInquiryData, at the chosen address or an explicit ASPI address.
int Inquiry();
int Inquiry(std::uint8_t adapter, std::int32_t targetIndex);

int ReserveUnit();
int ReleaseUnit();

// REQUEST SENSE into gSenseBuffer (still-image transport only; its result is informative).
int RequestSense();

// READ status byte (feeder status); `status` receives the byte (ASPI: whatever the result).
int ReadStatusByte(std::uint8_t* status);

// SCAN. Still-image form: byte 5 = (bit7 << 7) | (bit6 << 6), no data. ASPI form: a one-byte window
// list (identifier 0); byte 5 takes 0x40 / 0x80 from gAbilityFlags1 bits 16 / 20; the two
// arguments are not used. ASPI success rule: adapter status 0 or 0x12 with target status 0, or a
// unit attention (sense triple saved).
int ScanCommand(int bit7 = 0, int bit6 = 0);

// SET WINDOW with the header and descriptor held in gWindowData. Still-image: 70 bytes. ASPI:
// RESERVE UNIT first, then 71/63, 66/58 or 59/51 bytes (parameter list / descriptor length) by
// INQUIRY byte 39 and gAbilityFlags1 bit 1; the descriptor length lands in header bytes 6-7.
int SetWindow();

// READ(10) with data type code and qualifier; a length of 0 succeeds without traffic. ASPI also
// accepts a data overrun/underrun, except for image data (type 0): image data that does not fill
// the request exactly fails on both transports with gErrorCode 186. `timeoutMs` applies to ASPI only.
int ReadData(std::uint8_t dataType, std::uint16_t qualifier, std::uint8_t* buffer, std::uint32_t length,
             std::uint32_t timeoutMs = kTimeoutData);

// SEND(10) with data type code and qualifier. The still-image transport refuses (returns 0 without
// sending and without touching gErrorCode) a length that does not fit the data type.
int SendData(std::uint8_t dataType, std::uint16_t qualifier, const std::uint8_t* buffer, std::uint32_t length,
             std::uint32_t timeoutMs = kTimeoutData);

// OBJECT POSITION with a position code (4 or 8).
int ObjectPosition(std::uint8_t positionCode);

// The per-transport implementations behind the operations above, for code that must use one
// transport whatever gTransport says (discovery).
namespace scsiscan {
int TestUnitReady();
int Inquiry();
int ReserveUnit();
int ReleaseUnit();
int RequestSense();
int ReadStatusByte(std::uint8_t* status);
int ScanCommand(int bit7, int bit6);
int SetWindow();
int ReadData(std::uint8_t dataType, std::uint16_t qualifier, std::uint8_t* buffer, std::uint32_t length);
int SendData(std::uint8_t dataType, std::uint16_t qualifier, const std::uint8_t* buffer, std::uint32_t length);
int ObjectPosition(std::uint8_t positionCode);
} // namespace scsiscan

namespace aspi {
int TestUnitReady(std::uint8_t adapter, std::int32_t targetIndex);
int Inquiry(std::uint8_t adapter, std::int32_t targetIndex);
int ReserveUnit();
int ReleaseUnit();
int ReadStatusByte(std::uint8_t* status);
int ScanCommand();
int SetWindow();
int ReadData(std::uint8_t dataType, std::uint16_t qualifier, std::uint8_t* buffer, std::uint32_t length,
             std::uint32_t timeoutMs);
int SendData(std::uint8_t dataType, std::uint16_t qualifier, const std::uint8_t* buffer, std::uint32_t length,
             std::uint32_t timeoutMs);
int ObjectPosition(std::uint8_t positionCode);
} // namespace aspi

// Fills the fixed bytes of the ASPI command templates (done once by InitializeScanner).
void PrepareCommandTemplates();

// Copies the sense triple out of gSenseBuffer (key masked to 4 bits), traces it under "SenseKey",
// "SenseCode" and "SenseState" and clears gSenseBuffer. What an export runs after a failed
// still-image command.
void SaveSenseTriple();

// The length the still-image SEND(10) requires for a data type; 0 means any length.
std::uint32_t ScsiScanSendLength(std::uint8_t dataType);

// Data a page is made of or corrected with: a READ of it that moves fewer bytes than asked fails
// (186) on both transports. Other data types keep what a short transfer delivered (a calibration
// information block, for one, keeps the bytes it did not cover).
bool ReadMustBeWhole(std::uint8_t dataType);

// Builds a 10-byte READ(10)/SEND(10) CDB: opcode, data type code in byte 2, qualifier in bytes 4-5
// and a 24-bit length in bytes 6-8, all big-endian.
void BuildDataCdb(std::uint8_t opcode, std::uint8_t dataType, std::uint16_t qualifier, std::uint32_t length,
                  std::uint8_t* cdb);

// Byte-order helpers: every number exchanged with the scanner is big-endian.
constexpr std::uint16_t SwapWORD(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }
constexpr std::uint32_t SwapDWORD(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

// Status code for the saved failure: gErrorCode when set, else the sense translation table.
int TranslateStatus(int errorCode, std::uint8_t senseKey, std::uint8_t senseCode, std::uint8_t senseState);

} // namespace tovarin::link

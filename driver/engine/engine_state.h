// Scan engine state of this process: the stored scan parameters, window results, tables and buffers.
#pragma once

#include "line_ring.h"
#include "scaling.h"
#include "shading.h"
#include "tone_tables.h"

#include "platform/unique_fd.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tovarin::engine {

// Keeps the scan engine's state between calls in one process-wide object, ge: the caller's
// parameter record, line sizes, scaling, tones, calibration, rear-page storage and read counters.
// ApRecord builds its 16-bit fields from single bytes, so neither the host's byte order nor a
// field's alignment matters. The counters form a struct of their own, so a start can reset them
// together and leave the other state alone.
inline constexpr std::size_t kApLength = 69;

// The caller's 69-byte scan parameter record, little-endian, read and written by field.
class ApRecord {
public:
    // Starts as all zeros, so every accessor returns 0 until the record is filled.
    std::array<std::uint8_t, kApLength> bytes{};

    // Low byte first: 2C 01 reads as 300. The index is not checked, so `at` may be at most 67,
    // which leaves room for the second byte.
    [[nodiscard]] std::uint16_t u16(std::size_t at) const
    {
        return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    }
    // The inverse of u16 with the same limit on `at`; 300 is stored as 2C 01.
    void setU16(std::size_t at, std::uint16_t v)
    {
        bytes[at] = static_cast<std::uint8_t>(v);
        bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }

    [[nodiscard]] std::uint16_t Left() const { return u16(0); }
    [[nodiscard]] std::uint16_t Top() const { return u16(2); }
    [[nodiscard]] std::uint16_t Width() const { return u16(4); }
    [[nodiscard]] std::uint16_t Length() const { return u16(6); }
    [[nodiscard]] std::uint16_t PixelNum() const { return u16(8); }
    [[nodiscard]] std::uint16_t LineNum() const { return u16(10); }
    [[nodiscard]] std::uint8_t ScanMode() const { return bytes[12]; }
    [[nodiscard]] std::uint8_t ScanMethod() const { return bytes[13]; }
    [[nodiscard]] std::uint8_t BitsPerPixel() const { return bytes[14]; }
    [[nodiscard]] std::uint8_t ScanSpeed() const { return bytes[15]; }
    // Stored as a raw byte but read as signed, so 0xF6 means -10. Brightness works the same way,
    // while Highlight and Shadow are unsigned.
    [[nodiscard]] std::int8_t Contrast() const { return static_cast<std::int8_t>(bytes[16]); }
    [[nodiscard]] std::int8_t Brightness() const { return static_cast<std::int8_t>(bytes[17]); }
    [[nodiscard]] std::uint8_t HTPatternNo() const { return bytes[18]; }
    [[nodiscard]] std::uint8_t Highlight() const { return bytes[19]; }
    [[nodiscard]] std::uint8_t Shadow() const { return bytes[20]; }
    [[nodiscard]] std::uint8_t ColorFilter() const { return bytes[21]; }
    [[nodiscard]] std::uint8_t Invert() const { return bytes[22]; }
    // The word starts at 24, right after byte 23, which has no named accessor.
    [[nodiscard]] std::uint16_t ExtScanParam() const { return u16(24); }
    [[nodiscard]] std::uint16_t RExposure() const { return u16(26); }
    [[nodiscard]] std::uint16_t GExposure() const { return u16(28); }
    [[nodiscard]] std::uint16_t BExposure() const { return u16(30); }
    [[nodiscard]] std::uint16_t XResolution() const { return u16(32); }
    [[nodiscard]] std::uint16_t YResolution() const { return u16(34); }
    // An odd offset, which an ordinary struct of 16-bit members would not reproduce without
    // packing; reading by bytes avoids that.
    [[nodiscard]] std::uint16_t wPaperLength() const { return u16(63); }

    // The named setters write through to the same bytes the getters read, so a changed value shows
    // at once and the rest of the record stays as the caller gave it.
    void setPixelNum(std::uint16_t v) { setU16(8, v); }
    void setLineNum(std::uint16_t v) { setU16(10, v); }
    void setBitsPerPixel(std::uint8_t v) { bytes[14] = v; }
    void setExtScanParam(std::uint16_t v) { setU16(24, v); }
    void setXResolution(std::uint16_t v) { setU16(32, v); }
    void setYResolution(std::uint16_t v) { setU16(34, v); }
};

// ExtScanParam bits.
inline constexpr std::uint16_t kExtLongForm = 1u << 15;
// These are masks for the whole word from ExtScanParam(), not byte positions. This one is 0x4000,
// which in the little-endian record is bit 6 of byte 25.
inline constexpr std::uint16_t kExtPrescan = 1u << 14;
inline constexpr std::uint16_t kExtControlBit = 1u << 13;
inline constexpr std::uint16_t kExtOldResolutions = 1u << 12;
inline constexpr std::uint16_t kExtCapEx = 1u << 7;
inline constexpr std::uint16_t kExtCopyMode = 1u << 5;

// Counters of the read pipeline that a start resets.
struct ReadCounters {
    // Each counter has a zero initialiser, so assigning a fresh ReadCounters resets the whole set;
    // a new counter needs one too.
    std::uint32_t bytesToRead = 0;
    std::uint32_t linesDelivered = 0;
    std::uint32_t bytesDelivered = 0;
    std::uint32_t linePackIndex = 0;
    std::uint32_t gLinesToDeliver = 0;
    std::uint32_t gBlockBytes = 0;
    std::uint16_t gSelectedLineIndex = 0;
    std::uint16_t gFrontEffectiveLines = 0;
    std::uint16_t gRearEffectiveLines = 0;
};

// The plain number members start at 0 through their initialisers. The code here attaches no lock
// to the state, so callers have to provide any ordering between threads.
struct EngineState {
    ApRecord gAP;
    ApRecord FW;
    std::uint8_t gDuplex = 0;
    // While this and gDuplex are both 1, getADFStatus reports a document without sending the
    // scanner a command.
    std::uint8_t gRearPagePending = 0;
    std::uint16_t gScannerPixels = 0;
    std::uint32_t gScannerBytesPerLine = 0;
    std::uint32_t gCallerBytesPerLine = 0;
    std::uint16_t gScannerLines = 0;
    std::uint8_t gColourLineOffset = 0;
    std::uint32_t LineDifQuantum = 0;
    std::uint32_t gScaleActive = 0;
    ScaleSettingsRecord ScaleSettings;
    Scaler scaler;
    std::uint32_t gTotalScanBytes = 0;
    std::uint32_t gScanControl = 0;
    std::uint8_t gColourFilter = 0;
    std::uint8_t gScanModeCopy = 0;
    LineRing lineRing;

    ToneTables tones;

    CalibrationInfo calibration;

    std::vector<std::uint8_t> gRearPageBuffer;
    std::size_t rearPageCursor = 0;
    platform::UniqueFd rearStore; // the rear side when it is too large for gRearPageBuffer
    std::vector<std::uint8_t> packLine; // extra line of one-pass colour re-packing
    std::uint32_t packLineFill = 0;

    ReadCounters read;
};

// The one engine state of this process.
extern EngineState ge;

// Back to the freshly loaded form, for tests that run several scans in one process.
void resetEngineStateForTests();

} // namespace tovarin::engine

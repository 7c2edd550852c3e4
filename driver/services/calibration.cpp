// Optical unit positioning, raw-data control and carriage moves for calibration front ends.
#include "scanlink32.h"
#include "calibration.h"

#include "link/commands.h"
#include "link/state.h"
#include "link/trace.h"

#include <cstdlib>
#include <cstring>

namespace tovarin::services {

using link::g;

// Keeps the caller's raw-data control record and turns it into the blocks that set the raw data
// mode and move the carriage. SendRawDataControl just stores the record; ShadingCalibration later
// sends the control block and then the move, so the record has to be stored first. gRawDataMode
// carries the mode on to the flash reads, and g.gCarridgeSteps holds the position from which the
// next move is measured.
CalibrationState gCalibration;

std::uint16_t RawControlResolution()
{
    const auto& r = gCalibration.gSetRawDataControl;
    // Low byte first: 2C 01 reads as 300.
    return static_cast<std::uint16_t>(r[0] | (r[1] << 8));
}

std::uint32_t RawControlCarriageSteps()
{
    const auto& r = gCalibration.gSetRawDataControl;
    return static_cast<std::uint32_t>(r[8]) | (static_cast<std::uint32_t>(r[9]) << 8) |
           (static_cast<std::uint32_t>(r[10]) << 16) | (static_cast<std::uint32_t>(r[11]) << 24);
}

std::uint8_t RawControlMode() { return gCalibration.gSetRawDataControl[16]; }

std::array<std::uint8_t, 16> BuildRawControlPayload(int value)
{
    std::array<std::uint8_t, 16> p{};
    const std::uint16_t resolution = RawControlResolution();
    // The resolution is turned to high byte first for the scanner, while the six bytes after it
    // are copied in the order the caller gave. Bytes 10-15 stay zero.
    p[0] = static_cast<std::uint8_t>(resolution >> 8);
    p[1] = static_cast<std::uint8_t>(resolution);
    std::memcpy(&p[2], &gCalibration.gSetRawDataControl[2], 6);
    p[8] = RawControlMode();
    p[9] = static_cast<std::uint8_t>(value);
    return p;
}

std::array<std::uint8_t, 8> BuildOpticalUnitPayload(std::int64_t from, std::int64_t to)
{
    std::array<std::uint8_t, 8> p{};
    // A move is a 23-bit distance with the direction in the top bit of p[2]. From 1000 to 400 is
    // 600 steps back, 0x258, giving 80 02 58 in p[2] to p[4]. The 64-bit arguments keep the
    // difference of two 32-bit positions from overflowing.
    const std::uint64_t steps = static_cast<std::uint64_t>(std::llabs(to - from));
    p[2] = static_cast<std::uint8_t>(((steps >> 16) & 0x7F) | (to < from ? 0x80 : 0));
    p[3] = static_cast<std::uint8_t>(steps >> 8);
    p[4] = static_cast<std::uint8_t>(steps);
    link::DebugLog("opticalUnit.carriageSteps1", p[2], 1);
    link::DebugLog("opticalUnit.carriageSteps2", p[3], 1);
    link::DebugLog("opticalUnit.carriageSteps3", p[4], 1);
    return p;
}

void resetCalibrationStateForTests() { gCalibration = CalibrationState{}; }

namespace {

void recordSense()
{
    if (g.gTransport == link::TransportKind::ScsiScan)
        link::SaveSenseTriple();
}

} // namespace

} // namespace tovarin::services

namespace sv = tovarin::services;
namespace sl = tovarin::link;

int DoCalibration(int mode, int, int)
{
    sl::DebugLog("Into DoCalibration", mode, 1);
    // The low byte of mode decides: 1 selects 4, while 0 and 256 select 8.
    const std::uint8_t code = (mode & 0xFF) != 0 ? 4 : 8;
    const int result = sl::ObjectPosition(code);
    if (result == 0 && sl::g.gTransport == sl::TransportKind::ScsiScan)
        sl::SaveSenseTriple();
    sl::DebugLog("Out from DoCalibration", result, 1);
    return result;
}

int SendRawDataControl(std::uint8_t* record33)
{
    sl::DebugLog("Into SendRawDataControl");
    auto& control = sv::gCalibration.gSetRawDataControl;
    // Clearing first means a null record resets the stored control to zeros; otherwise 33 bytes
    // are read from the caller.
    control.fill(0);
    if (record33 != nullptr)
        std::memcpy(control.data(), record33, control.size());
    sl::DebugLog("gSetRawDataControl.resolution", sv::RawControlResolution(), 1);
    sl::DebugLog("gSetRawDataControl.carriageSteps", static_cast<long>(sv::RawControlCarriageSteps()), 1);
    return 1;
}

int ShadingCalibration(int value)
{
    using sl::g;
    sl::DebugLog("Into ShadingCalibration", value, 1);
    const auto control = sv::BuildRawControlPayload(value);
    // Byte 8 of the payload is the mode, by which readFlashInfo and readFlashData later choose how
    // to treat their data.
    sv::gCalibration.gRawDataMode = control[8];
    if (sl::SendData(0x93, 0, control.data(), control.size(), sl::kTimeoutData) == 0) {
        sv::recordSense();
        sl::DebugLog("Send Rawdata control failed");
        return 0;
    }
    // The carriage position is a 32-bit field; it counts as signed like gCarridgeSteps.
    const std::int64_t target = static_cast<std::int32_t>(sv::RawControlCarriageSteps());
    // The old position must be fetched before it is overwritten below, or each move would come out
    // as zero steps.
    const std::int64_t from = g.gCarridgeSteps;
    g.gCarridgeSteps = static_cast<int>(target);
    const auto move = sv::BuildOpticalUnitPayload(from, target);
    if (sl::SendData(0x88, 0, move.data(), move.size(), sl::kTimeoutData) == 0) {
        sv::recordSense();
        return 0;
    }
    sl::DebugLog("Send opticalUnit OK.");
    return 1;
}

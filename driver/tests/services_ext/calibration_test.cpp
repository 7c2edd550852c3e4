// Optical unit positioning, raw-data control and carriage moves.
#include "service_fixture.h"

#include "link/state.h"

#include <cstring>

namespace tovarin::services::testing {
namespace {

using emulator::CommandKind;
using link::g;

// Checks how calibration requests become scanner commands, and what stays in the driver when one
// fails. SendRawDataControl merely stores a record; ShadingCalibration later sends it as a control
// block and then moves the carriage by the distance from the last known position. That position is
// kept in g.gCarridgeSteps, so the order of calls and the starting count decide what is sent.
class Calibration : public ServiceTest {};

// Builds the record in host byte order: resolution at 0, six distinct bytes from 2, carriage at 8
// and mode at 16. Bytes 12 and 17 are non-zero so that they would be noticed if they leaked into
// the payload.
std::array<std::uint8_t, 33> rawControl(std::uint16_t resolution, std::uint32_t carriage, std::uint8_t mode)
{
    std::array<std::uint8_t, 33> r{};
    std::memcpy(&r[0], &resolution, 2);
    for (std::uint8_t i = 0; i < 6; ++i)
        r[2 + i] = static_cast<std::uint8_t>(0x31 + i);
    std::memcpy(&r[8], &carriage, 4);
    r[12] = 0x77; // not used
    r[16] = mode;
    r[17] = 0x66; // not used
    return r;
}

TEST_F(Calibration, DoCalibrationPositionCodes)
{
    struct Case {
        int mode, a, b;
        std::uint8_t code;
    };
    // The code follows the low byte of the mode: non-zero gives 4 and zero gives 8, so 0x100
    // counts as zero while 0x80 does not. The other two arguments change nothing: 0x101 with 5, 5
    // gives the same 4 as 1 with 0, 0.
    const Case cases[] = {{1, 0, 0, 4}, {0x101, 5, 5, 4}, {0x100, 1, 0, 8}, {0, 0, 0, 8}, {0x80, 0, 0, 4}};
    for (Via via : {Via::StillImage, Via::Aspi}) {
        prepare("TR5200D", via);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << viaName(via) << " mode " << c.mode);
            scanner_->clearLog();
            EXPECT_EQ(DoCalibration(c.mode, c.a, c.b), 1);
            ASSERT_EQ(scanner_->log().size(), 1u);
            EXPECT_EQ(scanner_->log()[0].cdb[0], 0x31);
            EXPECT_EQ(scanner_->log()[0].cdb[1], c.code);
        }
    }
}

TEST_F(Calibration, DoCalibrationReportsTheCommandFailure)
{
    prepare("TR5200D", Via::StillImage);
    emulator::Fault fault;
    fault.kind = CommandKind::ObjectPosition;
    fault.sense = {4, 0x62, 0};
    scanner_->addFault(fault);
    EXPECT_EQ(DoCalibration(1, 0, 0), 0);
    EXPECT_EQ(g.SenseKey, 4);
    EXPECT_EQ(g.SenseCode, 0x62);
}

TEST_F(Calibration, ShadingCalibrationSendsControlThenMovesTheCarriage)
{
    struct Step {
        std::uint32_t carriage;
        int value;
        std::array<std::uint8_t, 3> move; // bytes 2-4 of the optical unit payload
        std::int64_t position;            // where the scanner's carriage ends up
    };
    // Each move is relative to the step before, so the order matters. From 0 to 500 is 0x01F4;
    // from 500 to 200 is -300, sent as magnitude 0x012C with the top bit of the first byte as
    // sign; from 200 to 0x12345 is 74365, or 0x01227D.
    const Step steps[] = {{500, 7, {0x00, 0x01, 0xF4}, 500}, {200, 0x109, {0x80, 0x01, 0x2C}, 200},
                          {200, 0, {0x00, 0x00, 0x00}, 200}, {0x12345, 1, {0x01, 0x22, 0x7D}, 0x12345}};
    for (Via via : {Via::StillImage, Via::Aspi}) {
        SCOPED_TRACE(viaName(via));
        prepare("TR5200D", via);
        // The driver's count must start where the emulated carriage stands, or the relative moves
        // would end at the wrong positions.
        g.gCarridgeSteps = 0;
        for (const Step& s : steps) {
            SCOPED_TRACE(s.carriage);
            scanner_->clearLog();
            auto record = rawControl(600, s.carriage, 4);
            ASSERT_EQ(SendRawDataControl(record.data()), 1);
            EXPECT_TRUE(scanner_->log().empty());
            ASSERT_EQ(ShadingCalibration(s.value), 1);
            // Two commands are expected even when the carriage is already in place: a distance of
            // zero is still sent.
            ASSERT_EQ(scanner_->log().size(), 2u);
            const auto& control = scanner_->log()[0];
            ASSERT_EQ(control.dataType(), 0x93);
            // The resolution is turned to high byte first, 600 being 0x0258, and the calibration
            // value is cut to one byte, so 0x109 goes out as 9.
            const std::vector<std::uint8_t> expected{0x02, 0x58, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
                                                     4,    static_cast<std::uint8_t>(s.value), 0, 0, 0, 0, 0, 0};
            EXPECT_EQ(control.dataOut, expected);
            const auto& move = scanner_->log()[1];
            ASSERT_EQ(move.dataType(), 0x88);
            const std::vector<std::uint8_t> payload{0, 0, s.move[0], s.move[1], s.move[2], 0, 0, 0};
            EXPECT_EQ(move.dataOut, payload);
            EXPECT_EQ(scanner_->carriagePosition(), s.position);
            EXPECT_EQ(g.gCarridgeSteps, static_cast<int>(s.carriage));
        }
    }
}

TEST_F(Calibration, FailedControlLeavesTheCarriageCount)
{
    prepare("TR5200D", Via::StillImage);
    g.gCarridgeSteps = 40;
    auto record = rawControl(300, 900, 2);
    SendRawDataControl(record.data());
    emulator::Fault fault;
    fault.kind = CommandKind::Send;
    fault.dataType = 0x93;
    fault.sense = {5, 0x26, 0};
    scanner_->addFault(fault);
    EXPECT_EQ(ShadingCalibration(1), 0);
    EXPECT_EQ(g.gCarridgeSteps, 40);
    // The control block goes first, and its failure ends the call before any move, which is why
    // the count still says 40.
    EXPECT_TRUE(sends(0x88).empty());
    EXPECT_EQ(g.SenseCode, 0x26);
    EXPECT_NE(trace().find("Send Rawdata control failed"), std::string::npos);

    // A failed move has already taken the new position as the count.
    scanner_->clearFaults();
    fault.dataType = 0x88;
    scanner_->addFault(fault);
    // No new record is passed in: the one stored before the first failure is used again. This time
    // the control block gets through and the move fails.
    EXPECT_EQ(ShadingCalibration(1), 0);
    EXPECT_EQ(g.gCarridgeSteps, 900);
}

} // namespace
} // namespace tovarin::services::testing

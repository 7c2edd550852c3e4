// Buttons, lamp, status read-out, end-of-page, power save, speed mode and the background raster.
#include "driver_fixture.h"

#include "engine/engine_state.h"
#include "link/state.h"
#include "services/background_raster.h"

#include <cstring>

namespace tovarin::engine::testing {
namespace {

using emulator::CommandKind;
using link::g;

// Runs the service calls against an emulated scanner and compares the return value, the commands
// in the scanner's log and the state left in g. A call returns 1 for success and 0 for failure;
// the reason for a failure, if there is one, waits in g until a status read-out translates and
// clears it. Models with and without a feature are used in turn, since several calls succeed on a
// model that lacks the feature and must then send nothing.
class Services : public DriverTest {};

// Loads g by hand with an error code and sense bytes, then reads the status twice: the first
// read-out must translate and clear, the second must find nothing. The empty log at the end shows
// that the read-out works from stored state alone.
TEST_F(Services, StatusReadOutTranslatesAndClears)
{
    struct Case {
        int errorCode;
        std::uint8_t key, code, qualifier;
        std::uint32_t status;
    };
    // An explicit error code wins over sense data: 164 with sense 5/0x24 reads as 164, while the
    // same sense without a code reads as 117. With neither, the result is 129. Sense 6/0x29 is the
    // one row that yields 0.
    const Case cases[] = {
        {162, 0, 0, 0, 162}, {0, 0, 0, 0, 129},       {0, 5, 0x24, 0, 117}, {0, 2, 0x80, 0x01, 101},
        {0, 6, 0x29, 0, 0},  {0, 6, 0x00, 0x00, 123}, {0, 5, 0x26, 0x02, 119}, {0, 4, 0x44, 0, 109},
        {164, 5, 0x24, 0, 164},
    };
    attach("TR5200D", Via::StillImage);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.errorCode << " " << int(c.key) << "/" << int(c.code) << "/"
                                          << int(c.qualifier));
        g.gErrorCode = c.errorCode;
        g.SenseKey = c.key;
        g.SenseCode = c.code;
        g.SenseState = c.qualifier;
        // The non-zero start value matters for the row that expects 0, because it proves that the
        // call stored a result.
        std::uint32_t wide = 0xDEADBEEF;
        ASSERT_EQ(GetScannerStatusEx(1, 2, 3, &wide), 1);
        EXPECT_EQ(wide, c.status);
        EXPECT_EQ(g.gErrorCode, 0);
        // Or-ing the three bytes gives zero only when each of them is zero.
        EXPECT_EQ(g.SenseKey | g.SenseCode | g.SenseState, 0);
        std::uint8_t narrow = 0xEE;
        ASSERT_EQ(GetScannerStatus(0, 0, 0, &narrow), 1);
        EXPECT_EQ(narrow, 129); // nothing recorded since the first read-out
    }
    EXPECT_EQ(GetScannerStatus(0, 0, 0, nullptr), 0);
    EXPECT_TRUE(scanner_->log().empty());
}

// Follows a failure from the scanner to the caller: GetEOPStatus itself returns just 0, and the
// reason has to be fetched with a separate read-out.
TEST_F(Services, DeviceFailureReachesTheReadOut)
{
    for (Via via : {Via::StillImage, Via::Aspi}) {
        SCOPED_TRACE(viaName(via));
        ready("TR5200D", via);
        emulator::Fault fault;
        fault.kind = CommandKind::Read;
        // 0x40 is the data type that the end-of-page call reads, so the fault hits that command.
        // Its sense 5/0x24 must come out as 117, as in the translation table above.
        fault.dataType = 0x40;
        fault.sense = {5, 0x24, 0};
        scanner_->addFault(fault);
        EXPECT_EQ(GetEOPStatus(), 0);
        std::uint32_t code = 0;
        ASSERT_EQ(GetScannerStatusEx(0, 0, 0, &code), 1);
        EXPECT_EQ(code, 117u);
        // In fixed-format sense data byte 2 carries the sense key, so zero means that no key stays
        // in the raw buffer after the read-out.
        EXPECT_EQ(g.gSenseBuffer[2], 0);
    }
}

TEST_F(Services, LampStatusAndSwitching)
{
    struct Case {
        emulator::LampState lamp;
        std::uint8_t status;
        std::uint32_t readOut;
    };
    // A lamp that is warming up is the only state here that also leaves an error code, 164. A
    // failed lamp is told by its status byte alone, and the read-out stays at 129.
    const Case cases[] = {
        {emulator::LampState::Off, 0, 129},
        {emulator::LampState::Ready, 1, 129},
        {emulator::LampState::WarmingUp, 2, 164},
        {emulator::LampState::Failed, emulator::kLampFailedStatus, 129},
    };
    ready("TR5200D", Via::StillImage);
    scanner_->setLampWarmUp(3, std::chrono::milliseconds(0));
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.lamp));
        scanner_->setLamp(c.lamp);
        std::uint8_t status = 0xEE;
        // The result is 1 in all four states, even for a failed lamp: it says that the query
        // worked, not that the lamp is usable.
        ASSERT_EQ(GetLightStatus(&status), 1);
        EXPECT_EQ(status, c.status);
        std::uint32_t code = 0;
        ASSERT_EQ(GetScannerStatusEx(0, 0, 0, &code), 1);
        EXPECT_EQ(code, c.readOut);
    }

    scanner_->setLamp(emulator::LampState::Ready);
    // Clearing the log here makes the INQUIRY count below cover just the LampOff and LampOn calls.
    scanner_->clearLog();
    EXPECT_EQ(LampOff(), 1);
    EXPECT_EQ(scanner_->lamp(), emulator::LampState::Off);
    EXPECT_EQ(LampOn(), 1);
    // The lamp may still be warming up at this point, so the check rules out Off and does not
    // insist on Ready.
    EXPECT_NE(scanner_->lamp(), emulator::LampState::Off);
    const auto switches = sends(0xA0);
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_EQ(switches[0]->dataOut, std::vector<std::uint8_t>{0});
    EXPECT_EQ(switches[1]->dataOut, std::vector<std::uint8_t>{1});
    EXPECT_EQ(count(CommandKind::Inquiry), 1u); // LampOff refreshes the INQUIRY data first

    // Without host lamp control nothing is sent and the call fails without a reason.
    ready("TR3970", Via::Aspi);
    EXPECT_EQ(LampOn(), 0);
    EXPECT_EQ(LampOff(), 0);
    EXPECT_TRUE(sends(0xA0).empty());
    EXPECT_EQ(g.gErrorCode, 0);
}

TEST_F(Services, ButtonsOnBothKindsOfScanner)
{
    for (Via via : {Via::StillImage, Via::Aspi}) {
        SCOPED_TRACE(viaName(via));
        ready("TR5200D", via);
        scanner_->pressButton(2);
        std::uint8_t state[16];
        // The fill value shows which bytes a call writes: on the model without button data,
        // state[0] becomes 0 and state[1] keeps 0xEE.
        std::memset(state, 0xEE, sizeof state);
        ASSERT_EQ(ReadPushButton(state), 1);
        EXPECT_EQ(scanner_->logOf(CommandKind::Read, 0xA1).size(), 1u);
        EXPECT_NE(state[0], 0);
        EXPECT_EQ(ResetPushButton(), 1);
        EXPECT_EQ(scanner_->buttonMask(), 0);
        ASSERT_EQ(sends(0xA1).size(), 1u);
        EXPECT_EQ(sends(0xA1)[0]->dataOut, std::vector<std::uint8_t>{1});

        ready("TVB4Wide", via);
        std::memset(state, 0xEE, sizeof state);
        // A model without button data still reports success, with no button pressed and no command
        // sent.
        ASSERT_EQ(ReadPushButton(state), 1);
        EXPECT_EQ(state[0], 0);
        EXPECT_EQ(state[1], 0xEE);
        EXPECT_EQ(ResetPushButton(), 1);
        EXPECT_TRUE(scanner_->logOf(CommandKind::Read, 0xA1).empty());
        EXPECT_TRUE(sends(0xA1).empty());

        // Starting from 0 proves that the call wrote the 2. No button has been pressed since this
        // model was made ready.
        std::uint16_t value = 0;
        EXPECT_EQ(CheckPushButton(&value), 1);
        EXPECT_EQ(value, 2);
    }
}

TEST_F(Services, PowerSaveEndOfPageAndNoOps)
{
    ready("TR5200D", Via::Aspi);
    EXPECT_EQ(SetPowerSaveTime(15), 1);
    EXPECT_EQ(scanner_->powerSaveMinutes(), 15);
    ASSERT_EQ(sends(0xA2).size(), 1u);
    // The minutes travel as a 16-bit word, high byte first: 15 becomes 0x00, 0x0F.
    EXPECT_EQ(sends(0xA2)[0]->dataOut, (std::vector<std::uint8_t>{0x00, 0x0F}));
    // 0x10102 is 65794; without bit 16 it is 0x0102, or 258 minutes. The two bytes differ, so a
    // swapped order would show as well.
    EXPECT_EQ(SetPowerSaveTime(0x10102), 1); // low 16 bits
    EXPECT_EQ(scanner_->powerSaveMinutes(), 0x0102);

    std::uint8_t eop = 0xEE;
    EXPECT_EQ(GetEOPStatusEx(&eop), 1);
    EXPECT_EQ(eop, 0);
    const auto reads = scanner_->logOf(CommandKind::Read, 0x40);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]->requested, 1u);

    ready("TVB4Wide", Via::StillImage);
    EXPECT_EQ(SetPowerSaveTime(15), 1); // no power-save control: accepted, nothing sent
    EXPECT_TRUE(sends(0xA2).empty());

    // 7 is stored as 1, so the mode is not simply copied, and 0x100 is stored as 0, so it is not a
    // plain test for non-zero either.
    for (const auto& [mode, stored] : {std::pair{7, 1}, {0x100, 0}, {1, 1}, {0, 0}}) {
        EXPECT_EQ(SetSpeedMode(mode), 1);
        EXPECT_EQ(g.gSpeedMode, stored) << mode;
    }
    EXPECT_EQ(SlowDownScanSpeed(), 1);
    EXPECT_EQ(SpeedUpScanSpeed(), 1);
    EXPECT_EQ(FlatbedTransLightSwitch(5), 1);
    EXPECT_EQ(SetPrintPortMode(5), 1);
    EXPECT_TRUE(scanner_->log().empty());
}

TEST_F(Services, BackgroundRasterOfAFeederPage)
{
    struct Case {
        std::uint8_t mode;
        std::uint8_t bits;
        std::uint8_t method;
        std::size_t lineBytes;
        std::size_t lines;
    };
    // A plane takes 2550 bytes per line. Grey needs one plane; colour needs 3 * 2550 = 7650 bytes
    // per side, so both sides fill 15300.
    const Case cases[] = {
        {2, 8, 1, 2550, 1},      // grey: one plane
        {4, 24, 4, 3 * 2550, 2}, // duplex colour: three planes per side, two lines
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        ready("TR5200D", Via::StillImage);
        // The background state is global, so it is reset by hand; otherwise the flags and padding
        // values of the previous case could satisfy the checks below.
        services::gBackground = services::BackgroundState{};
        AP ap = record(c.mode, c.bits, c.method);
        // Setting the scan parameters is what arms the background: the window sent to the scanner
        // asks for it and gBackgroundRequested is set. GetBackgroundRaster depends on this having
        // happened first.
        ASSERT_EQ(SetScanParameter(&ap), 1);
        EXPECT_EQ(scanner_->window()->backgroundRequest, 1);
        ASSERT_TRUE(services::gBackground.gBackgroundRequested);
        EXPECT_EQ(services::BackgroundLineBytes(), c.lineBytes);

        std::vector<std::uint8_t> raster(c.lineBytes * c.lines, 0);
        ASSERT_EQ(GetBackgroundRaster(raster.data(), static_cast<std::uint32_t>(raster.size())), 1);
        EXPECT_EQ(scanner_->logOf(CommandKind::Read, 0x9B).size(), 1u);
        EXPECT_TRUE(services::gBackground.gBackgroundRead);
        const auto& pad = services::gBackground.gPaddingValues;
        const emulator::Rgb front = scanner_->backing(emulator::Side::Front);
        // Colour keeps front red, green and blue in entries 0 to 2 and the rear side from entry 3.
        // Grey has a single value, compared with the front green under a wider tolerance.
        if (c.mode == 4) {
            EXPECT_NEAR(pad[0], front.r, 2);
            EXPECT_NEAR(pad[1], front.g, 2);
            EXPECT_NEAR(pad[2], front.b, 2);
            const emulator::Rgb rear = scanner_->backing(emulator::Side::Rear);
            EXPECT_NEAR(pad[3], rear.r, 2);
            EXPECT_NEAR(pad[5], rear.b, 2);
            // The rear padding values land at half the requested count.
            EXPECT_EQ(raster[raster.size() / 2], pad[3]);
        } else {
            EXPECT_NEAR(pad[0], front.g, 8);
            EXPECT_EQ(pad[1], 0);
        }
        EXPECT_EQ(raster[0], pad[0]);

        // Read once per page: a second call copies without a new read.
        ASSERT_EQ(GetBackgroundRaster(nullptr, 0), 1);
        EXPECT_EQ(scanner_->logOf(CommandKind::Read, 0x9B).size(), 1u);
    }

    // A flatbed scan has no background, even on a scanner that offers one.
    ready("PELVAq18", Via::Aspi);
    scanner_->setInquiryByte(95, 0x44);
    AbilityRecord r{};
    // The ability call comes after the INQUIRY byte is changed, to let the driver pick up the new
    // value, and before the log is cleared, so its own commands are not counted.
    ASSERT_EQ(GetScannerAbility(&r), 1);
    scanner_->clearLog();
    services::gBackground = services::BackgroundState{};
    AP flatbed = record(2, 8, 0);
    ASSERT_EQ(SetScanParameter(&flatbed), 1);
    std::vector<std::uint8_t> raster(64, 0xEE);
    // The call succeeds although it neither reads nor writes anything, so a caller cannot tell
    // from the result that the buffer was left as it was.
    EXPECT_EQ(GetBackgroundRaster(raster.data(), 64), 1);
    EXPECT_TRUE(scanner_->logOf(CommandKind::Read, 0x9B).empty());
    EXPECT_EQ(raster[0], 0xEE);
}

} // namespace
} // namespace tovarin::engine::testing

// SetScanParameter on the wire: window fields, lamp check, both transports' lengths, refusals.
#include "driver_fixture.h"

#include "engine/engine_state.h"
#include "link/state.h"

#include <chrono>
#include <cstring>
#include <functional>

namespace tovarin::engine::testing {
namespace {

using emulator::CommandKind;
using link::g;

// Checks how SetScanParameter turns a caller's record into a SET WINDOW command, and when it
// refuses to send one. A test prepares a virtual scanner, adjusts a record, makes the call and
// then reads what arrived: the parsed window, the raw descriptor or the command log. Values the
// engine derives along the way, such as scaling settings and byte totals, are compared as well.
// Where commands are counted, the log is emptied first so that earlier traffic does not show.
class ScanParameters : public DriverTest {};

// The descriptor bytes the scanner received in the last SET WINDOW (after the 8-byte header).
std::vector<std::uint8_t> lastDescriptor(const emulator::VirtualScanner& s)
{
    // With no window in the log the result is empty, so a checked access such as d.at(61) throws
    // and fails the test instead of reading past the end.
    const auto windows = s.logOf(CommandKind::SetWindow);
    if (windows.empty())
        return {};
    return std::vector<std::uint8_t>(windows.back()->dataOut.begin() + 8, windows.back()->dataOut.end());
}

TEST_F(ScanParameters, WindowFieldsForTheEdgeCases)
{
    // Each case alters one base record through `change`; `check` gets the parsed window and the
    // raw descriptor, for bytes the parsed form may not show.
    struct Case {
        const char* name;
        std::function<void(AP&)> change;
        std::function<void(const emulator::Window&, const std::vector<std::uint8_t>&)> check;
    };
    const Case cases[] = {
        {"grey 300 dpi, given resolutions", [](AP&) {},
         [](const emulator::Window& w, const auto&) {
             EXPECT_EQ(w.xRes, 300);
             // The window measures in 1/1200 inch and the record in 1/300 inch, hence the factor
             // 4: 2550 becomes 10200 and 3300 becomes 13200.
             EXPECT_EQ(w.width, 10200u);
             EXPECT_EQ(w.length, 13200u);
             EXPECT_EQ(w.bytesPerLine, 2550);
             EXPECT_EQ(w.lines, 3300);
             EXPECT_EQ(w.imageComp, 2);
             EXPECT_EQ(w.bitsPerPixel, 8);
             EXPECT_EQ(w.rif, 3);
             EXPECT_EQ(w.adf, 0xC0 | 0x30); // feeder, grey from all channels, speed code 0
         }},
        {"resolution derived without bit 12",
         [](AP& ap) {
             // Keeps bit 15 and drops bit 12, so the resolution fields are not used. X follows
             // from pixels over width: 1000 x 300 / 2550 = 117.6, rounded to 118. Y still gives
             // 300, as 3300 lines cover a length of 3300.
             ap.ExtScanParam = 0x8000;
             ap.PixelNum = 1000;
         },
         [](const emulator::Window& w, const auto&) {
             EXPECT_EQ(w.xRes, 118);
             EXPECT_EQ(w.yRes, 300);
             EXPECT_EQ(w.bytesPerLine, 1000);
         }},
        {"speed 0", [](AP& ap) { ap.ScanSpeed = 0; }, [](const auto& w, const auto&) { EXPECT_EQ(w.adf & 7, 0); }},
        {"speed 6", [](AP& ap) { ap.ScanSpeed = 6; }, [](const auto& w, const auto&) { EXPECT_EQ(w.adf & 7, 0); }},
        {"speed 3", [](AP& ap) { ap.ScanSpeed = 3; }, [](const auto& w, const auto&) { EXPECT_EQ(w.adf & 7, 2); }},
        {"contrast and brightness high",
         [](AP& ap) {
             // Signed settings travel with an offset of 128, so the upper limit 127 becomes 255.
             ap.Contrast = 127;
             ap.Brightness = 127;
         },
         [](const auto& w, const auto&) {
             EXPECT_EQ(w.contrast, 255);
             EXPECT_EQ(w.brightness, 255);
             EXPECT_EQ(w.threshold, 255);
         }},
        {"contrast and brightness low",
         [](AP& ap) {
             ap.Contrast = -128;
             // The lower end of the same offset: -128 becomes 0 and -100 becomes 28.
             ap.Brightness = -100;
         },
         [](const auto& w, const auto&) {
             EXPECT_EQ(w.contrast, 0);
             EXPECT_EQ(w.brightness, 28);
         }},
        {"halftone pattern 0",
         [](AP& ap) {
             ap.ScanMode = 1;
             ap.BitsPerPixel = 1;
             // The wire code is the pattern number less one, as pattern 3 shows with code 2.
             // Pattern 0 stays at 0 instead of wrapping, and so shares its code with pattern 1.
             ap.HTPatternNo = 0;
         },
         [](const auto& w, const auto&) {
             EXPECT_EQ(w.halftone, 0);
             EXPECT_EQ(w.imageComp, 1);
             // Whole bytes only: 2550 pixels make 318 bytes, and the last 6 pixels are dropped.
             EXPECT_EQ(w.bytesPerLine, 2550 / 8);
         }},
        {"halftone pattern 1",
         [](AP& ap) {
             ap.ScanMode = 1;
             ap.BitsPerPixel = 1;
             ap.HTPatternNo = 1;
         },
         [](const auto& w, const auto&) { EXPECT_EQ(w.halftone, 0); }},
        {"halftone pattern 3",
         [](AP& ap) {
             ap.ScanMode = 1;
             ap.BitsPerPixel = 1;
             ap.HTPatternNo = 3;
         },
         [](const auto& w, const auto&) { EXPECT_EQ(w.halftone, 2); }},
        {"48-bit colour",
         [](AP& ap) {
             ap.ScanMode = 4;
             ap.BitsPerPixel = 48;
         },
         [](const auto& w, const auto&) {
             // The window states 12 bits per channel, but a line is counted with two bytes per
             // channel, so each pixel takes 6 bytes.
             EXPECT_EQ(w.bitsPerPixel, 12);
             EXPECT_EQ(w.bytesPerLine, 2550 * 6);
             EXPECT_EQ(w.imageComp, 5);
             EXPECT_EQ(w.adf, 0xC0 | 0x20);
         }},
        {"duplex doubles the lines",
         [](AP& ap) { ap.ScanMethod = 4; },
         [](const auto& w, const auto&) {
             // One window covers both sides of the sheet: 2 x 3300 lines.
             EXPECT_EQ(w.lines, 6600);
             EXPECT_EQ(w.capEx1, 0x10);
         }},
        {"filter 2", [](AP& ap) { ap.ColorFilter = 2; },
         [](const auto& w, const auto&) { EXPECT_EQ(w.adf, 0xC0 | 0x10); }},
        {"copy mode, exposure and prescan",
         [](AP& ap) {
             ap.ColorFilter = 2;
             // The two bytes differ, so a swapped byte order would show in the exposure field.
             ap.RExposure = 0x1234;
             ap.ExtScanParam = 0x9000 | (1u << 14) | (1u << 7) | (1u << 5);
         },
         [](const auto& w, const auto& d) {
             // The grey composition 2 from the first case, with the top bit added.
             EXPECT_EQ(w.imageComp, 0x82);
             // The same filter gave 0x10 in the case before; here that value does not appear,
             // because the raised composition takes precedence over the filter.
             EXPECT_EQ(w.adf, 0xC0 | 0x28); // the copy-mode bit makes the composition 6 or more
             EXPECT_EQ(w.exposure[0], 0x1234);
             EXPECT_EQ(w.useTrans, 0x08);
             EXPECT_EQ(w.capEx1, 0x40);
             EXPECT_EQ(d.at(61), 1); // background wanted for the feeder page
         }},
    };
    ready("TR5200D", Via::StillImage);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so one case's changes do not leak into the next, although all
        // cases share one scanner.
        AP ap = record(2, 8, 1);
        c.change(ap);
        scanner_->clearLog();
        ASSERT_EQ(SetScanParameter(&ap), 1);
        ASSERT_TRUE(scanner_->window().has_value());
        c.check(*scanner_->window(), lastDescriptor(*scanner_));
        // The descriptor length depends on the model and transport, not on the record, so it is
        // the same for every case.
        EXPECT_EQ(scanner_->window()->descriptorLength, 62u);
    }
}

TEST_F(ScanParameters, SpeedModeSetsTheWindowBit)
{
    ready("TR5200D", Via::Aspi);
    AP ap = record(2, 8, 1);
    // The speed mode is engine state, not part of the record: the same record is sent twice, and
    // only the call in between changes the window.
    EXPECT_EQ(SetSpeedMode(7), 1);
    ASSERT_EQ(SetScanParameter(&ap), 1);
    EXPECT_EQ(scanner_->window()->useTrans & 0x10, 0x10);
    // Not zero, yet it clears the bit; the low byte of 0x100 is 0.
    EXPECT_EQ(SetSpeedMode(0x100), 1);
    ASSERT_EQ(SetScanParameter(&ap), 1);
    EXPECT_EQ(scanner_->window()->useTrans & 0x10, 0);
}

TEST_F(ScanParameters, WindowLengthOnEachTransport)
{
    struct Case {
        const char* profile;
        Via via;
        std::uint8_t byte51; // bit 7 asks for the exposure fields (flag 1 bit 1)
        std::size_t descriptor;
    };
    // Over StillImage both models get 62 bytes; over ASPI the length depends on the model, 63 or
    // 51.
    const Case cases[] = {
        {"TR5200D", Via::StillImage, 0x90, 62}, {"TR5200D", Via::Aspi, 0x90, 63},
        {"TR3970", Via::Aspi, 0x00, 51},        {"TR3970", Via::StillImage, 0x00, 62},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + viaName(c.via));
        // The cases change transport, so each starts from fresh link and engine state.
        restart();
        // A real scanner's INQUIRY answer is not 0 at byte 70; over ASPI it passes through the
        // same scratch block as the window, and the scanner refuses stray reserved bytes.
        attach(c.profile, c.via).setInquiryByte(70, 0x5A);
        // The query is made here and not through ready(), because the altered INQUIRY byte must be
        // in place before the scanner is asked.
        AbilityRecord ability{};
        ASSERT_EQ(GetScannerAbility(&ability), 1);
        scanner_->clearLog();
        AP ap = record(2, 8, 1);
        ASSERT_EQ(SetScanParameter(&ap), 1);
        const auto windows = scanner_->logOf(CommandKind::SetWindow);
        ASSERT_EQ(windows.size(), 1u);
        // Byte 8 is the low byte of the transfer length in the SET WINDOW command. The largest
        // total here is 63 + 8 = 71, so one byte holds it.
        EXPECT_EQ(windows[0]->cdb[8], c.descriptor + 8);
        EXPECT_EQ(windows[0]->dataOut.size(), c.descriptor + 8);
        EXPECT_EQ(scanner_->window()->descriptorLength, c.descriptor);
    }
}

TEST_F(ScanParameters, WideModelScalesColourBelow300Dpi)
{
    ready("TVB4Wide", Via::StillImage, "5.00");
    AP ap = record(4, 24, 0, 150);
    ap.PixelNum = 1001; // 2002 source pixels, rounded up to the colour granularity 8
    ASSERT_EQ(SetScanParameter(&ap), 1);
    const emulator::Window& w = *scanner_->window();
    // The scanner is asked for 300 dpi although the record says 150; the host reduces the lines
    // afterwards.
    EXPECT_EQ(w.xRes, 300);
    EXPECT_EQ(w.yRes, 300);
    EXPECT_EQ(w.bytesPerLine, 2008 * 3);
    EXPECT_EQ(w.lines, 3304); // 1650 lines at 150 dpi: 3300, rounded up to 8
    EXPECT_EQ(ge.gScaleActive, 1u);
    // The caller's line keeps the requested size, 3003 bytes, while the scanner delivers 6024.
    // Buffers on the two sides of the scaler must not be sized from the same number.
    EXPECT_EQ(ge.gCallerBytesPerLine, 1001u * 3);
    EXPECT_EQ(ge.ScaleSettings.targetPixels, 1001u);
    EXPECT_EQ(ge.ScaleSettings.sourcePixels, 2008u);
    EXPECT_EQ(ge.ScaleSettings.targetXResolution, 150u);

    // Firmware 5.11 and later scan at the asked resolution.
    ready("TVB4Wide", Via::StillImage, "5.20");
    // The record is unchanged, so the different result comes from the firmware revision alone.
    ASSERT_EQ(SetScanParameter(&ap), 1);
    EXPECT_EQ(scanner_->window()->xRes, 150);
    EXPECT_EQ(ge.gScaleActive, 0u);
}

TEST_F(ScanParameters, LampStates)
{
    struct Case {
        const char* product; // the scanner's product name: model 11 sends no lamp-on first
        emulator::LampState lamp;
        int result;
        int errorCode;
        std::size_t lampOnSends;
    };
    const Case cases[] = {
        {"TVB4Wide", emulator::LampState::Ready, 1, 0, 1},      // status 1
        {"TVB4Wide", emulator::LampState::WarmingUp, 0, 164, 1}, // status 2
        {"TVB4Wide", emulator::LampState::Failed, 0, 251, 1},    // any other status
        {"TR3640K", emulator::LampState::Off, 0, 164, 1},        // status 0: switched on, not ready yet
        {"TR3640K", emulator::LampState::Ready, 1, 0, 0},
    };
    // The lamp check has to give the same result and the same commands over both transports.
    for (Via via : {Via::StillImage, Via::Aspi}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(viaName(via) + " " + c.product + " lamp " + std::to_string(static_cast<int>(c.lamp)));
            ready(std::string(c.product) == "TVB4Wide" ? "TVB4Wide" : "TR5200D", via);
            if (std::string(c.product) != "TVB4Wide") {
                scanner_->setProductId(c.product);
                // The model number follows from the product name, so the ability query must be
                // repeated after the name changes; otherwise the engine would still treat the
                // scanner as a TR5200D.
                AbilityRecord r{};
                ASSERT_EQ(GetScannerAbility(&r), 1);
                ASSERT_EQ(g.ScannerModel, 11);
            }
            scanner_->setLampWarmUp(5, std::chrono::milliseconds(0));
            scanner_->setLamp(c.lamp);
            scanner_->clearLog();
            // Reset by hand, since the cases that succeed expect 0 and would otherwise see the
            // previous case's code.
            g.gErrorCode = 0;
            const bool wide = std::string(c.product) == "TVB4Wide";
            AP ap = record(2, 8, wide ? 0 : 1); // flatbed only, feeder only
            EXPECT_EQ(SetScanParameter(&ap), c.result);
            EXPECT_EQ(g.gErrorCode, c.errorCode);
            EXPECT_EQ(sends(0xA0).size(), c.lampOnSends);
            // The status is read exactly once per call. The engine does not wait for the lamp; it
            // returns 164 and leaves another attempt to the caller.
            EXPECT_EQ(scanner_->logOf(CommandKind::Read, 0xA0).size(), 1u);
            // The window goes out only after a ready lamp, so a refused call leaves no new window
            // in the scanner.
            EXPECT_EQ(count(CommandKind::SetWindow), c.result == 1 ? 1u : 0u);
            if (c.lamp == emulator::LampState::Off) {
                // The call failed, but its lamp-on command took effect, so a later call can find
                // the lamp warming up or ready.
                EXPECT_NE(scanner_->lamp(), emulator::LampState::Off);
            }
        }
    }
}

TEST_F(ScanParameters, RefusedWindowsSendNothing)
{
    ready("TR5200D", Via::Aspi);
    struct Case {
        const char* name;
        std::function<void(AP&)> change;
        // Shows where the refusal happens: a zero width or length is caught before the lamp is
        // touched, a bad line length only after the lamp check has passed.
        bool lampSent;
    };
    const Case cases[] = {
        {"zero width", [](AP& ap) { ap.Width = 0; }, false},
        {"zero length", [](AP& ap) { ap.Length = 0; }, false},
        {"line above one read block",
         [](AP& ap) {
             ap.ScanMode = 4;
             ap.BitsPerPixel = 48;
             // 11000 pixels x 6 bytes = 66000 bytes, more than a 16-bit length can express.
             ap.PixelNum = 11000;
         },
         true},
        {"empty line", [](AP& ap) { ap.PixelNum = 0; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AP ap = record(2, 8, 1);
        c.change(ap);
        scanner_->clearLog();
        EXPECT_EQ(SetScanParameter(&ap), 0);
        EXPECT_EQ(count(CommandKind::SetWindow), 0u);
        EXPECT_EQ(count(CommandKind::Reserve), 0u);
        EXPECT_EQ(!sends(0xA0).empty(), c.lampSent);
        std::uint8_t code = 0;
        // The refusal itself returns only 0; the reason is fetched through the status call, which
        // succeeds and gives 151 for each of these cases.
        ASSERT_EQ(GetScannerStatus(0, 0, 0, &code), 1);
        EXPECT_EQ(code, 151);
    }
}

TEST_F(ScanParameters, ColourLineOffsetOnlyWhereRealigned)
{
    // 600 dpi base, line difference 8: quantum 75, offset 300 / 75 x 2 = 8 at 300 dpi.
    ready("PELVAq18", Via::Aspi);
    AP ap = record(4, 24, 0);
    ASSERT_EQ(SetScanParameter(&ap), 1);
    EXPECT_EQ(ge.LineDifQuantum, 75u);
    EXPECT_EQ(ge.gColourLineOffset, 8);
    // The line count on the wire is eight times the 3308 lines needed, in steps of 16; 8 x 3308 =
    // 26464 is already such a multiple.
    EXPECT_EQ(scanner_->window()->lines, 8 * (3300 + 8) / 16 * 16);
    // The byte total uses the plain line count, not the eightfold one: 3300 lines, the 8 lines of
    // offset and one more, at 7650 bytes each.
    EXPECT_EQ(ge.gTotalScanBytes, 2550u * 3 * (3300 + 8 + 1));

    // Feeder scans of this scanner are realigned by the firmware: no quantum, no offset.
    ap = record(4, 24, 1);
    ASSERT_EQ(SetScanParameter(&ap), 1);
    EXPECT_EQ(ge.gColourLineOffset, 0);
    EXPECT_EQ(scanner_->window()->lines, 3300);
    // The one extra line stays in the total even without an offset, so it does not belong to the
    // realignment.
    EXPECT_EQ(ge.gTotalScanBytes, 2550u * 3 * (3300 + 1));
}

TEST_F(ScanParameters, RearPagePendingSendsNothing)
{
    ready("TR5200D", Via::StillImage);
    // Sets by hand the state of a duplex scan whose rear page is still to come. The call must then
    // succeed without any command, not even the lamp check, as the log emptied by ready() shows.
    ge.gDuplex = 1;
    ge.gRearPagePending = 1;
    AP ap = record(2, 8, 4);
    EXPECT_EQ(SetScanParameter(&ap), 1);
    EXPECT_TRUE(scanner_->log().empty());
}

} // namespace
} // namespace tovarin::engine::testing

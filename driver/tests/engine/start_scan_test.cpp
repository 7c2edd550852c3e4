// StartScan on the wire: shading table, tone tables, unit attention, spool and the kept lock.
#include "driver_fixture.h"

#include "engine/engine_state.h"
#include "engine/start_scan.h"
#include "engine/tone_tables.h"
#include "link/lock.h"
#include "link/state.h"
#include "platform/ini_file.h"
#include "platform/locations.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <sys/stat.h>

namespace tovarin::engine::testing {
namespace {

using emulator::CommandKind;
using link::g;

// Runs StartScan against an emulated scanner and checks what reached it, what the driver state and
// files look like afterwards, and who holds the lock. A test opens a model with ready(), goes
// through setUpAndStart() and compares the scanner's log and tables with values worked out here. A
// successful start keeps the lock, so a test that starts again must call endScan() first, while a
// failed start has to leave the lock free by itself. curve() and controllerForm() supply the tone
// data for the comparisons.
class StartScanTest : public DriverTest {
protected:
    // Sets up a scan the way a front end does: window, then tone curves, then start.
    int setUpAndStart(AP ap, const std::vector<std::pair<int, ToneTable>>& curves = {})
    {
        // A refused window gives -1, which a test can tell apart from the 0 of a failed StartScan.
        if (SetScanParameter(&ap) != 1)
            return -1;
        for (const auto& [channel, curve] : curves) {
            // SetGammaTable gets a mutable pointer, so it works on a copy and the caller's curve
            // stays usable as the expected value.
            ToneTable copy = curve;
            EXPECT_EQ(SetGammaTable(copy.data(), channel, 256), 1);
        }
        return StartScan();
    }

    // The internal stop path of a scan that is not read: give back the flag and the lock.
    void endScan()
    {
        link::ReleaseScanFlag();
        link::ReleaseSYSControl("StopScan");
    }
};

// Different lifts keep the channels apart: entry 0 is 10, 20 or 30 for the three colour curves, so
// a swapped channel shows at once. With a lift of 40 the last entry is 127 + 40 = 167, still below
// the clamp.
ToneTable curve(int lift)
{
    ToneTable t;
    for (int i = 0; i < 256; ++i)
        t[i] = static_cast<std::uint8_t>(std::min(255, i / 2 + lift));
    return t;
}

// Uses the same builder as the engine's tone code, so these tests prove which curve goes to which
// channel and in what form. The arithmetic of the builder is checked by the ToneDownload tests.
DownloadTable controllerForm(const ToneTable& t, std::uint8_t controller)
{
    DownloadTable d{};
    BuildControllerTable(t, controller, d);
    return d;
}

// std::span has no operator==, so both sides become vectors, which gtest can compare and print.
std::vector<std::uint8_t> asVector(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

TEST_F(StartScanTest, ScanTypesOnBothModelsAndTransports)
{
    struct Case {
        const char* profile;
        std::uint8_t mode;
        std::uint8_t bits;
        std::uint8_t method;
        // Counts what is sent, not what the caller set: TR5200D gets three tables even when only
        // channel 0 was given, and TVB4Wide gets none despite its curves.
        std::size_t toneSends;
        bool shading;
    };
    const Case cases[] = {
        {"TR5200D", 4, 24, 1, 3, true}, {"TR5200D", 2, 8, 1, 3, true}, {"TR5200D", 0, 1, 1, 3, true},
        {"TVB4Wide", 4, 24, 0, 0, false}, {"TVB4Wide", 2, 8, 0, 0, false}, {"TVB4Wide", 0, 1, 0, 0, false},
    };
    for (Via via : {Via::StillImage, Via::Aspi}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.profile) + " mode " + std::to_string(c.mode) + " " + viaName(via));
            restart();
            ready(c.profile, via);
            // A spool file left by an earlier case would satisfy the exists() check below, so it
            // goes before the start.
            std::filesystem::remove(tempDir() / "TVB4WideImg.raw");
            if (c.method != 0)
                scanner_->loadTestSheets(1);
            const AP ap = record(c.mode, c.bits, c.method);
            std::vector<std::pair<int, ToneTable>> curves;
            if (c.mode >= 3)
                curves = {{1, curve(10)}, {2, curve(20)}, {3, curve(30)}};
            else
                curves = {{0, curve(40)}};
            ASSERT_EQ(setUpAndStart(ap, curves), 1);
            // The wide model's firmware 5.20 is read whole at the start into the spool file.
            const bool spooled = std::string(c.profile) == "TVB4Wide";
            // When the page is spooled, StartScan has already read it to the end, so the scanner
            // is idle again by the time the call returns.
            EXPECT_EQ(scanner_->scanning(), !spooled);
            EXPECT_EQ(std::filesystem::exists(tempDir() / "TVB4WideImg.raw"), spooled);
            EXPECT_EQ(count(CommandKind::Scan), 1u);
            // Tone tables and the shading table are counted together: 3 + 1 = 4 sends for TR5200D
            // and 0 for TVB4Wide.
            EXPECT_EQ(sends(0x81).size() + sends(0x82).size(), c.toneSends + (c.shading ? 1u : 0u));
            EXPECT_EQ(scanner_->shadingTable().empty(), !c.shading);
            EXPECT_FALSE(ge.tones.pending);
            // The lock outlives a successful StartScan. The same probe succeeds only after
            // endScan(), which shows that the scan itself was holding it.
            EXPECT_FALSE(otherProcessGetsLock());
            endScan();
            EXPECT_TRUE(otherProcessGetsLock());
        }
    }
}

// The scanner's white reference multiplied by the gain it received gives the shading target: a
// flat white page comes out flat.
TEST_F(StartScanTest, ShadingGainsFlattenTheWhitePage)
{
    for (std::uint8_t mode : {std::uint8_t{4}, std::uint8_t{2}}) {
        SCOPED_TRACE(static_cast<int>(mode));
        ready("TR5200D", Via::StillImage);
        scanner_->loadTestSheets(1);
        ASSERT_EQ(setUpAndStart(record(mode, mode == 4 ? 24 : 8, 1)), 1);
        const auto& table = scanner_->shadingTable();
        const emulator::Window& w = *scanner_->window();
        const unsigned channels = mode == 4 ? 3 : 1;
        const std::uint32_t pixels = w.pixelsPerLine();
        ASSERT_EQ(table.size(), std::size_t{pixels} * channels);
        const std::array<double, 3> targets{4000, 4050, 3950};
        // A step of 37 is no multiple of 3, so grey columns 0, 37 and 74 fall on targets 0, 1 and
        // 2 and all three get checked.
        for (std::uint32_t p = 0; p < pixels; p += 37) {
            for (unsigned c = 0; c < channels; ++c) {
                const unsigned channel = channels == 3 ? c : 1; // grey reads the green elements
                // Stored gains carry four fraction bits, and dividing by 16 leaves the whole gain,
                // where 1024 means a factor of one.
                const std::uint16_t gain = table[c * pixels + p] / 16;
                // Planar order; base 1024 for controller type 3. Grey columns cycle the targets.
                const double target = channels == 3 ? targets[c] : targets[p % 3];
                // The white page as the sensor sees it at this target (whiteLevel is at 4095).
                const double white = scanner_->whiteLevel(channel, w.xStart + p * 1200 / w.xRes) * target / 4095;
                // The 1% margin covers the integer divisions in the gain. The sensor position is
                // in 1200 dpi units, so at 300 dpi pixel 37 lies 148 units right of xStart.
                EXPECT_NEAR(white * gain / 1024, target, target * 0.01) << "pixel " << p << " channel " << c;
            }
        }
        endScan();
    }
}

TEST_F(StartScanTest, ToneTablesAsSent)
{
    // TR5200D: controller type 3 (16 weighted steps); grey and bi-level use all three channels,
    // and bi-level curves are complemented.
    ready("TR5200D", Via::Aspi);
    scanner_->loadTestSheets(3);
    const ToneTable r = curve(10), gr = curve(20), b = curve(30);
    ASSERT_EQ(setUpAndStart(record(2, 8, 1), {{1, r}, {2, gr}, {3, b}}), 1);
    const ToneTable* expected[] = {&r, &gr, &b};
    for (unsigned ch = 0; ch < 3; ++ch)
        EXPECT_EQ(asVector(scanner_->toneTable(ch)), asVector(controllerForm(*expected[ch], 3))) << ch;
    const auto sent = sends(0x81);
    ASSERT_EQ(sent.size(), 3u);
    // The log keeps the order of sending, so this checks the sequence too: the caller's channels
    // 1, 2, 3 leave as qualifiers 0, 1, 2.
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_EQ(sent[i]->qualifier(), i);
    endScan();

    ToneTable inverted = r;
    // The complement of a byte is 255 - v, so entry 0 of the first curve turns from 10 into 245.
    for (auto& v : inverted)
        v = static_cast<std::uint8_t>(~v);
    ToneTable invertedIdentity = curve(0);
    for (int i = 0; i < 256; ++i)
        invertedIdentity[i] = static_cast<std::uint8_t>(~i);
    scanner_->clearLog();
    // Only channel 1 gets a curve this time. Channel 3 must come out as the complemented identity,
    // not as the earlier curve b, because setting a window drops the curves of the scan before.
    ASSERT_EQ(setUpAndStart(record(0, 1, 1), {{1, r}}), 1);
    EXPECT_EQ(asVector(scanner_->toneTable(0)), asVector(controllerForm(inverted, 3)));
    EXPECT_EQ(asVector(scanner_->toneTable(2)), asVector(controllerForm(invertedIdentity, 3)));
    endScan();

    // No curve given since the window: nothing pending, nothing sent.
    scanner_->clearLog();
    ASSERT_EQ(setUpAndStart(record(2, 8, 1)), 1);
    EXPECT_TRUE(sends(0x81).empty());
    endScan();
}

TEST_F(StartScanTest, GammaOffsetOnBiLevelScans)
{
    struct Case {
        std::uint8_t controller; // INQUIRY byte 91
        int offset;
        bool complemented;
    };
    const Case cases[] = {{0x80, 20, false}, {0x80, 300, false}, {3, 20, true}, {0x81, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.controller) + " offset " + std::to_string(c.offset));
        ready("PELVAq18", Via::StillImage);
        // Replaced after ready() and before GetScannerAbility, so that call already runs against
        // the new controller byte.
        scanner_->setInquiryByte(91, c.controller);
        AbilityRecord r{};
        ASSERT_EQ(GetScannerAbility(&r), 1);
        // Written in every case, even for offset 0, because the 20 of the case before would
        // otherwise still be in the file.
        ASSERT_TRUE(platform::iniWriteString(platform::windowsDir() / "Xtest.ini", "GAMMADATA", "GAMMAOFFSET",
                                             std::to_string(c.offset)));
        const ToneTable base = curve(0);
        ToneTable expected;
        const std::uint8_t o = static_cast<std::uint8_t>(c.offset); // used as a byte
        for (int i = 0; i < 256; ++i) {
            // The offset is added and clamped before the complement. With offset 20, entry 0
            // becomes 20 and then 235; complementing first would give 255 and clamp there. Offset
            // 300 wraps to 44 as a byte.
            const auto v = static_cast<std::uint8_t>(std::min(base[i] + o, 255));
            expected[i] = c.complemented ? static_cast<std::uint8_t>(~v) : v;
        }
        ASSERT_EQ(setUpAndStart(record(0, 1, 0), {{0, base}}), 1);
        // Filter 0 without the all-channel bit: channel 0 alone, qualifier 1.
        const auto sent = sends(0x81);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]->qualifier(), 1);
        DownloadTable d{};
        if (c.controller == 0x80)
            BuildSixteenStepTable(expected, d); // 16-step form on controller 0x80
        else
            BuildControllerTable(expected, c.controller, d);
        EXPECT_EQ(sent[0]->dataOut, asVector(d));
        endScan();
    }
}

TEST_F(StartScanTest, UnitAttentionOnScanCountsAsStarted)
{
    for (Via via : {Via::StillImage, Via::Aspi}) {
        SCOPED_TRACE(viaName(via));
        ready("TVB4Wide", via, "5.00"); // no whole-page read after the start
        emulator::Fault fault;
        fault.kind = CommandKind::Scan;
        // Sense key 6 is the SCSI unit attention, here with code 0x29 for a reset. StartScan must
        // return 1 and keep the lock, unlike the sense keys 3, 4 and 5 in the next test.
        fault.sense = {6, 0x29, 0};
        scanner_->addFault(fault);
        EXPECT_EQ(setUpAndStart(record(2, 8, 0)), 1);
        EXPECT_FALSE(otherProcessGetsLock());
        endScan();
    }
}

TEST_F(StartScanTest, FailuresGiveTheLockBack)
{
    struct Case {
        const char* name;
        emulator::Fault fault;
        int status;
    };
    emulator::Fault scan;
    scan.kind = CommandKind::Scan;
    scan.sense = {3, 0x15, 0x01};
    emulator::Fault calibration;
    calibration.kind = CommandKind::Read;
    calibration.dataType = 0x62;
    calibration.sense = {4, 0x44, 0};
    emulator::Fault tone;
    tone.kind = CommandKind::Send;
    tone.dataType = 0x81;
    tone.sense = {5, 0x26, 0x02};
    const Case cases[] = {{"scan", scan, 114}, {"calibration read", calibration, 109}, {"tone send", tone, 119}};
    for (Via via : {Via::StillImage, Via::Aspi}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(viaName(via) + " " + c.name);
            ready("TR5200D", via);
            scanner_->loadTestSheets(1);
            scanner_->addFault(c.fault);
            // Method 4 is a duplex scan, which gives the gDuplex check below something to catch: a
            // failed start must clear it.
            AP ap = record(4, 24, 4);
            // The curve is needed for the tone case. Without one nothing is pending, no table is
            // sent and the fault would not be reached.
            EXPECT_EQ(setUpAndStart(ap, {{1, curve(1)}}), 0);
            EXPECT_EQ(ge.gDuplex, 0);
            EXPECT_TRUE(otherProcessGetsLock());
            std::uint32_t code = 0;
            ASSERT_EQ(GetScannerStatusEx(0, 0, 0, &code), 1);
            EXPECT_EQ(code, static_cast<std::uint32_t>(c.status));
        }
    }
}

TEST_F(StartScanTest, CalibrationLinesBeyondTheColumnBufferAreRefused)
{
    ready("TR5200D", Via::StillImage);
    scanner_->loadTestSheets(1);
    AP ap = record(4, 24, 1);
    ASSERT_EQ(SetScanParameter(&ap), 1);
    // Drops the commands of the window setup, so an empty log later proves that RunShading refused
    // before it sent anything.
    scanner_->clearLog();
    ge.calibration.raw = {};
    // 2550 is stored low byte first as 246 and 9, since 9 * 256 + 246 = 2550.
    ge.calibration.raw[0] = 2550 & 0xFF; // P, host order: the window's pixels
    ge.calibration.raw[1] = 2550 >> 8;
    ge.calibration.raw[2] = 1;
    for (std::uint8_t lines : {std::uint8_t{153}, std::uint8_t{2}}) {
        ge.calibration.raw[3] = lines; // 51 or 0 samples per column of three channels
        // Cleared in each pass, or the error of 153 lines would also satisfy the check for 2
        // lines.
        g.gErrorCode = 0;
        EXPECT_EQ(RunShading(), 0);
        EXPECT_EQ(g.gErrorCode, kErrBadCalibration);
        EXPECT_TRUE(scanner_->log().empty());
    }
    ge.calibration.raw[3] = 150; // 50 samples: accepted
    EXPECT_EQ(RunShading(), 1);
    // 150 lines over three channels make 50 reads.
    EXPECT_EQ(scanner_->logOf(CommandKind::Read, 0x62).size(), 50u);
}

TEST_F(StartScanTest, FilesOfTheScan)
{
    ready("TR5200D", Via::StillImage);
    scanner_->loadTestSheets(1);
    std::filesystem::create_directories(tempDir());
    for (const char* name : {"ReadScan.raw", "q15ChartImg.raw", "Scaled.raw"})
        std::ofstream(tempDir() / name) << "stale";
    ASSERT_EQ(setUpAndStart(record(2, 8, 4, 100)), 1);
    for (const char* name : {"ReadScan.raw", "q15ChartImg.raw", "Scaled.raw"})
        EXPECT_FALSE(std::filesystem::exists(tempDir() / name)) << name;
    // The rear store is this scan's own unnamed file: open and empty, with no name in the folder.
    ASSERT_TRUE(ge.rearStore);
    struct stat rear {};
    ASSERT_EQ(::fstat(ge.rearStore.get(), &rear), 0);
    EXPECT_EQ(rear.st_size, 0);
    // A link count of 0 means the name is already gone while the descriptor is open; the system
    // frees the space when it is closed.
    EXPECT_EQ(rear.st_nlink, 0u);
    EXPECT_TRUE(std::filesystem::is_empty(tempDir()));
    // The total covers both sides of the sheet, so half of it holds one rear page. The line counts
    // below work the same way: 2 * 1100 = 2200 at 100 dpi.
    EXPECT_EQ(ge.gRearPageBuffer.size(), ge.gTotalScanBytes / 2);
    EXPECT_EQ(ge.read.gLinesToDeliver, 2200u);
    EXPECT_EQ(g.gLinesToRead, 2200u);
    endScan();

    // The rear side of the duplex sheet needs no new start.
    ge.gRearPagePending = 1;
    // Empties the log of the first start, so that any command from the second one would show.
    scanner_->clearLog();
    EXPECT_EQ(StartScan(), 1);
    EXPECT_TRUE(scanner_->log().empty());
    EXPECT_TRUE(otherProcessGetsLock());
}

TEST_F(StartScanTest, WideModelSpoolsTheWholePage)
{
    ready("TVB4Wide", Via::Aspi, "5.20");
    AP ap = record(2, 8, 0, 100);
    ASSERT_EQ(setUpAndStart(ap), 1);
    const auto spool = tempDir() / "TVB4WideImg.raw";
    ASSERT_TRUE(std::filesystem::exists(spool));
    EXPECT_EQ(std::filesystem::file_size(spool), std::uintmax_t{ge.gScannerLines} * ge.gScannerBytesPerLine);
    // Only whole lines go into a read of up to 32768 bytes, and the count is rounded up for a
    // shorter last read. With 850 bytes a line, for example, that is 38 lines a read and 29 reads
    // for 1100 lines.
    const std::size_t chunk = 32768 / ge.gScannerBytesPerLine;
    EXPECT_EQ(scanner_->logOf(CommandKind::Read, 0x00).size(), (ge.gScannerLines + chunk - 1) / chunk);
    endScan();
}

} // namespace
} // namespace tovarin::engine::testing

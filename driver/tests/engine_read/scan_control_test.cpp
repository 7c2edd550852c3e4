// StopScan and GetADFStatus around duplex sheets, device errors in a page, the wide model's spool
// and host scaling, and two processes taking turns at the scanner.
#include "driver_fixture.h"
#include "tests/area_average.h"

#include "emulator/device_factory.h"
#include "engine/engine_state.h"
#include "link/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <numeric>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace tovarin::engine::testing {
namespace {

using emulator::CommandKind;
using emulator::Side;

class ScanControl : public DriverTest {
protected:
    std::size_t commands() const { return scanner_->log().size(); }
    std::size_t count(CommandKind kind) const { return scanner_->logOf(kind).size(); }
};

TEST_F(ScanControl, DuplexFrontStopOnlyMarksTheRearPending)
{
    open("TR5200D:sheets=1");
    const AP ap = record(2, 8, 4, 100);
    ASSERT_TRUE(start(ap));
    const std::uint32_t bpl = callerBytesPerLine(ap);
    ASSERT_FALSE(readPage(bpl * ap.LineNum).empty());

    const std::size_t before = commands();
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(commands(), before);
    EXPECT_FALSE(otherProcessGetsLock());

    // Between the sides the feeder reports a document without asking the scanner, and the next
    // page's set-up calls change nothing.
    std::uint8_t adf = 0;
    EXPECT_EQ(GetADFStatus(&adf), 1);
    EXPECT_EQ(adf, 1);
    AP other = record(4, 24, 1, 300);
    EXPECT_EQ(SetScanParameter(&other), 1);
    EXPECT_EQ(StartScan(), 1);
    EXPECT_EQ(commands(), before);

    EXPECT_EQ(firstDifference(readPage(bpl * ap.LineNum), expected(Side::Rear, 0, ap.LineNum), bpl), "");
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(count(CommandKind::Release), 1u);
    EXPECT_EQ(count(CommandKind::StatusByte), 1u);
    EXPECT_TRUE(otherProcessGetsLock());
    EXPECT_FALSE(ge.rearStore);

    // The stack is empty now: the scanner says so.
    EXPECT_EQ(GetADFStatus(&adf), 1);
    EXPECT_EQ(adf, 0);
    EXPECT_EQ(count(CommandKind::StatusByte), 2u);
}

TEST_F(ScanControl, FailedDuplexFrontKeepsTheSidesOfLaterSheetsInStep)
{
    // The second image READ (the first sheet's first rear block) fails; the front end keeps what
    // it has and goes on as for any duplex sheet.
    open("TR5200D:sheets=2,fault=read.0x00:2:3/0x80/2");
    const AP ap = record(2, 8, 4, 150);
    const std::uint32_t bpl = callerBytesPerLine(ap);
    const std::uint32_t bytes = bpl * ap.LineNum;
    ASSERT_TRUE(start(ap));
    EXPECT_TRUE(readPage(bytes).empty());
    EXPECT_EQ(status(), 104u);

    std::uint8_t adf = 0;
    AP copy = ap;
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(GetADFStatus(&adf), 1);
    EXPECT_EQ(adf, 1);
    const std::size_t before = commands();
    EXPECT_EQ(SetScanParameter(&copy), 1);
    EXPECT_EQ(StartScan(), 1);
    EXPECT_TRUE(readPage(bytes).empty()) << "the failed sheet has no rear page";
    EXPECT_EQ(status(), 104u);
    EXPECT_EQ(commands(), before) << "no sheet was fed for the rear side";
    EXPECT_EQ(StopScan(), 1);
    EXPECT_TRUE(otherProcessGetsLock());

    // The next sheet: its own front and rear.
    ASSERT_EQ(GetADFStatus(&adf), 1);
    ASSERT_EQ(adf, 1);
    ASSERT_TRUE(start(ap));
    EXPECT_EQ(firstDifference(readPage(bytes), expected(Side::Front, 1, ap.LineNum), bpl), "");
    EXPECT_EQ(StopScan(), 1);
    ASSERT_TRUE(start(ap));
    EXPECT_EQ(firstDifference(readPage(bytes), expected(Side::Rear, 1, ap.LineNum), bpl), "");
    EXPECT_EQ(StopScan(), 1);
    EXPECT_TRUE(otherProcessGetsLock());
}

TEST_F(ScanControl, StopScanFromAnotherThreadEndsAHungRead)
{
    for (Via via : {Via::StillImage, Via::Aspi}) {
        SCOPED_TRACE(viaName(via));
        restart();
        // The second image READ never completes; the driver would wait its full time-out.
        open("TR5200D:fault=read.0x00:2:hang", via);
        const AP ap = record(2, 8, 1, 300);
        const std::uint32_t bpl = callerBytesPerLine(ap);
        ASSERT_TRUE(start(ap));
        std::vector<std::uint8_t> page(std::size_t{bpl} * ap.LineNum);
        int stopResult = -1;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stopResult = StopScan();
        });
        const auto began = std::chrono::steady_clock::now();
        std::uint8_t st = 0;
        EXPECT_EQ(ReadScan(&st, page.data(), static_cast<std::uint32_t>(page.size())), 0);
        const auto waited = std::chrono::steady_clock::now() - began;
        canceller.join();
        EXPECT_EQ(stopResult, 1);
        EXPECT_LT(waited, std::chrono::seconds(5));
        EXPECT_EQ(status(), 188u);
        EXPECT_FALSE(otherProcessGetsLock()) << "the scan's thread still holds the scan";

        // The scan's own stop ends it without waiting on the device again, and the next scan reads.
        const std::size_t sent = commands();
        StopScan();
        EXPECT_EQ(commands(), sent);
        EXPECT_TRUE(otherProcessGetsLock());
        ASSERT_TRUE(start(ap));
        EXPECT_EQ(firstDifference(readPage(bpl * ap.LineNum), expected(Side::Front, 1, ap.LineNum), bpl), "");
        EXPECT_EQ(StopScan(), 1);
    }
}

TEST_F(ScanControl, FeederStatusAsksTheScanner)
{
    open("TR5200D:sheets=2");
    std::uint8_t adf = 0;
    EXPECT_EQ(GetADFStatus(&adf), 1);
    EXPECT_EQ(adf, 1);
    EXPECT_EQ(count(CommandKind::StatusByte), 1u);
    EXPECT_TRUE(otherProcessGetsLock());
    EXPECT_EQ(GetADFStatus(nullptr), 0);
}

TEST_F(ScanControl, WithoutFeederTheStatusIsZeroWithoutAsking)
{
    open("TR5200D:feeder=0");
    ASSERT_EQ(link::g.gADFConnect, 0);
    std::uint8_t adf = 7;
    EXPECT_EQ(GetADFStatus(&adf), 1);
    EXPECT_EQ(adf, 0);
    EXPECT_EQ(count(CommandKind::StatusByte), 0u);
}

TEST_F(ScanControl, StopWithoutScanTakesAndGivesBackTheLock)
{
    open("PELVAq18");
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(count(CommandKind::Release), 1u);
    EXPECT_TRUE(otherProcessGetsLock());
}

struct DeviceError {
    const char* name;
    const char* spec;
    std::uint8_t mode, bits, method;
    std::uint32_t code;
    Via via = Via::StillImage;
};

class DeviceErrors : public ScanControl, public ::testing::WithParamInterface<DeviceError> {};

TEST_P(DeviceErrors, EndThePageWithTheStatusAndTheLockComesBack)
{
    const DeviceError& c = GetParam();
    open(c.spec, c.via);
    const AP ap = record(c.mode, c.bits, c.method, 300);
    ASSERT_TRUE(start(ap));
    const std::uint32_t bpl = callerBytesPerLine(ap);
    std::vector<std::uint8_t> page(std::size_t{bpl} * ap.LineNum);
    std::uint8_t st = 0x77;
    EXPECT_EQ(ReadScan(&st, page.data(), static_cast<std::uint32_t>(page.size())), 0);
    EXPECT_EQ(st, 0x77);
    EXPECT_EQ(status(), c.code);
    // The page is over: a further read fails at once without reading.
    const std::size_t reads = count(CommandKind::Read);
    EXPECT_EQ(ReadScan(&st, page.data(), bpl), 0);
    EXPECT_EQ(count(CommandKind::Read), reads);
    EXPECT_FALSE(otherProcessGetsLock());
    if (c.method == 4) {
        // The front's stop keeps the sheet for its rear side, whose reads fail the same way.
        EXPECT_EQ(StopScan(), 1);
        EXPECT_FALSE(otherProcessGetsLock());
        EXPECT_EQ(ReadScan(&st, page.data(), bpl), 0);
        EXPECT_EQ(status(), c.code);
        EXPECT_EQ(count(CommandKind::Read), reads);
    }
    StopScan();
    EXPECT_TRUE(otherProcessGetsLock());
}

// clang-format off
const DeviceError kErrors[] = {
    {"PlainReader",     "PELVAq18:fault=read.0x00:3:4/0x44/0", 2, 8, 0, 109},
    {"Realignment",     "PELVAq18:fault=read.0x00:2:3/0x15/1", 4, 24, 0, 114},
    {"EndOfPageReader", "TR5200D:fault=read.0x00:5:3/0x80/2", 4, 24, 4, 104},
    {"NothingAnswers",  "TR5200D:fault=read.0x00:2:nodevice", 2, 8, 1, 129},
    // Good status but fewer bytes than asked: the page has a hole, which is a failed read.
    {"ShortFeederRead", "TR5200D:fault=read.0x00:6:short=17", 2, 8, 4, 186},
    {"ShortOverAspi",   "TR5200D:fault=read.0x00:6:short=17", 4, 24, 1, 186, Via::Aspi},
    {"ShortRealigned",  "PELVAq18:fault=read.0x00:2:short=17", 4, 24, 0, 186},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Read, DeviceErrors, ::testing::ValuesIn(kErrors),
                         [](const ::testing::TestParamInfo<DeviceError>& i) { return std::string(i.param.name); });

TEST_F(ScanControl, NewStartAfterAnErrorReadsAgain)
{
    open("PELVAq18:fault=read.0x00:2:4/0x44/0");
    const AP ap = record(2, 8, 0, 150, 1200, 900);
    ASSERT_TRUE(start(ap));
    const std::uint32_t bpl = callerBytesPerLine(ap);
    std::vector<std::uint8_t> page(std::size_t{bpl} * ap.LineNum);
    std::uint8_t st = 0;
    ASSERT_EQ(ReadScan(&st, page.data(), static_cast<std::uint32_t>(page.size())), 0);
    EXPECT_EQ(status(), 109u);
    // The front end starts the page again without stopping: the read path starts afresh too.
    ASSERT_TRUE(start(ap));
    EXPECT_EQ(firstDifference(readPage(bpl * ap.LineNum), expected(Side::Front, 0, ap.LineNum), bpl), "");
    EXPECT_EQ(StopScan(), 1);
}

TEST_F(ScanControl, WideModelScalesColourDownOnTheHost)
{
    // Firmware 5.11 both spools the page bottom-up and leaves colour below 300 dpi to the host.
    open("TVB4Wide:rev=5.11");
    for (const std::uint16_t dpi : {150, 200}) {
        AP ap = record(4, 24, 0, dpi, 1200, 900);
        ASSERT_TRUE(start(ap));
        const emulator::Window w = *scanner_->window();
        ASSERT_EQ(w.xRes, 300);
        const std::uint32_t bpl = callerBytesPerLine(ap);
        const auto page = readPage(bpl * ap.LineNum, 5000);
        ASSERT_FALSE(page.empty()) << status();

        const emulator::PageGeometry geo = emulator::geometryOf(w);
        const emulator::Image source = scanner_->expectedPage(geo, Side::Front, 0);
        const std::uint32_t g = std::gcd(300u, std::uint32_t{dpi});
        const auto want = areaAveragePage(source.data, geo.pixels, geo.lines, 3, ap.PixelNum, ap.LineNum, dpi / g,
                                          300 / g, dpi / g, 300 / g);
        EXPECT_EQ(firstDifference(page, want, bpl), "") << dpi << " dpi";
        EXPECT_EQ(StopScan(), 1);
        EXPECT_FALSE(std::filesystem::exists(tempDir() / "TVB4WideImg.raw"));
    }
}

// Three-pass colour below 300 dpi from firmware that leaves it to the host, from a document of our
// own: one channel a pass, averaged over the areas of the 300-dpi pixels, and for a one-bit page
// thresholded after averaging (dark below 128 is 1). The expected page is worked out from the
// document's pixels, so the scanner's own rendering is not the oracle.
TEST_F(ScanControl, WideModelScalesThreePassColourDownToGreyAndBits)
{
    // 300 dpi, wider and longer than any window below: the green channel holds random black and
    // white on the left and greys around the threshold on the right; red and blue differ from it.
    constexpr std::uint32_t kDocWidth = 1300, kDocLength = 1000;
    std::vector<std::uint8_t> green(std::size_t{kDocWidth} * kDocLength);
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < kDocLength; ++y)
        for (std::uint32_t x = 0; x < kDocWidth; ++x) {
            seed = seed * 1664525u + 1013904223u;
            green[std::size_t{y} * kDocWidth + x] =
                x < kDocWidth / 2 ? ((seed >> 28) & 1 ? 0 : 255) : static_cast<std::uint8_t>(112 + (seed >> 27));
        }
    const std::filesystem::path doc = root_ / "three-pass.ppm";
    {
        std::ofstream out(doc, std::ios::binary);
        out << "P6\n" << kDocWidth << " " << kDocLength << "\n255\n";
        for (const std::uint8_t v : green) {
            const char rgb[3] = {static_cast<char>(255 - v), static_cast<char>(v), static_cast<char>(v / 2)};
            out.write(rgb, 3);
        }
        ASSERT_TRUE(out.good());
    }
    open("TVB4Wide:rev=5.00,image=" + doc.string() + ",dpi=300");

    struct Case {
        std::uint8_t bits;
        std::uint16_t dpi;
    };
    for (const Case c : {Case{8, 150}, Case{8, 200}, Case{1, 150}, Case{1, 200}}) {
        SCOPED_TRACE(::testing::Message() << int{c.bits} << " bits, " << c.dpi << " dpi");
        AP ap = record(3, c.bits, 0, c.dpi, 1200, 900);
        ap.ColorFilter = 2;
        ASSERT_TRUE(start(ap)) << status();
        // The scanner is asked for 8-bit grey of the green channel at 300 dpi whatever the caller's bits.
        const emulator::Window w = *scanner_->window();
        EXPECT_EQ(w.comp(), emulator::ImageComp::Grey);
        EXPECT_EQ(w.bitsPerPixel, 8);
        EXPECT_EQ(w.xRes, 300);
        EXPECT_EQ(w.yRes, 300);
        EXPECT_EQ(w.greyChannel(), 1u);
        const std::uint32_t srcPixels = w.pixelsPerLine(), srcLines = w.linesPerSide();
        ASSERT_LE(srcPixels, kDocWidth);
        ASSERT_LE(srcLines, kDocLength);

        const std::uint32_t bpl = callerBytesPerLine(ap);
        const auto page = readPage(bpl * ap.LineNum, 4999);
        ASSERT_FALSE(page.empty()) << status();
        EXPECT_EQ(StopScan(), 1);

        std::vector<std::uint8_t> scanned(std::size_t{srcPixels} * srcLines);
        for (std::uint32_t y = 0; y < srcLines; ++y)
            std::copy_n(green.begin() + std::ptrdiff_t{y} * kDocWidth, srcPixels,
                        scanned.begin() + std::ptrdiff_t{y} * srcPixels);
        const std::uint32_t g = std::gcd(300u, std::uint32_t{c.dpi});
        const auto grey = areaAveragePage(scanned, srcPixels, srcLines, 1, ap.PixelNum, ap.LineNum, c.dpi / g,
                                          300 / g, c.dpi / g, 300 / g);
        std::vector<std::uint8_t> want = grey;
        if (c.bits == 1) {
            ASSERT_EQ(ap.PixelNum % 8, 0);
            want.assign(std::size_t{bpl} * ap.LineNum, 0);
            for (std::uint32_t y = 0; y < ap.LineNum; ++y)
                for (std::uint32_t x = 0; x < ap.PixelNum; ++x)
                    if (grey[std::size_t{y} * ap.PixelNum + x] < 128)
                        want[std::size_t{y} * bpl + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
        EXPECT_EQ(firstDifference(page, want, bpl), "");
    }
}

TEST_F(ScanControl, WideSpoolShorterThanThePageFailsCleanly)
{
    open("TVB4Wide");
    const AP ap = record(2, 8, 0, 300, 1200, 600);
    ASSERT_TRUE(start(ap));
    const std::uint32_t bpl = callerBytesPerLine(ap);
    const std::filesystem::path spool = tempDir() / "TVB4WideImg.raw";
    ASSERT_EQ(std::filesystem::file_size(spool), std::uintmax_t{bpl} * ap.LineNum);
    std::filesystem::resize_file(spool, std::uintmax_t{bpl} * 100);
    std::vector<std::uint8_t> page(std::size_t{bpl} * ap.LineNum);
    std::uint8_t st = 0x77;
    EXPECT_EQ(ReadScan(&st, page.data(), bpl * 50), 1);
    EXPECT_EQ(ReadScan(&st, page.data(), static_cast<std::uint32_t>(page.size())), 0);
    EXPECT_EQ(status(), 157u);
    EXPECT_EQ(StopScan(), 1);
    EXPECT_FALSE(std::filesystem::exists(spool));
}

TEST_F(ScanControl, TwoProcessesScanInTurn)
{
    int toChild[2], toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The second process opens its own scanner, waits until the first is scanning, then asks
        // for the scanner: it must wait for the first page to end, then scan its own.
        char c = 0;
        open("PELVAq18");
        (void)!::write(toParent[1], "r", 1);
        (void)!::read(toChild[0], &c, 1);
        const auto t0 = std::chrono::steady_clock::now();
        const AP ap = record(2, 8, 0, 150, 1200, 600);
        const bool started = start(ap);
        const auto waited = std::chrono::steady_clock::now() - t0;
        const std::uint32_t bpl = callerBytesPerLine(ap);
        const bool same = started && firstDifference(readPage(bpl * ap.LineNum), expected(Side::Front, 0, ap.LineNum), bpl).empty();
        const bool stopped = StopScan() == 1;
        std::_Exit(same && stopped && waited >= std::chrono::milliseconds(300) ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(::read(toParent[0], &c, 1), 1);
    open("PELVAq18");
    const AP ap = record(4, 24, 0, 150, 1200, 600);
    ASSERT_TRUE(start(ap));
    ASSERT_EQ(::write(toChild[1], "g", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint32_t bpl = callerBytesPerLine(ap);
    EXPECT_EQ(firstDifference(readPage(bpl * ap.LineNum), expected(Side::Front, 0, ap.LineNum), bpl), "");
    EXPECT_EQ(StopScan(), 1);
    int st = 0;
    ::waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        ::close(fd);
}

} // namespace
} // namespace tovarin::engine::testing

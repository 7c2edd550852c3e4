// The end-of-paper reader: padding after the paper, effective lines, the stored rear side.
#include "driver_fixture.h"

#include "engine/engine_state.h"
#include "link/state.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovarin::engine::testing {
namespace {

using emulator::Side;

class EndOfPage : public DriverTest {
protected:
    // Bytes in the scan's rear file store; -1 when none is open.
    static long long rearStoreBytes()
    {
        struct stat st {};
        if (!ge.rearStore || ::fstat(ge.rearStore.get(), &st) != 0)
            return -1;
        return st.st_size;
    }

    // Reads the page in requests of `linesPerCall` lines through ReadScanEx; returns the page and
    // the effective lines reported in total.
    std::vector<std::uint8_t> readCounting(const AP& ap, std::uint32_t linesPerCall, std::uint32_t& effective)
    {
        const std::uint32_t bpl = callerBytesPerLine(ap);
        std::vector<std::uint8_t> page(std::size_t{bpl} * ap.LineNum);
        effective = 0;
        for (std::uint32_t line = 0; line < ap.LineNum; line += linesPerCall) {
            const std::uint32_t n = std::min(linesPerCall, std::uint32_t{ap.LineNum} - line);
            ReadScanRecord r{page.data() + std::size_t{line} * bpl, n * bpl, 0xEEEE, 0xEEEE};
            if (ReadScanEx(&r) != 1)
                return {};
            EXPECT_LE(r.Lines, n);
            EXPECT_EQ(r.Bytes, r.Lines * bpl);
            effective += r.Lines;
        }
        return page;
    }
};

struct ShortPaper {
    const char* name;
    const char* spec;
    std::uint8_t mode, bits, method;
    std::uint16_t dpi;
    std::uint32_t paperLines; // lines of the page that lie on paper
    std::uint32_t linesPerCall;
};

class ShortPaperPages : public EndOfPage, public ::testing::WithParamInterface<ShortPaper> {};

TEST_P(ShortPaperPages, PaddedAfterThePaperWithEffectiveLines)
{
    const ShortPaper& c = GetParam();
    open(c.spec);
    const AP ap = record(c.mode, c.bits, c.method, c.dpi);
    ASSERT_TRUE(start(ap));
    const std::uint32_t bpl = callerBytesPerLine(ap);
    for (Side side : c.method == 4 ? std::vector<Side>{Side::Front, Side::Rear} : std::vector<Side>{Side::Front}) {
        std::uint32_t effective = 0;
        const auto page = readCounting(ap, c.linesPerCall, effective);
        ASSERT_EQ(page.size(), std::size_t{bpl} * ap.LineNum) << "status " << status();
        EXPECT_EQ(firstDifference(page, expected(side, 0, ap.LineNum), bpl), "");
        EXPECT_EQ(effective, c.paperLines);
        EXPECT_EQ(StopScan(), 1);
    }
}

// clang-format off
const ShortPaper kShort[] = {
    // 300 dpi grey lines are 2550 bytes: 25 lines a block, so 1500 lines end on a block boundary.
    {"GreyEndOnBlockBoundary", "TR5200D:paper=2550x1500", 2, 8, 1, 300, 1500, 40},
    {"GreyEndInsideBlock",     "TR5200D:paper=2550x1510", 2, 8, 1, 300, 1510, 7},
    {"Grey4BitPadding",        "TR5200D:paper=2550x1000", 2, 4, 1, 300, 1000, 100},
    {"ColourSimplex",          "TR5200D:paper=2550x2000", 4, 24, 1, 150, 1000, 33},
    {"LineArtDuplex",          "TR5200D:paper=2550x700",  0, 1, 4, 300, 700, 1000},
    {"Grey16Simplex",          "TR5200D:paper=2550x901",  2, 16, 1, 100, 301, 64},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Paper, ShortPaperPages, ::testing::ValuesIn(kShort),
                         [](const ::testing::TestParamInfo<ShortPaper>& i) { return std::string(i.param.name); });

TEST_F(EndOfPage, FullPaperReportsEveryLineEffective)
{
    open("TR5200D");
    const AP ap = record(2, 8, 1, 100);
    ASSERT_TRUE(start(ap));
    std::uint32_t effective = 0;
    const auto page = readCounting(ap, 10, effective);
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(effective, ap.LineNum);
    EXPECT_EQ(StopScan(), 1);
}

TEST_F(EndOfPage, EffectiveLinesCountDownAcrossRequests)
{
    // 4 real lines left when 10 are asked for: 4, then 0.
    open("TR5200D:paper=2550x24");
    const AP ap = record(2, 8, 1, 100); // 8 paper lines
    ASSERT_TRUE(start(ap));
    const std::uint32_t bpl = callerBytesPerLine(ap);
    std::vector<std::uint8_t> buffer(10 * bpl);
    const std::uint32_t expectedLines[] = {4, 4, 0, 0};
    const std::uint32_t asked[] = {4, 10, 10, 10};
    for (int i = 0; i < 4; ++i) {
        ReadScanRecord r{buffer.data(), asked[i] * bpl, 0, 0};
        ASSERT_EQ(ReadScanEx(&r), 1);
        EXPECT_EQ(r.Lines, expectedLines[i]) << i;
    }
    EXPECT_EQ(StopScan(), 1);
}

TEST_F(EndOfPage, LargeDuplexSheetGoesThroughTheRearFile)
{
    open("TR5200D");
    const AP ap = record(2, 8, 4, 300); // 2 x 3300 lines of 2550 bytes: above 8 MiB
    ASSERT_TRUE(start(ap));
    const std::uint32_t bpl = callerBytesPerLine(ap);

    const auto firstHalf = readPage(bpl * 1650);
    ASSERT_FALSE(firstHalf.empty());
    EXPECT_GE(rearStoreBytes(), static_cast<long long>(bpl) * 1650);
    // The store has no name: nothing of it can outlive the process or meet another scan's.
    EXPECT_TRUE(std::filesystem::is_empty(tempDir()));
    auto front = firstHalf;
    const auto secondHalf = readPage(bpl * 1650);
    front.insert(front.end(), secondHalf.begin(), secondHalf.end());
    EXPECT_EQ(firstDifference(front, expected(Side::Front, 0, ap.LineNum), bpl), "");
    EXPECT_EQ(rearStoreBytes(), static_cast<long long>(bpl) * ap.LineNum);
    EXPECT_EQ(StopScan(), 1);

    const auto back = readPage(bpl * ap.LineNum, 65535 * 2 + 1);
    EXPECT_EQ(firstDifference(back, expected(Side::Rear, 0, ap.LineNum), bpl), "");
    EXPECT_EQ(rearStoreBytes(), -1) << "closed once the rear side has been read";
    EXPECT_EQ(StopScan(), 1);
}

TEST_F(EndOfPage, SmallDuplexSheetStaysInMemory)
{
    open("TR5200D");
    const AP ap = record(2, 8, 4, 150);
    ASSERT_TRUE(start(ap));
    const std::uint32_t bpl = callerBytesPerLine(ap);
    ASSERT_FALSE(readPage(bpl * ap.LineNum).empty());
    EXPECT_EQ(rearStoreBytes(), 0);
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(firstDifference(readPage(bpl * ap.LineNum, 999), expected(Side::Rear, 0, ap.LineNum), bpl), "");
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(rearStoreBytes(), -1);
}

TEST_F(EndOfPage, ReadingPastEitherSideFailsWithoutTouchingTheBuffer)
{
    open("TR5200D");
    const AP ap = record(2, 8, 4, 100);
    ASSERT_TRUE(start(ap));
    const std::uint32_t bpl = callerBytesPerLine(ap);
    std::vector<std::uint8_t> page(std::size_t{bpl} * (ap.LineNum + 1), 0x5A);
    std::uint8_t st = 0x77;
    // One line more than the front page: the front lines arrive, the call fails, and the rear
    // side is still whole afterwards.
    EXPECT_EQ(ReadScan(&st, page.data(), static_cast<std::uint32_t>(page.size())), 0);
    EXPECT_EQ(st, 0x77);
    EXPECT_EQ(status(), 186u);
    page.resize(std::size_t{bpl} * ap.LineNum);
    EXPECT_EQ(firstDifference(page, expected(Side::Front, 0, ap.LineNum), bpl), "");
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(firstDifference(readPage(bpl * ap.LineNum), expected(Side::Rear, 0, ap.LineNum), bpl), "");

    // Nothing left on the rear side.
    std::vector<std::uint8_t> more(bpl, 0x5A);
    EXPECT_EQ(ReadScan(&st, more.data(), bpl), 0);
    EXPECT_EQ(status(), 186u);
    EXPECT_EQ(more, std::vector<std::uint8_t>(bpl, 0x5A));
    EXPECT_EQ(StopScan(), 1);
}

TEST_F(EndOfPage, RearWriteErrorFailsTheRead)
{
    open("TR5200D");
    const AP ap = record(2, 8, 4, 300);
    ASSERT_TRUE(start(ap));
    const std::uint32_t bpl = callerBytesPerLine(ap);
    // A file size limit makes writes past 1 MiB fail with an error other than a full disk.
    const pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::vector<std::uint8_t> page(std::size_t{bpl} * ap.LineNum);
        std::uint8_t st = 0;
        const int result = ReadScan(&st, page.data(), static_cast<std::uint32_t>(page.size()));
        // The status export would wait for the lock, which the parent's thread holds.
        std::_Exit(result == 0 && link::g.gErrorCode == 186 ? 0 : 1);
    }
    int st = 0;
    ::waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(StopScan(), 1);
}

} // namespace
} // namespace tovarin::engine::testing

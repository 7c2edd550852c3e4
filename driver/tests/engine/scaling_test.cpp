// Host down-scaling: area weights in X and Y, and Y weights carried across block boundaries.
#include "engine/scaling.h"
#include "tests/area_average.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace tovarin::engine {
namespace {

using testing::areaAveragePage;

ScaleSettingsRecord settings(std::uint32_t srcX, std::uint32_t tgtX, std::uint32_t srcY, std::uint32_t tgtY,
                             std::uint32_t targetPixels, std::uint32_t targetLines)
{
    ScaleSettingsRecord s;
    s.channels = 3;
    s.bitsPerChannel = 8;
    s.sourceBitsPerPixel = s.targetBitsPerPixel = 24;
    s.sourceXResolution = srcX;
    s.targetXResolution = tgtX;
    s.sourceYResolution = srcY;
    s.targetYResolution = tgtY;
    s.targetPixels = targetPixels;
    s.targetLines = targetLines;
    s.active = 1;
    return s;
}

// One colour line whose pixel r has channels (r, 2r, 3r) scaled by 10 so averages are visible.
std::vector<std::uint8_t> rampLine(std::uint32_t pixels)
{
    std::vector<std::uint8_t> line(pixels * 3);
    for (std::uint32_t r = 0; r < pixels; ++r)
        for (std::uint32_t k = 0; k < 3; ++k)
            line[r * 3 + k] = static_cast<std::uint8_t>((r * 10 + k * 3) % 256);
    return line;
}

TEST(ScaleBlock, ReducesPixelsByArea)
{
    struct Case {
        std::uint32_t target;
        // weights (w1 of pixel a, w2 of pixel b) / divisor for output pixels 1 and 2
        std::uint32_t a1, w1a, b1, w1b, a2, w2a, b2, w2b, divisor;
    };
    const Case cases[] = {
        {150, 1, 1, 2, 1, 3, 1, 4, 1, 2}, // (in1 + in2) / 2, (in3 + in4) / 2
        {200, 1, 2, 2, 1, 2, 1, 3, 2, 3}, // (2 in1 + in2) / 3, (in2 + 2 in3) / 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        ScaleSettingsRecord s = settings(300, c.target, 300, 300, 6, 1);
        const auto in = rampLine(12);
        std::vector<std::uint8_t> out(6 * 3, 0xEE);
        std::uint32_t lines = 0;
        Scaler scaler;
        ASSERT_EQ(scaler.scaleBlock(s, out.data(), out.size(), lines, 18, in.data(), 1, 36), 1);
        EXPECT_EQ(lines, 1u);
        EXPECT_EQ(s.active, 0u);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(out[k], in[k]);
            EXPECT_EQ(out[3 + k], (c.w1a * in[c.a1 * 3 + k] + c.w1b * in[c.b1 * 3 + k]) / c.divisor);
            EXPECT_EQ(out[6 + k], (c.w2a * in[c.a2 * 3 + k] + c.w2b * in[c.b2 * 3 + k]) / c.divisor);
        }
    }
}

TEST(ScaleBlock, EqualResolutionsGiveNoOutput)
{
    ScaleSettingsRecord s = settings(300, 300, 300, 300, 4, 4);
    std::vector<std::uint8_t> in(12, 7), out(12, 0);
    std::uint32_t lines = 99;
    Scaler scaler;
    EXPECT_EQ(scaler.scaleBlock(s, out.data(), out.size(), lines, 12, in.data(), 1, 12), 1);
    EXPECT_EQ(lines, 0u);
}

// 300 -> 75 dpi in Y: line 0 is copied, then each output line averages four input lines, whatever
// the block boundaries are.
TEST(ScaleBlock, LineWeightsContinueAcrossBlocks)
{
    constexpr std::uint32_t kLines = 17;
    constexpr std::uint32_t kTargetLines = 5; // 1 + 16 / 4
    std::vector<std::uint8_t> page(kLines * 3);
    for (std::uint32_t i = 0; i < kLines; ++i)
        for (std::uint32_t k = 0; k < 3; ++k)
            page[i * 3 + k] = static_cast<std::uint8_t>(i * 13 + k * 5 + (i % 3) * 7);
    std::vector<std::vector<std::uint8_t>> expected;
    expected.emplace_back(page.begin(), page.begin() + 3);
    for (std::uint32_t o = 1; o < kTargetLines; ++o) {
        std::vector<std::uint8_t> line(3);
        for (std::uint32_t k = 0; k < 3; ++k) {
            unsigned sum = 0;
            for (std::uint32_t i = 4 * o - 3; i <= 4 * o; ++i)
                sum += page[i * 3 + k];
            line[k] = static_cast<std::uint8_t>(sum / 4);
        }
        expected.push_back(line);
    }

    for (const std::vector<std::uint32_t>& blocks :
         {std::vector<std::uint32_t>{17}, {3, 5, 4, 5}, {1, 1, 2, 6, 7}, {2, 2, 2, 2, 2, 2, 2, 2, 1}}) {
        SCOPED_TRACE(::testing::PrintToString(blocks));
        ScaleSettingsRecord s = settings(300, 300, 300, 75, 1, kTargetLines);
        Scaler scaler;
        std::vector<std::vector<std::uint8_t>> produced;
        std::uint32_t at = 0;
        for (std::uint32_t n : blocks) {
            std::vector<std::uint8_t> out(64 * 3, 0);
            std::uint32_t lines = 0;
            ASSERT_EQ(scaler.scaleBlock(s, out.data(), out.size(), lines, 3, page.data() + at * 3, n, 3), 1);
            for (std::uint32_t l = 0; l < lines; ++l)
                produced.emplace_back(out.begin() + l * 3, out.begin() + l * 3 + 3);
            at += n;
        }
        EXPECT_EQ(produced, expected);
    }
}

TEST(ScaleBlock, ScalesBothDirectionsAndStopsAtTheExpectedLines)
{
    // 300 -> 150 in both: pixels pair up, lines pair up, and input past the page is ignored.
    ScaleSettingsRecord s = settings(300, 150, 300, 150, 2, 2);
    std::vector<std::uint8_t> in(6 * 4 * 3);
    std::iota(in.begin(), in.end(), 0);
    std::vector<std::uint8_t> out(64, 0);
    std::uint32_t lines = 0;
    Scaler scaler;
    ASSERT_EQ(scaler.scaleBlock(s, out.data(), out.size(), lines, 6, in.data(), 6, 12), 1);
    ASSERT_EQ(lines, 2u);
    // Line 0: pixels 0 and (1+2)/2 of input line 0.
    EXPECT_EQ(out[0], in[0]);
    EXPECT_EQ(out[3], (in[3] + in[6]) / 2);
    // Line 1: average of input lines 1 and 2 after their X reduction.
    const auto xOf = [&](int line, int pixel, int k) {
        const int base = line * 12;
        return pixel == 0 ? in[base + k] : (in[base + 3 + k] + in[base + 6 + k]) / 2;
    };
    EXPECT_EQ(out[6 + 1], (xOf(1, 0, 1) + xOf(2, 0, 1)) / 2);
    EXPECT_EQ(out[6 + 3 + 2], (xOf(1, 1, 2) + xOf(2, 1, 2)) / 2);
}

TEST(ScaleBlock, RefusesOutputThatDoesNotFit)
{
    ScaleSettingsRecord s = settings(300, 150, 300, 300, 6, 4);
    std::vector<std::uint8_t> in(36 * 4, 1), out(18 * 3, 0);
    std::uint32_t lines = 0;
    Scaler scaler;
    EXPECT_EQ(scaler.scaleBlock(s, out.data(), out.size(), lines, 18, in.data(), 4, 36), 0);
    EXPECT_EQ(lines, 0u);
}

// Runs a page through one scaler in blocks of `block` lines and gathers the output lines.
std::vector<std::uint8_t> scalePage(ScaleSettingsRecord s, const std::vector<std::uint8_t>& page,
                                    std::uint32_t inBpl, std::uint32_t outBpl, std::uint32_t lines,
                                    std::uint32_t block)
{
    Scaler scaler;
    std::vector<std::uint8_t> result, out(65535);
    for (std::uint32_t at = 0; at < lines; at += block) {
        const std::uint32_t n = std::min(block, lines - at);
        std::uint32_t outLines = 0;
        if (scaler.scaleBlock(s, out.data(), static_cast<std::uint32_t>(out.size()), outLines, outBpl,
                              page.data() + std::size_t{at} * inBpl, n, inBpl) != 1) {
            ADD_FAILURE() << "block at line " << at << " failed";
            return {};
        }
        result.insert(result.end(), out.begin(), out.begin() + std::size_t{outLines} * outBpl);
    }
    return result;
}

std::string firstDifference(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want)
{
    if (got.size() != want.size())
        return std::to_string(got.size()) + " bytes instead of " + std::to_string(want.size());
    const auto at = std::mismatch(got.begin(), got.end(), want.begin());
    if (at.first == got.end())
        return "";
    return "byte " + std::to_string(at.first - got.begin()) + ": " + std::to_string(*at.first) + " instead of " +
           std::to_string(*at.second);
}

std::vector<std::uint8_t> noise(std::size_t bytes, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<std::uint8_t> v(bytes);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(random());
    return v;
}

// Every ratio the wide model meets, and odd ones, in both directions, X or Y alone, in blocks of any size:
// byte-equal to area averaging computed from overlaps.
TEST(ScaleBlock, PagesEqualAreaAveragingAtEveryRatio)
{
    struct Ratio {
        std::uint32_t srcX, tgtX, srcY, tgtY;
    };
    const Ratio ratios[] = {{300, 150, 300, 150}, {300, 200, 300, 200}, {600, 150, 600, 150}, {300, 100, 300, 100},
                            {300, 75, 300, 75},   {300, 299, 300, 72},  {300, 118, 300, 300}, {300, 300, 300, 72}};
    constexpr std::uint32_t kPixels = 101, kLines = 23;
    for (const Ratio& r : ratios) {
        const std::uint32_t gx = std::gcd(r.srcX, r.tgtX), gy = std::gcd(r.srcY, r.tgtY);
        const std::uint32_t dx = r.tgtX / gx, sx = r.srcX / gx, dy = r.tgtY / gy, sy = r.srcY / gy;
        // A direction that is not reduced keeps its count (Y alone takes the lines with the output length).
        const std::uint32_t srcPixels = dx == sx ? kPixels : (kPixels * sx + dx - 1) / dx + 1;
        const std::uint32_t srcLines = dy == sy ? kLines : (kLines * sy + dy - 1) / dy + 1;
        const auto page = noise(std::size_t{srcPixels} * 3 * srcLines, r.tgtX * 1000 + r.tgtY);
        const auto want = areaAveragePage(page, srcPixels, srcLines, 3, kPixels, kLines, dx, sx, dy, sy);
        for (std::uint32_t block : {srcLines, 7u, 1u}) {
            SCOPED_TRACE(::testing::Message() << r.srcX << "->" << r.tgtX << " x " << r.srcY << "->" << r.tgtY
                                              << ", blocks of " << block);
            ScaleSettingsRecord s = settings(r.srcX, r.tgtX, r.srcY, r.tgtY, kPixels, kLines);
            EXPECT_EQ(firstDifference(scalePage(s, page, srcPixels * 3, kPixels * 3, srcLines, block), want), "");
        }
    }
}

// One-bit lines (dark = 1) are averaged as grey 0 and 255 and a pixel ends dark when its mean is below 128.
TEST(ScaleBlock, OneBitLinesAreExpandedScaledAndReduced)
{
    ScaleSettingsRecord s = settings(300, 150, 300, 300, 8, 1);
    s.sourceBitsPerPixel = s.targetBitsPerPixel = 1;
    // Pixels 1111 0000 0000 1111: output pixel 0 is pixel 0, then pairs (1,2) (3,4) ... (13,14); a pair of
    // one dark and one light pixel averages 127, dark.
    const std::vector<std::uint8_t> line = {0xF0, 0x0F};
    EXPECT_EQ(scalePage(s, line, 2, 1, 1, 1), std::vector<std::uint8_t>{0xE3});

    // A noisy page at 300 -> 150 in both directions, 77 pixels wide so the last 5 fall outside the caller's
    // 9 bytes a line.
    constexpr std::uint32_t kPixels = 77, kLines = 19, kSrcBytes = 20, kSrcLines = 2 * kLines + 1;
    const auto bits = noise(std::size_t{kSrcBytes} * kSrcLines, 9);
    std::vector<std::uint8_t> grey;
    for (std::uint8_t b : bits)
        for (int k = 7; k >= 0; --k)
            grey.push_back(((b >> k) & 1) != 0 ? 0 : 255);
    const auto scaled = areaAveragePage(grey, kSrcBytes * 8, kSrcLines, 1, kPixels, kLines, 1, 2, 1, 2);
    std::vector<std::uint8_t> want(std::size_t{kPixels / 8} * kLines, 0);
    for (std::uint32_t y = 0; y < kLines; ++y)
        for (std::uint32_t x = 0; x < kPixels / 8 * 8; ++x)
            if (scaled[std::size_t{y} * kPixels + x] < 128)
                want[std::size_t{y} * (kPixels / 8) + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    for (std::uint32_t block : {kSrcLines, 5u}) {
        SCOPED_TRACE(block);
        ScaleSettingsRecord page = settings(300, 150, 300, 150, kPixels, kLines);
        page.sourceBitsPerPixel = page.targetBitsPerPixel = 1;
        EXPECT_EQ(firstDifference(scalePage(page, bits, kSrcBytes, kPixels / 8, kSrcLines, block), want), "");
        // The same page as 8-bit grey lines with a one-bit target (a one-bit page scanned as grey).
        page = settings(300, 150, 300, 150, kPixels, kLines);
        page.channels = 1;
        page.sourceBitsPerPixel = 8;
        page.targetBitsPerPixel = 1;
        EXPECT_EQ(firstDifference(scalePage(page, grey, kSrcBytes * 8, kPixels / 8, kSrcLines, block), want), "");
    }
}

TEST(ResolutionGcd, BySubtraction)
{
    EXPECT_EQ(ResolutionGcd(300, 200), 100u);
    EXPECT_EQ(ResolutionGcd(300, 75), 75u);
    EXPECT_EQ(ResolutionGcd(300, 118), 2u);
    EXPECT_EQ(ResolutionGcd(0, 150), 150u);
}

} // namespace
} // namespace tovarin::engine

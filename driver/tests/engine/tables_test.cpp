// Tone-table expansion and shading-gain reduction.
#include "engine/shading.h"
#include "engine/tone_tables.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovarin::engine {
namespace {

// Checks the pure table arithmetic without a scanner: 256-entry tone curves expanded to 4096
// entries, and calibration samples reduced to shading gains. Expected values are written out or
// recomputed here with the same integer truncation. The shading tests fill a ShadingGeometry,
// whose unset fields keep their defaults, and pass it with raw line data to ComputeShadingGains.
// ShadingGeometryUsable is the check that comes before that call.
ToneTable identity()
{
    ToneTable t;
    for (int i = 0; i < 256; ++i)
        t[i] = static_cast<std::uint8_t>(i);
    return t;
}

TEST(ToneDownload, IdentityInEveryForm)
{
    DownloadTable out{};
    BuildSixteenStepTable(identity(), out);
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(out[i], i / 16) << i;

    // Eight steps per entry fill only 256 * 8 = 2048 places; the rest repeats the last value, 255.
    BuildControllerTable(identity(), 0, out);
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(out[i], i < 2048 ? i / 8 : 255) << i;

    BuildControllerTable(identity(), 3, out);
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(out[i], i / 16) << i;

    // Resetting also fills the download tables, in the form for controller type 1, so they match
    // without a separate build.
    ToneTables tables;
    tables.resetToIdentity();
    BuildControllerTable(tables.curves[2], 1, out);
    EXPECT_EQ(tables.download[2], out);
}

TEST(ToneDownload, StepsBetweenEntries)
{
    ToneTable t = identity();
    t[0] = 100;
    t[1] = 90;  // descending: steps round toward t[0]
    t[2] = 120; // ascending by 30
    DownloadTable out{};
    BuildSixteenStepTable(t, out);
    // Each value is 100 - 10 * k / 16 with the division truncated: k = 3 gives 100 - 1 = 99 and k
    // = 15 gives 100 - 9 = 91.
    const int descending[] = {100, 100, 99, 99, 98, 97, 97, 96, 95, 95, 94, 94, 93, 92, 92, 91};
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(out[k], descending[k]) << k;
    EXPECT_EQ(out[16 + 15], 90 + 30 * 15 / 16);
    EXPECT_EQ(out[4095], t[255]); // the last step is flat

    // 8-step weighted form: (t[j] (8 - k) + t[j+1] k) / 8.
    BuildControllerTable(t, 0, out);
    // The weighted sum truncates downward instead: 770 / 8 gives 96, where subtracting 30 / 8 from
    // 100 would give 97.
    EXPECT_EQ(out[3], (100 * 5 + 90 * 3) / 8);
    EXPECT_EQ(out[8 + 5], (90 * 3 + 120 * 5) / 8);
    EXPECT_EQ(out[3000], out[2047]);
}

struct Column {
    std::vector<std::uint16_t> samples;
    std::uint16_t expectedGain; // stored value (gain x 16)
};

TEST(ShadingGains, DarkestThirdDroppedAndLimits)
{
    // One channel, B = 2, one column per case, six lines: the two smallest samples are dropped.
    const Column cases[] = {
        {{0, 5, 2000, 2100, 2200, 1900}, static_cast<std::uint16_t>(4095u * 2048 / 2050 * 16)},
        {{0, 0, 0, 0, 0, 0}, 65520},                      // average 0: largest gain
        {{5000, 6000, 4096, 5000, 4500, 9000}, 65520},    // above 12 bits counts as 0
        {{2048, 2048, 2048, 2048, 2048, 2048}, 4095 * 16}, // target 4095, base 2048, average 2048
        {{4000, 4000, 4000, 100, 100, 4000}, static_cast<std::uint16_t>(4095u * 2048 / 4000 * 16)},
    };
    // In the first case 0 and 5 are dropped and the other four average 2050, so the gain is 4095 *
    // 2048 / 2050 = 4091, stored as 65456. In the last case both 100s go and the average is 4000.
    for (const Column& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.samples));
        ShadingGeometry g;
        g.pixels = 1;
        g.bytesPerSample = 2;
        g.lines = 6;
        std::vector<std::uint8_t> data;
        for (std::uint16_t v : c.samples) {
            // Two-byte samples are read low byte first: 2000 goes in as 208, 7.
            data.push_back(static_cast<std::uint8_t>(v));
            data.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        ASSERT_TRUE(ShadingGeometryUsable(g));
        const auto gains = ComputeShadingGains(g, data);
        ASSERT_EQ(gains.size(), 1u);
        EXPECT_EQ(gains[0], c.expectedGain);
    }
}

TEST(ShadingGains, ByteSamplesAreScaledBeforeTheLimit)
{
    // B = 1: 255 becomes 4080 (still valid); base 1024 halves the gain.
    ShadingGeometry g;
    g.pixels = 2;
    g.bytesPerSample = 1;
    g.lines = 3;
    g.base = 1024;
    const std::vector<std::uint8_t> data = {255, 128, 255, 128, 255, 128};
    const auto gains = ComputeShadingGains(g, data);
    ASSERT_EQ(gains.size(), 2u);
    // 4193280 / 4080 truncates to 1027 before the multiplication, so the stored gain is 16432.
    // Multiplying first would leave fraction bits in it.
    EXPECT_EQ(gains[0], 4095u * 1024 / 4080 * 16);
    EXPECT_EQ(gains[1], 4095u * 1024 / 2048 * 16);
}

TEST(ShadingGains, ThreeChannelsArePlanarUnlessKeptInterleaved)
{
    // P = 2, three channels, three lines (one sample each): column j = pixel j / 3, colour j % 3.
    ShadingGeometry g;
    g.pixels = 2;
    g.channels = 3;
    g.lines = 3;
    g.bytesPerSample = 1;
    g.targets = {4000, 3000, 2000};
    const std::vector<std::uint8_t> data = {128, 64, 32, 128, 64, 32};
    // The cap comes before the factor 16, since 4095 * 16 = 65520 still fits 16 bits. Target 4000
    // with sample 128 gives 4000, while target 3000 with sample 64 gives 6000 and is cut to 4095.
    const auto gain = [&](std::uint32_t target, std::uint32_t sample) {
        return static_cast<std::uint16_t>(std::min<std::uint32_t>(target * 2048 / (sample * 16), 4095) * 16);
    };
    const auto planar = ComputeShadingGains(g, data);
    const std::vector<std::uint16_t> expectPlanar = {gain(4000, 128), gain(4000, 128), gain(3000, 64),
                                                     gain(3000, 64),  gain(2000, 32),  gain(2000, 32)};
    EXPECT_EQ(planar, expectPlanar);
    g.keepInterleaved = true;
    const auto interleaved = ComputeShadingGains(g, data);
    const std::vector<std::uint16_t> expectInterleaved = {gain(4000, 128), gain(3000, 64), gain(2000, 32),
                                                          gain(4000, 128), gain(3000, 64), gain(2000, 32)};
    EXPECT_EQ(interleaved, expectInterleaved);
}

TEST(ShadingGains, LineCountsOutsideTheColumnBufferAreRefused)
{
    ShadingGeometry g;
    g.pixels = 10;
    g.channels = 3;
    // Lines are divided by the three channels, and 1 to 50 samples per column are allowed: 0 and 2
    // lines give none, 153 gives 51. The accepted 152 still truncates to 50.
    for (std::uint32_t lines : {0u, 2u, 153u, 255u}) {
        g.lines = lines;
        EXPECT_FALSE(ShadingGeometryUsable(g)) << lines;
    }
    for (std::uint32_t lines : {3u, 150u, 152u}) {
        g.lines = lines;
        EXPECT_TRUE(ShadingGeometryUsable(g)) << lines;
    }
    // Back to an accepted line count, so the refusal can come only from the zero sample size.
    g.lines = 3;
    g.bytesPerSample = 0;
    EXPECT_FALSE(ShadingGeometryUsable(g));
}

} // namespace
} // namespace tovarin::engine

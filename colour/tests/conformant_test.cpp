// The conformant tables against Little CMS on every real scanner profile, into sRGB and into an
// Adobe-RGB-like space, 8 and 16 bits; and the parts of the output-space choice that callers meet.
#include "colour/engine.h"
#include "lcms_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tovarin::colour {
namespace {

namespace fs = std::filesystem;

// Scanner profiles: device RGB in, an A2B table out (the abstract and display profiles of the folder are not).
std::vector<fs::path> scannerProfiles() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(COLOUR_TESTDATA_DIR)) {
        CIccFile profile;
        if (profile.Load(entry.path().c_str()) != 1) continue;
        if (profile.Header().colorSpace == fourCc("RGB ") && profile.GetTag(fourCc("A2B0")) != nullptr)
            found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

struct Space {
    const char* name;
    std::vector<std::uint8_t> bytes; // empty: sRGB
    OutputSpace space;
};

std::vector<Space> outputSpaces() {
    std::vector<Space> spaces;
    spaces.push_back({"sRGB", {}, OutputSpace::Srgb()});
    auto adobe = test::adobeLikeProfile();
    auto space = OutputSpace::FromProfile(adobe);
    if (space) spaces.push_back({"Adobe-like", adobe, *space});
    return spaces;
}

template <class Sample> std::vector<Sample> convert(const fs::path& profile, const OutputSpace& space,
                                                   std::vector<Sample> pixels) {
    CIccEngineS engine;
    if (engine.SetProfile(profile.c_str(), 0, sizeof(Sample) == 1 ? kDataType8 : kDataType16, 0, 0, 0, space) !=
        kStatusReady)
        return {};
    engine.Convert(pixels.data(), pixels.size() / 3);
    return pixels;
}

TEST(ConformantTables, AgreeWithLittleCmsOnEveryScannerProfile) {
    const auto profiles = scannerProfiles();
    ASSERT_GE(profiles.size(), 6u);
    const auto spaces = outputSpaces();
    ASSERT_EQ(spaces.size(), 2u) << "the Adobe-like profile made by Little CMS is not read as a display profile";
    const auto page = test::testPage(600, 400);
    // The same page in 16 bits, with noise in the low byte so that the 16-bit input stage is exercised.
    std::vector<std::uint16_t> page16(page.size());
    for (std::size_t k = 0; k < page.size(); ++k)
        page16[k] = static_cast<std::uint16_t>(page[k] * 257 + (k * 7919 % 257) - 128 * (page[k] != 0) * (page[k] != 255));
    std::printf("%-28s %-11s %10s %11s %14s\n", "profile", "to", "mean 8-bit", "> 12 apart", "mean 16-bit");
    for (const auto& profile : profiles)
        for (const auto& space : spaces) {
            const auto theirs = test::lcmsConvert(profile.string(), space.bytes, page);
            const auto ours = convert(profile, space.space, page);
            const auto theirs16 = test::lcmsConvert(profile.string(), space.bytes, page16);
            const auto ours16 = convert(profile, space.space, page16);
            ASSERT_FALSE(theirs.empty() || ours.empty() || theirs16.empty() || ours16.empty()) << profile;
            const auto d = test::compare(ours, theirs);
            const double d16 = test::meanDifference16(ours16, theirs16);
            std::printf("%-28s %-11s %10.2f %10.3f%% %14.1f\n", profile.filename().c_str(), space.name, d.mean,
                        100 * d.shareOver12, d16);
            // The aim is 1.5 and 0.5 %; what remains once the encodings, the curves and the black point
            // scaling agree is rounding and the two tables' interpolation, far below it.
            EXPECT_LE(d.mean, 0.5) << profile << " to " << space.name;
            EXPECT_LE(d.shareOver12, 0.0) << profile << " to " << space.name;
            EXPECT_LE(d16, 100) << profile << " to " << space.name;
        }
}

// On the conformant tables a caller's byte curves act on the output values, and a lightness shift moves the
// nodes' Lab and keeps the curves: an inverting curve gives 255 - v (65535 - v for words).
TEST(ConformantTables, CallerCurvesAndShiftsActOnTheOutputSpace) {
    const std::string path = std::string(COLOUR_TESTDATA_DIR) + "/argyll-scanner-17.icc";
    std::array<std::uint8_t, 256> invert{};
    for (int k = 0; k < 256; ++k) invert[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(255 - k);
    const auto page = test::testPage(64, 48);
    for (std::int32_t dataType : {kDataType8, kDataType16}) {
        SCOPED_TRACE(dataType);
        CIccEngineS engine;
        ASSERT_EQ(engine.SetProfile(path.c_str(), 0, dataType, 0, 0, 0, OutputSpace::Srgb()), kStatusReady);
        auto convert = [&](auto pixels) {
            engine.Convert(pixels.data(), pixels.size() / 3);
            return pixels;
        };
        if (dataType == kDataType8) {
            const auto plain = convert(page);
            ASSERT_EQ(engine.SetOutputCurves(invert.data(), invert.data(), invert.data(), 256), kStatusReady);
            const auto inverted = convert(page);
            for (std::size_t k = 0; k < plain.size(); ++k) ASSERT_EQ(inverted[k], 255 - plain[k]) << k;
            // A lighter shift keeps the caller's curves: the inverted pixels get darker; no shift restores them.
            ASSERT_EQ(engine.AdjustLch(10, 0, 0), kStatusReady);
            const auto lighter = convert(page);
            long sum = 0;
            for (std::size_t k = 0; k < plain.size(); ++k) sum += lighter[k] - inverted[k];
            EXPECT_LT(sum / static_cast<long>(plain.size()), -10);
            ASSERT_EQ(engine.AdjustLch(0, 0, 0), kStatusReady);
            EXPECT_EQ(convert(page), inverted);
            // A new data type rebuilds from the profile: the curves are gone.
            ASSERT_EQ(engine.SetIntent(0, kDataType16), kStatusReady);
            ASSERT_EQ(engine.SetIntent(0, kDataType8), kStatusReady);
            EXPECT_EQ(convert(page), plain);
        } else {
            std::vector<std::uint16_t> words(page.size());
            for (std::size_t k = 0; k < page.size(); ++k) words[k] = static_cast<std::uint16_t>(page[k] * 257);
            const auto plain = convert(words);
            ASSERT_EQ(engine.SetOutputCurves(invert.data(), invert.data(), invert.data(), 256), kStatusReady);
            const auto inverted = convert(words);
            for (std::size_t k = 0; k < plain.size(); ++k) ASSERT_EQ(inverted[k], 65535 - plain[k]) << k;
        }
    }
}

// The output space named by the caller: "sRGB" in any case or a display profile's path; anything else is
// no output space (the historical arithmetic).
TEST(ConformantTables, OutputSpaceNames) {
    EXPECT_TRUE(OutputSpace::FromName("sRGB"));
    EXPECT_TRUE(OutputSpace::FromName("srgb"));
    const std::string dir = COLOUR_TESTDATA_DIR;
    const auto display = OutputSpace::FromName((dir + "/argyll-sRGB.icm").c_str());
    ASSERT_TRUE(display);
    EXPECT_FALSE(display->profileBytes.empty());
    // The display profile's matrix is sRGB's: a mid grey lands within a hair of the built-in space.
    const auto srgb = OutputSpace::Srgb();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(display->fromXyz[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)],
                        srgb.fromXyz[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)], 0.01);
    EXPECT_NEAR(display->curves[1].Encoded(0.2), srgb.curves[1].Encoded(0.2), 0.005);
    for (const char* name : {"NULL", "", "Lab", "/nonexistent/x.icc"}) EXPECT_FALSE(OutputSpace::FromName(name)) << name;
    for (const char* file : {"/argyll-scanner-17.icc", "/CineLogCurve.icc", "/README.md"})
        EXPECT_FALSE(OutputSpace::FromName((dir + file).c_str())) << file;
    EXPECT_FALSE(OutputSpace::FromName(nullptr));
}

} // namespace
} // namespace tovarin::colour

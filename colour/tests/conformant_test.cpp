// The conformant tables against Little CMS on every real scanner profile, into sRGB and into an
// Adobe-RGB-like space, 8 and 16 bits; and the parts of the output-space choice that callers meet.
#include "colour/engine.h"
#include "lcms_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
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
            EXPECT_LE(d.mean, 1.5) << profile << " to " << space.name;
            EXPECT_LE(d.shareOver12, 0.005) << profile << " to " << space.name;
            EXPECT_LE(d16, 1.5 * 257) << profile << " to " << space.name;
        }
}

} // namespace
} // namespace tovarin::colour

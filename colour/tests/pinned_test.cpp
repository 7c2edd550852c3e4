// Exact outputs of real profiles, pinned from the independent reference in reference/engine_reference.py.
#include "colour/engine.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace tovarin::colour {
namespace {

// One RGB pixel before and after conversion. Plain ints serve both sample sizes; the test narrows
// the inputs, so they must fit 0 to 255 in the byte list and 0 to 65535 in the word list.
struct Pin {
    std::array<int, 3> in, out;
};

// The two lists are pinned separately because words show what bytes hide: white comes out as 254
// in red from both argyll profiles, but as 65025 from the 9-point one and 65026 from the 17-point
// one.
struct ProfilePins {
    const char* file;
    std::vector<Pin> bytes, words;
};

// Regenerate with: engine_reference.py PROFILE 0 R,G,B ... (and 1 for 16-bit data).
const ProfilePins kPins[] = {
    {"argyll-scanner-9.icc", // lut16, 9-point grid, 512-entry curves
     {{{0, 0, 0}, {0, 0, 1}},
      {{255, 255, 255}, {254, 254, 254}},
      {{128, 64, 200}, {71, 42, 139}},
      {{17, 240, 99}, {0, 212, 64}},
      {{254, 1, 128}, {250, 22, 74}},
      {{200, 200, 10}, {164, 162, 24}}},
     {{{0, 0, 0}, {0, 0, 420}},
      {{65535, 65535, 65535}, {65025, 65158, 65206}},
      {{32768, 16384, 51200}, {18421, 10950, 35630}},
      {{4371, 61680, 25443}, {116, 54881, 16679}},
      {{65280, 257, 40000}, {64662, 6445, 25129}}}},
    {"argyll-scanner-17.icc", // lut16, 17-point grid, 1024-entry curves
     {{{0, 0, 0}, {1, 1, 1}},
      {{255, 255, 255}, {254, 254, 254}},
      {{128, 64, 200}, {72, 42, 139}},
      {{17, 240, 99}, {0, 212, 64}},
      {{254, 1, 128}, {250, 22, 74}},
      {{200, 200, 10}, {164, 162, 24}}},
     {{{0, 0, 0}, {369, 451, 418}},
      {{65535, 65535, 65535}, {65026, 65160, 65206}},
      {{32768, 16384, 51200}, {18506, 10869, 35775}},
      {{4371, 61680, 25443}, {109, 54886, 16684}},
      {{65280, 257, 40000}, {64707, 6378, 25040}}}},
    {"lcms-scanner-5.icc", // 5-point grid (resampled to 33, then 17), 256-entry input, 2-entry output
     {{{0, 0, 0}, {0, 0, 0}},
      {{255, 255, 255}, {251, 251, 251}},
      {{128, 64, 200}, {54, 10, 130}},
      {{17, 240, 99}, {3, 214, 21}},
      {{254, 1, 128}, {249, 0, 40}},
      {{200, 200, 10}, {145, 136, 0}}},
     {{{0, 0, 0}, {0, 0, 0}},
      {{65535, 65535, 65535}, {64497, 64497, 64497}},
      {{32768, 16384, 51200}, {13849, 2784, 33369}},
      {{4371, 61680, 25443}, {804, 55412, 5699}},
      {{65280, 257, 40000}, {64641, 25, 17277}}}},
    {"CineLogCurve.icc", // abstract Lab profile, 2-point grid: its Lab input is read as RGB
     {{{0, 0, 0}, {0, 11, 138}},
      {{255, 255, 255}, {254, 12, 0}},
      {{128, 64, 200}, {0, 84, 0}},
      {{17, 240, 99}, {38, 0, 24}},
      {{254, 1, 128}, {0, 254, 244}},
      {{200, 200, 10}, {254, 42, 254}}},
     {{{0, 0, 0}, {0, 2816, 35576}},
      {{65535, 65535, 65535}, {65265, 3072, 0}},
      {{32768, 16384, 51200}, {0, 21564, 0}},
      {{4371, 61680, 25443}, {10010, 0, 6128}},
      {{65280, 257, 40000}, {0, 65265, 15337}}}},
    {"lab2lab.icm", // 2-point grid, 2-entry curves
     {{{0, 0, 0}, {0, 11, 138}},
      {{255, 255, 255}, {254, 12, 0}},
      {{128, 64, 200}, {0, 68, 0}},
      {{17, 240, 99}, {49, 0, 12}},
      {{254, 1, 128}, {0, 254, 240}},
      {{200, 200, 10}, {170, 70, 254}}},
     {{{0, 0, 0}, {0, 2816, 35576}},
      {{65535, 65535, 65535}, {65265, 3072, 0}},
      {{32768, 16384, 51200}, {0, 17661, 0}},
      {{4371, 61680, 25443}, {12926, 0, 3296}},
      {{65280, 257, 40000}, {0, 65265, 34557}}}},
};

using Path = CIccEngineS::PixelPath;

// On each pixel path; one this processor cannot run is skipped.
class PinnedPixels : public ::testing::TestWithParam<Path> {};

// Both paths are held to the same numbers without tolerance, so they must also agree with each
// other to the last bit.
TEST_P(PinnedPixels, RealProfilesConvertExactly) {
    // Asked before any engine is made, so that an unsupported path counts as skipped and does not
    // fail at UsePixelPath below.
    if (!CIccEngineS::PathAvailable(GetParam())) GTEST_SKIP() << "this processor cannot run the path";
    for (const auto& profile : kPins) {
        SCOPED_TRACE(profile.file);
        const std::string path = std::string(COLOUR_TESTDATA_DIR) + "/" + profile.file;
        // A new engine for each profile, so no tables or settings carry over from the one before.
        auto engine = std::make_unique<CIccEngineS>();
        ASSERT_EQ(engine->SetProfile(path.c_str(), 0, kDataType8, 0, 0, 0), kStatusReady);
        // The path is chosen after the profile is set, and not again before the 16-bit half.
        ASSERT_TRUE(engine->UsePixelPath(GetParam()));
        // The pins are flattened to interleaved RGB: pin p fills positions 3p to 3p + 2.
        std::vector<std::uint8_t> bytes;
        for (const auto& pin : profile.bytes)
            for (int v : pin.in) bytes.push_back(static_cast<std::uint8_t>(v));
        // Converts in place, so the inputs are gone afterwards and the expected values come from
        // the pins. The count is in pixels: 6 for the 18 bytes here.
        engine->Convert(bytes.data(), profile.bytes.size());
        // EXPECT lets the loop go on, so a failing run lists the wrong channels together, which
        // helps to tell a swapped channel from a rounding difference.
        for (std::size_t p = 0; p < profile.bytes.size(); ++p)
            for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(bytes[3 * p + k], profile.bytes[p].out[k]) << "pixel " << p;

        // Switches the same engine to 16-bit samples without another SetProfile. This has to come
        // before the word buffer is passed, since the data type set here must match the buffer.
        ASSERT_EQ(engine->SetIntent(0, kDataType16), kStatusReady);
        std::vector<std::uint16_t> words;
        for (const auto& pin : profile.words)
            for (int v : pin.in) words.push_back(static_cast<std::uint16_t>(v));
        // Again pixels, not samples or bytes: 5 pins make 15 words, or 30 bytes.
        engine->Convert(words.data(), profile.words.size());
        for (std::size_t p = 0; p < profile.words.size(); ++p)
            for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(words[3 * p + k], profile.words[p].out[k]) << "pixel " << p;
    }
}

// Registers one test for each path, so a processor without AVX2 still reports the portable result.
INSTANTIATE_TEST_SUITE_P(Paths, PinnedPixels, ::testing::Values(Path::Portable, Path::Avx2),
                         [](const ::testing::TestParamInfo<Path>& param) {
                             // GoogleTest needs distinct names within a suite. Anything but Avx2
                             // is named Portable here, so a third path in the list needs a name of
                             // its own.
                             return param.param == Path::Avx2 ? "Avx2" : "Portable";
                         });

} // namespace
} // namespace tovarin::colour

// The pixel path against the conversion its stage tables describe, on real profiles: random pixels, runs of
// equal pixels, the ends and cell boundaries of the 16-bit range, caller output curves, and (label slow) every
// 8-bit colour.
#include "colour/engine.h"
#include "colour/transfer_curve.h"
#include "stage_oracle.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tovarin::colour {
namespace {

const char* const kRealProfiles[] = {"argyll-scanner-9.icc", "argyll-scanner-17.icc", "lcms-scanner-5.icc",
                                     "argyll-scanner-xyz-17.icc"};

std::unique_ptr<CIccEngineS> engineFor(const char* file, std::int32_t dataType) {
    const std::string path = std::string(COLOUR_TESTDATA_DIR) + "/" + file;
    auto engine = std::make_unique<CIccEngineS>();
    if (engine->SetProfile(path.c_str(), 0, dataType, 0, 0, 0) != kStatusReady) return nullptr;
    return engine;
}

// Converts the buffer in one call and compares every pixel with the oracle on its original value.
template <class Sample> void expectOracle(const CIccEngineS& oracle, CIccEngineS& engine, std::vector<Sample> in) {
    std::vector<Sample> out = in;
    engine.Convert(out.data(), out.size() / 3);
    std::size_t wrong = 0;
    for (std::size_t p = 0; p < in.size() / 3; ++p) {
        const auto want = test::oraclePixel<Sample>(oracle, &in[3 * p]);
        for (std::size_t k = 0; k < 3; ++k)
            if (out[3 * p + k] != want[k] && ++wrong <= 5)
                ADD_FAILURE() << "pixel " << p << " (" << +in[3 * p] << ", " << +in[3 * p + 1] << ", " << +in[3 * p + 2]
                              << ") channel " << k << ": " << +out[3 * p + k] << " instead of " << +want[k];
    }
    EXPECT_EQ(wrong, 0u);
}

// Random pixels, a third of them repeating their left neighbour so that runs of equal pixels are met too.
template <class Sample> std::vector<Sample> noisyPixels(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<Sample> v(3 * count);
    for (std::size_t p = 0; p < count; ++p)
        for (std::size_t k = 0; k < 3; ++k)
            v[3 * p + k] = p > 0 && random() % 3 == 0 ? v[3 * (p - 1) + k] : static_cast<Sample>(random());
    return v;
}

TEST(PixelPath, AgreesWithTheStagesOnRealProfiles) {
    for (const char* file : kRealProfiles) {
        SCOPED_TRACE(file);
        auto engine = engineFor(file, kDataType8);
        ASSERT_NE(engine, nullptr);
        expectOracle(*engine, *engine, noisyPixels<std::uint8_t>(200'000, 1));

        ASSERT_EQ(engine->SetIntent(0, kDataType16), kStatusReady);
        auto words = noisyPixels<std::uint16_t>(200'000, 2);
        // The ends of the range and both sides of every cell boundary of the 17-point grid.
        std::vector<std::uint16_t> edges = {0, 1, 65534, 65535};
        for (int k = 1; k < 16; ++k)
            for (int d = -1; d <= 1; ++d) edges.push_back(static_cast<std::uint16_t>(k * 4096 + d));
        for (auto a : edges)
            for (auto b : edges)
                for (auto c : {edges[0], edges[3], a, b}) words.insert(words.end(), {a, b, c});
        expectOracle(*engine, *engine, words);
    }
}

TEST(PixelPath, AgreesWithTheStagesWithCallerOutputCurves) {
    const auto curve = SrgbOutputCurve();
    for (std::int32_t dataType : {kDataType8, kDataType16}) {
        auto engine = engineFor("argyll-scanner-17.icc", dataType);
        ASSERT_NE(engine, nullptr);
        engine->SetOutputCurves(curve.data(), curve.data(), curve.data(), 256);
        if (dataType == kDataType8) expectOracle(*engine, *engine, noisyPixels<std::uint8_t>(100'000, 3));
        else expectOracle(*engine, *engine, noisyPixels<std::uint16_t>(100'000, 4));
    }
}

// Label slow: every 8-bit colour of each real profile.
TEST(PixelPathExhaustive, EveryByteColourOfRealProfiles) {
    std::vector<std::uint8_t> all(3u << 24);
    for (std::uint32_t v = 0; v < (1u << 24); ++v) {
        all[3 * v] = static_cast<std::uint8_t>(v >> 16);
        all[3 * v + 1] = static_cast<std::uint8_t>(v >> 8);
        all[3 * v + 2] = static_cast<std::uint8_t>(v);
    }
    for (const char* file : kRealProfiles) {
        SCOPED_TRACE(file);
        auto engine = engineFor(file, kDataType8);
        ASSERT_NE(engine, nullptr);
        expectOracle(*engine, *engine, all);
    }
}

} // namespace
} // namespace tovarin::colour

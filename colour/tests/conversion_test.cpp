// Each pixel path against the conversion its stage tables describe, on real profiles: random pixels, runs of
// equal pixels, the ends and cell boundaries of the 16-bit range, caller output curves, buffer lengths around
// the paths' block and chunk sizes, and (label slow) every 8-bit colour.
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

using Path = CIccEngineS::PixelPath;

std::unique_ptr<CIccEngineS> engineFor(const char* file, std::int32_t dataType, Path pixelPath) {
    const std::string path = std::string(COLOUR_TESTDATA_DIR) + "/" + file;
    auto engine = std::make_unique<CIccEngineS>();
    if (engine->SetProfile(path.c_str(), 0, dataType, 0, 0, 0) != kStatusReady) return nullptr;
    if (!engine->UsePixelPath(pixelPath)) return nullptr;
    return engine;
}

// Every test runs on each pixel path; one this processor cannot run is skipped.
class PixelPath : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (!CIccEngineS::PathAvailable(GetParam())) GTEST_SKIP() << "this processor cannot run the path";
    }
};
class PixelPathExhaustive : public PixelPath {};

std::string pathName(const ::testing::TestParamInfo<Path>& info) {
    return info.param == Path::Avx2 ? "Avx2" : "Portable";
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

TEST_P(PixelPath, AgreesWithTheStagesOnRealProfiles) {
    for (const char* file : kRealProfiles) {
        SCOPED_TRACE(file);
        auto engine = engineFor(file, kDataType8, GetParam());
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

TEST_P(PixelPath, AgreesWithTheStagesWithCallerOutputCurves) {
    const auto curve = SrgbOutputCurve();
    for (std::int32_t dataType : {kDataType8, kDataType16}) {
        auto engine = engineFor("argyll-scanner-17.icc", dataType, GetParam());
        ASSERT_NE(engine, nullptr);
        engine->SetOutputCurves(curve.data(), curve.data(), curve.data(), 256);
        if (dataType == kDataType8) expectOracle(*engine, *engine, noisyPixels<std::uint8_t>(100'000, 3));
        else expectOracle(*engine, *engine, noisyPixels<std::uint16_t>(100'000, 4));
    }
}

// Buffers of exactly the converted length (so a read or write past the end shows under the address sanitizer)
// around the wide paths' block of 8, their 32-byte reads and their 512-pixel chunks, with runs of equal pixels
// and of pixels sharing input entries that cross those boundaries.
TEST_P(PixelPath, BufferLengthsAroundBlocksAndChunks) {
    auto engine = engineFor("argyll-scanner-17.icc", kDataType8, GetParam());
    ASSERT_NE(engine, nullptr);
    const std::size_t lengths[] = {1,   2,   7,   8,   9,    10,   11,   12,   15,  16,
                                   17,  19,  255, 511, 512,  513,  1023, 1024, 1025, 1540};
    for (std::int32_t dataType : {kDataType8, kDataType16}) {
        ASSERT_EQ(engine->SetIntent(0, dataType), kStatusReady);
        for (std::size_t count : lengths) {
            SCOPED_TRACE(testing::Message() << "data type " << dataType << ", " << count << " pixels");
            // Runs of 1 to 13 pixels: equal bytes, or words stepping by 8 so that neighbours differ but still share
            // their input entries.
            const int step = dataType == kDataType8 ? 0 : 8;
            std::mt19937 random(static_cast<unsigned>(count));
            std::vector<std::uint16_t> values;
            while (values.size() < 3 * count) {
                const std::uint16_t v[3] = {static_cast<std::uint16_t>(random()), static_cast<std::uint16_t>(random()),
                                            static_cast<std::uint16_t>(random())};
                for (std::size_t k = 0, run = 1 + random() % 13; k < run && values.size() < 3 * count; ++k)
                    for (std::uint16_t c : v) values.push_back(static_cast<std::uint16_t>(c + step * static_cast<int>(k)));
            }
            if (dataType == kDataType16) {
                expectOracle(*engine, *engine, values);
                continue;
            }
            std::vector<std::uint8_t> bytes(values.size());
            for (std::size_t k = 0; k < values.size(); ++k) bytes[k] = static_cast<std::uint8_t>(values[k]);
            expectOracle(*engine, *engine, bytes);
        }
    }
}

// Buffers large enough to be split over threads, in equal and unequal shares, give the bytes of one thread.
TEST_P(PixelPath, BuffersSplitOverThreads) {
    auto engine = engineFor("argyll-scanner-17.icc", kDataType8, GetParam());
    ASSERT_NE(engine, nullptr);
    for (unsigned threads : {2u, 3u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        engine->UseThreads(threads);
        const std::size_t count = threads * CIccEngineS::kPixelsPerThread + 1001;
        ASSERT_EQ(engine->SetIntent(0, kDataType8), kStatusReady);
        expectOracle(*engine, *engine, noisyPixels<std::uint8_t>(count, 5));
        ASSERT_EQ(engine->SetIntent(0, kDataType16), kStatusReady);
        expectOracle(*engine, *engine, noisyPixels<std::uint16_t>(count, 6));
    }
}

// The conformant tables through each pixel path, split over threads or not, give the portable path's bytes on
// one thread (their agreement with Little CMS is checked in the conformant test): noisy pixels, the ends of
// the range (the top value reads the grid's padding with weight 0) and lengths around blocks and chunks.
TEST_P(PixelPath, ConformantTablesGiveTheSameBytesOnEveryPath) {
    for (const char* file : {"argyll-scanner-33.icc", "lcms-scanner-lut8-17.icc", "argyll-scanner-xyz-17.icc"})
        for (std::int32_t dataType : {kDataType8, kDataType16}) {
            SCOPED_TRACE(testing::Message() << file << ", data type " << dataType);
            const std::string path = std::string(COLOUR_TESTDATA_DIR) + "/" + file;
            CIccEngineS reference, engine;
            ASSERT_EQ(reference.SetProfile(path.c_str(), 0, dataType, 0, 0, 0, OutputSpace::Srgb()), kStatusReady);
            ASSERT_EQ(engine.SetProfile(path.c_str(), 0, dataType, 0, 0, 0, OutputSpace::Srgb()), kStatusReady);
            ASSERT_TRUE(reference.UsePixelPath(Path::Portable) && engine.UsePixelPath(GetParam()));
            reference.UseThreads(1);
            engine.UseThreads(3);
            auto check = [&]<class Sample>(std::vector<Sample> in) {
                auto want = in, got = in;
                reference.Convert(want.data(), want.size() / 3);
                engine.Convert(got.data(), got.size() / 3);
                EXPECT_EQ(got, want);
            };
            const std::size_t count = 3 * CIccEngineS::kPixelsPerThread + 777;
            const std::size_t lengths[] = {1, 7, 8, 9, 11, 511, 512, 513};
            if (dataType == kDataType8) {
                auto pixels = noisyPixels<std::uint8_t>(count, 7);
                pixels.insert(pixels.end(), {0, 0, 0, 255, 255, 255, 0, 255, 0, 255, 0, 255});
                check(pixels);
                for (std::size_t n : lengths) check(noisyPixels<std::uint8_t>(n, static_cast<unsigned>(n)));
            } else {
                auto pixels = noisyPixels<std::uint16_t>(count, 8);
                pixels.insert(pixels.end(), {0, 0, 0, 65535, 65535, 65535, 0, 65535, 1, 65534, 2047, 2048});
                check(pixels);
                for (std::size_t n : lengths) check(noisyPixels<std::uint16_t>(n, static_cast<unsigned>(n)));
            }
        }
}

// Label slow: every 8-bit colour of each real profile.
TEST_P(PixelPathExhaustive, EveryByteColourOfRealProfiles) {
    std::vector<std::uint8_t> all(3u << 24);
    for (std::uint32_t v = 0; v < (1u << 24); ++v) {
        all[3 * v] = static_cast<std::uint8_t>(v >> 16);
        all[3 * v + 1] = static_cast<std::uint8_t>(v >> 8);
        all[3 * v + 2] = static_cast<std::uint8_t>(v);
    }
    for (const char* file : kRealProfiles) {
        SCOPED_TRACE(file);
        auto engine = engineFor(file, kDataType8, GetParam());
        ASSERT_NE(engine, nullptr);
        expectOracle(*engine, *engine, all);
    }
}

// Label slow: every 8-bit colour of the conformant tables of each real profile, without and with caller
// curves, gives the portable path's bytes (split over threads on the wide path).
TEST_P(PixelPathExhaustive, EveryByteColourOfConformantTables) {
    std::vector<std::uint8_t> all(3u << 24);
    for (std::uint32_t v = 0; v < (1u << 24); ++v) {
        all[3 * v] = static_cast<std::uint8_t>(v >> 16);
        all[3 * v + 1] = static_cast<std::uint8_t>(v >> 8);
        all[3 * v + 2] = static_cast<std::uint8_t>(v);
    }
    const auto curve = SrgbOutputCurve();
    for (const char* file : {"argyll-scanner-17.icc", "argyll-scanner-33.icc", "argyll-scanner-xyz-17.icc",
                             "lcms-scanner-lut8-17.icc"})
        for (bool curves : {false, true}) {
            SCOPED_TRACE(testing::Message() << file << (curves ? ", caller curves" : ""));
            const std::string path = std::string(COLOUR_TESTDATA_DIR) + "/" + file;
            CIccEngineS reference, engine;
            ASSERT_EQ(reference.SetProfile(path.c_str(), 0, kDataType8, 0, 0, 0, OutputSpace::Srgb()), kStatusReady);
            ASSERT_EQ(engine.SetProfile(path.c_str(), 0, kDataType8, 0, 0, 0, OutputSpace::Srgb()), kStatusReady);
            if (curves) {
                ASSERT_EQ(reference.SetOutputCurves(curve.data(), curve.data(), curve.data(), 256), kStatusReady);
                ASSERT_EQ(engine.SetOutputCurves(curve.data(), curve.data(), curve.data(), 256), kStatusReady);
            }
            ASSERT_TRUE(reference.UsePixelPath(Path::Portable) && engine.UsePixelPath(GetParam()));
            reference.UseThreads(1);
            engine.UseThreads(2);
            auto want = all, got = all;
            reference.Convert(want.data(), want.size() / 3);
            engine.Convert(got.data(), got.size() / 3);
            EXPECT_TRUE(got == want);
        }
}

INSTANTIATE_TEST_SUITE_P(Paths, PixelPath, ::testing::Values(Path::Portable, Path::Avx2), pathName);
INSTANTIATE_TEST_SUITE_P(Paths, PixelPathExhaustive, ::testing::Values(Path::Portable, Path::Avx2), pathName);

} // namespace
} // namespace tovarin::colour

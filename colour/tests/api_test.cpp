// The exported functions of libcolorfit: the table-file path, the profile path and their shared state.
#include "colorfit.h"
#include "profile_bytes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <random>

namespace {

using tovarin::colour::test::Bytes;
using tovarin::colour::test::TempDir;
using tovarin::colour::test::writeFile;

const std::string kTestData = COLOUR_TESTDATA_DIR;
const std::string kScanner = kTestData + "/argyll-scanner-9.icc";

// A table file: 100 header bytes, then entry (r, g, b) from the function.
template <class F> Bytes tableFile(F entry) {
    Bytes b(100, 0xAA);
    for (int r = 0; r < 33; ++r)
        for (int g = 0; g < 33; ++g)
            for (int bl = 0; bl < 33; ++bl) {
                const auto e = entry(r, g, bl);
                b.insert(b.end(), e.begin(), e.end());
            }
    return b;
}

std::array<std::uint8_t, 3> identityEntry(int r, int g, int b) {
    auto at = [](int k) { return static_cast<std::uint8_t>(std::min(8 * k, 255)); };
    return {at(r), at(g), at(b)};
}

// Straight from the rules: floating-point fractions, path by comparisons, truncation, then the gamma table.
std::array<int, 3> referenceTetra(const Bytes& file, int gammaPercent, int r, int g, int b) {
    auto V = [&](int ir, int ig, int ib, int k) {
        return static_cast<double>(file[100 + static_cast<std::size_t>(((ir * 33 + ig) * 33 + ib) * 3 + k)]);
    };
    const int ir = r >> 3, ig = g >> 3, ib = b >> 3;
    const double fr = (r - 8 * ir) * 0.125, fg = (g - 8 * ig) * 0.125, fb = (b - 8 * ib) * 0.125;
    std::array<int, 3> out{};
    for (int k = 0; k < 3; ++k) {
        const double v000 = V(ir, ig, ib, k), v111 = V(ir + 1, ig + 1, ib + 1, k);
        const double v100 = V(ir + 1, ig, ib, k), v010 = V(ir, ig + 1, ib, k), v001 = V(ir, ig, ib + 1, k);
        const double v110 = V(ir + 1, ig + 1, ib, k), v101 = V(ir + 1, ig, ib + 1, k), v011 = V(ir, ig + 1, ib + 1, k);
        double v;
        if (fr > fg) {
            if (fr > fb) {
                v = fg > fb ? v000 + fr * (v100 - v000) + fg * (v110 - v100) + fb * (v111 - v110)
                            : v000 + fr * (v100 - v000) + fb * (v101 - v100) + fg * (v111 - v101);
            } else {
                v = v000 + fb * (v001 - v000) + fr * (v101 - v001) + fg * (v111 - v101);
            }
        } else if (fg > fb) {
            v = fr > fb ? v000 + fg * (v010 - v000) + fr * (v110 - v010) + fb * (v111 - v110)
                        : v000 + fg * (v010 - v000) + fb * (v011 - v010) + fr * (v111 - v011);
        } else {
            v = v000 + fb * (v001 - v000) + fg * (v011 - v001) + fr * (v111 - v011);
        }
        const int index = static_cast<int>(v);
        out[static_cast<std::size_t>(k)] =
            static_cast<int>(std::pow(index * 0.00392156862745098, 1 / (gammaPercent * 0.01)) * 255);
    }
    return out;
}

struct Api : testing::Test {
    TempDir dir;
    std::string path(const char* name) const { return (dir.path() / name).string(); }
};

TEST_F(Api, NothingLoadedRefusesEveryConversion) {
    std::uint8_t pixels[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(ColorMatch_Tetra(pixels, 6), 0xFFFFFFFFu);
    EXPECT_EQ(TV_Icc_Convert2(pixels, nullptr, 2), -1);
    EXPECT_EQ(TV_Icc_Initial(0), -1);
    EXPECT_EQ(TV_Icc_Convert(), -1);
    EXPECT_EQ(TV_Icc_ConvertFile(), COLORFIT_STATUS_NONE);
    EXPECT_EQ(TV_Icc_DeleteWorkingBuf(), 1);
    const std::uint8_t untouched[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(std::memcmp(pixels, untouched, 6), 0);
}

TEST_F(Api, IdentityTableFileMatchesTheFloatingPointRule) {
    const Bytes file = tableFile(identityEntry);
    writeFile(path("id.dat"), file);
    testing::internal::CaptureStderr();
    ASSERT_EQ(Load_3DLut_Tetra(path("id.dat").c_str(), 1, 100), 1);
    // The gamma-100 notice goes through the message sink (standard error by default), once per call.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "TetraHedral: Gamma is 100\n");

    std::uint8_t pixels[6] = {0, 0, 0, 255, 255, 255};
    EXPECT_EQ(ColorMatch_Tetra(pixels, 6), 1u);
    const std::uint8_t expected[6] = {0, 0, 0, 254, 254, 254}; // 7/8 of the way from 248 to 255
    EXPECT_EQ(std::memcmp(pixels, expected, 6), 0);

    // Gamma 100 is no identity: 66 * (1 / 255) * 255 lands just below 66.
    std::uint8_t mid[3] = {66, 33, 128};
    ColorMatch_Tetra(mid, 3);
    EXPECT_EQ(mid[0], 65);
    EXPECT_EQ(mid[1], 32);
    EXPECT_EQ(mid[2], 128);

    // Every pixel of a random buffer and of a grey ramp, for gamma 1.0 and 2.2.
    std::mt19937 random(5);
    for (int gamma : {100, 220}) {
        ASSERT_EQ(Load_3DLut_Tetra(path("id.dat").c_str(), 1, gamma), 1);
        std::vector<std::uint8_t> buffer(3 * 2000);
        for (std::size_t k = 0; k < buffer.size(); ++k)
            buffer[k] = static_cast<std::uint8_t>(k < 768 ? k / 3 : random() & 0xFF);
        const auto input = buffer;
        ColorMatch_Tetra(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        for (std::size_t p = 0; p < buffer.size(); p += 3) {
            const auto want = referenceTetra(file, gamma, input[p], input[p + 1], input[p + 2]);
            ASSERT_EQ(buffer[p], want[0]) << "pixel " << p / 3 << " gamma " << gamma;
            ASSERT_EQ(buffer[p + 1], want[1]);
            ASSERT_EQ(buffer[p + 2], want[2]);
        }
    }
    // Gamma 2.2 by hand: (128 / 255)^(1 / 2.2) * 255 = 186.4.
    std::uint8_t grey[3] = {128, 128, 128};
    ColorMatch_Tetra(grey, 3);
    EXPECT_EQ(grey[0], 186);
}

TEST_F(Api, ByteOrderPartialPixelsAndRefusedGamma) {
    // Output R carries the red index, G and B are fixed, so the byte that receives R is visible.
    const Bytes file = tableFile([](int r, int, int) {
        return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(std::min(8 * r, 255)), 20, 40};
    });
    writeFile(path("r.dat"), file);
    ASSERT_EQ(Load_3DLut_Tetra(path("r.dat").c_str(), 0, 100), 1);
    // Stored B, G, R: byte 2 is the first table index and receives the first output channel.
    std::uint8_t bgr[5] = {200, 100, 16, 77, 78};
    EXPECT_EQ(ColorMatch_Tetra(bgr, 5), 1u);
    EXPECT_EQ(bgr[0], 40);
    EXPECT_EQ(bgr[1], 20);
    EXPECT_EQ(bgr[2], 16);
    EXPECT_EQ(bgr[3], 77); // the last two bytes are no whole pixel
    EXPECT_EQ(bgr[4], 78);
    std::uint8_t two[2] = {9, 9};
    EXPECT_EQ(ColorMatch_Tetra(two, 2), 1u);
    EXPECT_EQ(two[0], 9);

    ASSERT_EQ(Load_3DLut_Tetra(path("r.dat").c_str(), 1, 100), 1);
    std::uint8_t rgb[3] = {16, 100, 200};
    ColorMatch_Tetra(rgb, 3);
    EXPECT_EQ(rgb[0], 16);
    EXPECT_EQ(rgb[2], 40);

    // Gamma of zero or below has no exponent: refused, and a failed load disables the table.
    for (int gamma : {0, -220, 65536}) {
        EXPECT_EQ(Load_3DLut_Tetra(path("r.dat").c_str(), 1, gamma), 0) << gamma;
        EXPECT_EQ(ColorMatch_Tetra(rgb, 3), 0xFFFFFFFFu);
    }
}

TEST_F(Api, TableFilesThatAreNotWholeTablesAreRefused) {
    const Bytes full = tableFile([](int, int, int) { return std::array<std::uint8_t, 3>{50, 60, 70}; });
    writeFile(path("full.dat"), full);
    writeFile(path("short.dat"), Bytes(full.begin(), full.end() - 1));
    writeFile(path("empty.dat"), Bytes());
    std::filesystem::create_directory(path("folder.dat"));
    std::filesystem::create_symlink("/dev/zero", path("zero.dat"));
    ASSERT_EQ(::mkfifo(path("fifo.dat").c_str(), 0600), 0);
    for (const char* name : {"short.dat", "empty.dat", "folder.dat", "zero.dat", "fifo.dat"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(Load_3DLut_Tetra(path("full.dat").c_str(), 1, 100), 1);
        // A FIFO without a writer must not block the load; the wait is bounded so a hang fails the test.
        auto load = std::async(std::launch::async, [&] { return Load_3DLut_Tetra(path(name).c_str(), 1, 100); });
        if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            std::ofstream unblock(path(name)); // opening the writing end releases the reader
            ADD_FAILURE() << "the load blocked";
        }
        EXPECT_EQ(load.get(), 0);
        std::uint8_t grey[3] = {128, 128, 128};
        EXPECT_EQ(ColorMatch_Tetra(grey, 3), 0xFFFFFFFFu);
        EXPECT_EQ(grey[0], 128);
    }
    // The whole file loads exactly.
    ASSERT_EQ(Load_3DLut_Tetra(path("full.dat").c_str(), 1, 100), 1);
    std::uint8_t black[3] = {0, 0, 0};
    EXPECT_EQ(ColorMatch_Tetra(black, 3), 1u);
    EXPECT_EQ(black[0], 50);
    EXPECT_EQ(black[2], 70);
    // A missing ".dat" file builds the identity, then is tried as a profile, which fails.
    EXPECT_EQ(Load_3DLut_Tetra(path("missing.dat").c_str(), 1, 100), 0);
    EXPECT_EQ(ColorMatch_Tetra(black, 3), 0xFFFFFFFFu);
    EXPECT_EQ(Load_3DLut_Tetra(nullptr, 1, 100), 0);
    // A FIFO as a profile is refused at once as well.
    ASSERT_EQ(::mkfifo(path("fifo.icc").c_str(), 0600), 0);
    auto profile = std::async(std::launch::async, [&] { return TV_Icc_SetProfile(path("fifo.icc").c_str(), "NULL", 0, 0, 0); });
    if (profile.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::ofstream unblock(path("fifo.icc"));
        ADD_FAILURE() << "the profile load blocked";
    }
    EXPECT_EQ(profile.get(), COLORFIT_STATUS_NONE);
}

TEST_F(Api, ProfileFallbackOfTheTablePath) {
    ASSERT_EQ(Load_3DLut_Tetra(kScanner.c_str(), 1, 220), 1);
    EXPECT_EQ(TV_Icc_Initial(0), 1);
    std::vector<std::uint8_t> a = {10, 20, 30, 200, 100, 50, 7};
    auto b = a;
    EXPECT_EQ(ColorMatch_Tetra(a.data(), 7), 0u);
    EXPECT_EQ(TV_Icc_Convert2(b.data(), nullptr, 2), 0);
    EXPECT_EQ(a, b);
    EXPECT_NE(a[0], 10);
    EXPECT_EQ(a[6], 7);

    // After a switch to 16-bit data, mode 2 converts byte count div 6 pixels and stays in the buffer.
    ASSERT_EQ(TV_Icc_SetIntent(0, COLORFIT_DATA_16BIT, 0), COLORFIT_STATUS_READY);
    std::vector<std::uint8_t> words(14, 0x40);
    EXPECT_EQ(ColorMatch_Tetra(words.data(), 14), 0u);
    EXPECT_NE(words[0], 0x40);
    EXPECT_NE(words[6], 0x40);
    EXPECT_EQ(words[12], 0x40);
    EXPECT_EQ(words[13], 0x40);

    // The engine without a transform: the byte count comes back and nothing changes.
    EXPECT_EQ(TV_Icc_SetProfile("NULL", "NULL", 0, 0, 0), COLORFIT_STATUS_NONE);
    std::uint8_t pixels[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(ColorMatch_Tetra(pixels, 6), 6u);
    EXPECT_EQ(pixels[0], 1);
    EXPECT_EQ(TV_Icc_Convert2(pixels, nullptr, 2), -1);

    // Neither a table nor a profile.
    writeFile(path("junk.bin"), Bytes(300, 1));
    EXPECT_EQ(Load_3DLut_Tetra(path("junk.bin").c_str(), 1, 220), 0);
    EXPECT_EQ(ColorMatch_Tetra(pixels, 6), 0xFFFFFFFFu);
}

TEST_F(Api, ADotDatFolderSendsAProfileDownTheTableRoute) {
    std::filesystem::create_directories(dir.path() / "scans.dat");
    const std::string profile = path("scans.dat/p.icc");
    std::filesystem::copy_file(kScanner, profile);
    // The profile is too short to be a table, so it is then loaded as the profile it is.
    EXPECT_EQ(Load_3DLut_Tetra(profile.c_str(), 1, 220), 1);
    std::uint8_t pixels[3] = {1, 2, 3};
    EXPECT_EQ(ColorMatch_Tetra(pixels, 3), 0u);
}

TEST_F(Api, ProfileCallsAndAdjustments) {
    ASSERT_EQ(TV_Icc_SetProfile(kScanner.c_str(), "NULL", 0, COLORFIT_DATA_8BIT, 0), COLORFIT_STATUS_READY);
    EXPECT_EQ(TV_Icc_ConvertFile(), COLORFIT_STATUS_READY);
    std::uint8_t pixels[6] = {200, 150, 100, 30, 60, 90};
    std::uint8_t copy[6];
    std::memcpy(copy, pixels, 6);
    EXPECT_EQ(TV_Icc_Convert(), 0);
    EXPECT_EQ(std::memcmp(pixels, copy, 6), 0);
    ASSERT_EQ(TV_Icc_Convert2(pixels, nullptr, 2), 0);
    const std::uint8_t plain[3] = {pixels[0], pixels[1], pixels[2]};

    std::uint8_t identity[256];
    for (int k = 0; k < 256; ++k) identity[k] = static_cast<std::uint8_t>(k);
    EXPECT_EQ(TV_Icc_Adjust(10.0, 0, 0, identity, identity, identity, 256), COLORFIT_STATUS_READY);
    std::memcpy(pixels, copy, 6);
    TV_Icc_Convert2(pixels, nullptr, 2);
    EXPECT_GT(pixels[0] + pixels[1] + pixels[2], plain[0] + plain[1] + plain[2]);

    EXPECT_EQ(TV_Icc_SetIntent(7, COLORFIT_DATA_8BIT, 0), COLORFIT_STATUS_READY);
    // A data type that SetProfile refuses is refused here too, and nothing converts with it.
    for (int32_t dataType : {2, -1}) {
        EXPECT_EQ(TV_Icc_SetIntent(7, dataType, 0), COLORFIT_STATUS_NONE);
        EXPECT_EQ(TV_Icc_Convert2(pixels, nullptr, 2), -1);
    }
    EXPECT_EQ(TV_Icc_SetProfile(kTestData.c_str(), "NULL", 0, 0, 0), COLORFIT_STATUS_NONE);
    EXPECT_EQ(TV_Icc_Adjust(1, 1, 1, identity, identity, identity, 256), COLORFIT_STATUS_NONE);
    EXPECT_EQ(TV_Icc_Initial(0), -1);
}

} // namespace

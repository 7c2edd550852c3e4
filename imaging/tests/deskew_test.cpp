// Deskew: the slant of generated text pages found within 0.1 degree and undone; pages without lines
// left alone; the rotation's direction and its 1-bit path.
#include "imaging/deskew.h"

#include "test_documents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace tovarin::imaging;
using tovarin::imaging::testing::LoadPnm;
using tovarin::imaging::testing::MakeDocuments;
using tovarin::imaging::testing::TempDir;

namespace {

TEST(Deskew, TextPagesSkewedFromMinusSevenToSevenDegrees) {
    TempDir dir;
    // Pillow turns counter-clockwise: a page turned by +a has lines rising to the right (slant -a).
    struct Case {
        double angle;
        const char* mode;
        int dpi;
    };
    const std::vector<Case> cases = {{-7, "L", 300},  {-5.5, "L", 300}, {-4, "1", 300},   {-2.5, "L", 300},
                                     {-1, "RGB", 300}, {-0.3, "L", 300}, {0.4, "L", 300},  {1.7, "1", 300},
                                     {3, "L", 300},    {4, "RGB", 200},  {5.2, "L", 300},  {7, "L", 200}};
    std::vector<std::string> jobs;
    auto file = [](std::size_t i, const Case& c) {
        return "skew" + std::to_string(i) + (c.mode[0] == '1' ? ".pbm" : c.mode[0] == 'L' ? ".pgm" : ".ppm");
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        jobs.push_back("text " + file(i, cases[i]) + " --seed " + std::to_string(10 + i) + " --angle " +
                       std::to_string(cases[i].angle) + " --mode " + cases[i].mode + " --dpi " +
                       std::to_string(cases[i].dpi));
    ASSERT_EQ(MakeDocuments(dir.path(), jobs), "");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        PageBitmap page = LoadPnm(dir.path() / file(i, c), c.dpi);
        ASSERT_TRUE(page.Allocated());
        const SkewEstimate skew = EstimateSkew(page);
        ASSERT_TRUE(skew.found) << c.angle;
        EXPECT_NEAR(skew.degrees, -c.angle, 0.1) << c.mode << " at " << c.dpi << " dpi";
        // Straightened, the page has no slant left worth turning.
        double corrected = 0;
        ASSERT_EQ(Deskew(page, &corrected), kSuccess);
        const SkewEstimate after = EstimateSkew(page);
        ASSERT_TRUE(after.found);
        EXPECT_NEAR(after.degrees, 0.0, 0.1) << c.angle;
    }
}

TEST(Deskew, PagesWithoutLinesAreLeftAlone) {
    TempDir dir;
    ASSERT_EQ(MakeDocuments(dir.path(), {"photo p.pgm --seed 3", "photo q.ppm --seed 4 --mode RGB --dpi 200",
                                         "blank b.pgm --extras specks,holes,shadow --seed 5"}),
              "");
    for (const char* name : {"p.pgm", "q.ppm", "b.pgm"}) {
        PageBitmap page = LoadPnm(dir.path() / name, 300);
        ASSERT_TRUE(page.Allocated()) << name;
        const std::vector<std::uint8_t> before(page.Pixels(), page.Pixels() + page.BytesPerLine() * page.Height());
        double corrected = 1;
        ASSERT_EQ(Deskew(page, &corrected), kSuccess);
        EXPECT_EQ(corrected, 0.0) << name;
        EXPECT_TRUE(std::memcmp(before.data(), page.Pixels(), before.size()) == 0) << name;
    }
}

TEST(Deskew, RotationTurnsClockwiseAndFillsWithPaper) {
    // One dark pixel right of the centre of a light 8-bit page ends below it after +90 degrees;
    // corners brought in take the paper's colour. The 1-bit page takes the same path through grey.
    for (int bits : {8, 24, 1}) {
        PageBitmap page;
        const auto palette = bits == 1 ? BiLevelPalette() : bits == 8 ? GreyPalette() : std::vector<PaletteEntry>{};
        ASSERT_EQ(page.Allocate(9, 5, bits, palette), kSuccess);
        const std::uint8_t paper = bits == 1 ? 0x00 : 200;
        std::fill(page.Pixels(), page.Pixels() + page.BytesPerLine() * 5, paper);
        auto dark = [&](int x, int y) {
            if (bits == 1) return ((page.Row(y)[x >> 3] >> (7 - (x & 7))) & 1) == 1;
            return page.Row(y)[x * bits / 8] < 100;
        };
        if (bits == 1)
            page.Row(2)[0] |= 0x80 >> 6;
        else
            for (int c = 0; c < bits / 8; ++c) page.Row(2)[6 * bits / 8 + c] = 10;
        ASSERT_TRUE(dark(6, 2));
        ASSERT_EQ(RotatePage(page, 90), kSuccess);
        int darkCount = 0;
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 9; ++x) darkCount += dark(x, y) ? 1 : 0;
        EXPECT_TRUE(dark(4, 4)) << bits << " bits";
        EXPECT_EQ(darkCount, 1) << bits << " bits: the corners brought in are paper";
    }
}

} // namespace

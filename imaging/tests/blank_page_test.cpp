// Blank-side detection on a generated corpus: blank sides with their usual blemishes are dropped,
// sparse sides never.
#include "imaging/blank_page.h"

#include "test_documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tovarin::imaging;
using tovarin::imaging::testing::LoadPnm;
using tovarin::imaging::testing::MakeDocuments;
using tovarin::imaging::testing::TempDir;

namespace {

// Checks blank-page detection on generated scans and on bitmaps painted in memory. Corpus turns a
// list of side kinds into generator jobs, MakeDocuments runs them into a temporary folder, and
// each file is loaded at the resolution it was made with and judged by DetectBlankPage. Losing a
// side with content is not tolerated at all, while blank sides are also held to a miss rate. The
// other tests vary the threshold and margin and compare the ink share with a computed value.
struct Side {
    std::string job;  // generator arguments after KIND OUT
    std::string kind;
    std::string file;
    int dpi;
};

// Sides of `kinds`, cycling through depths, resolutions and blemishes, each from its own seed.
std::vector<Side> Corpus(const std::vector<std::string>& kinds, int count, int firstSeed) {
    static const char* const kModes[] = {"L", "1", "RGB"};
    static const char* const kExtras[] = {"", "specks", "bleed", "holes", "shadow", "specks,bleed,holes,shadow"};
    std::vector<Side> sides;
    for (int i = 0; i < count; ++i) {
        Side s;
        s.kind = kinds[static_cast<std::size_t>(i) % kinds.size()];
        const char* mode = kModes[i % 3];
        // Every fifth side is 300 dpi. With first seed 100, i = 4 gives a 1-bit blank4.pbm at 300
        // dpi with seed 104 and a shadow.
        s.dpi = i % 5 == 4 ? 300 : 200;
        s.file = s.kind + std::to_string(i) + (mode[0] == '1' ? ".pbm" : mode[0] == 'L' ? ".pgm" : ".ppm");
        // Only blank sides go through the blemishes; sides with content get specks alone.
        const std::string extras = s.kind == "blank" ? kExtras[i % 6] : "specks";
        s.job = s.kind + " " + s.file + " --dpi " + std::to_string(s.dpi) + " --mode " + mode + " --seed " +
                std::to_string(firstSeed + i) + (extras.empty() ? "" : " --extras " + extras);
        sides.push_back(s);
    }
    return sides;
}

TEST(BlankPage, CorpusBlankSidesDroppedSparseSidesKept) {
    TempDir dir;
    auto sides = Corpus({"blank"}, 50, 100);
    // Seeds run from 100 to 149 for blanks and 500 to 523 here, so no two sides share one.
    const auto sparse = Corpus({"line", "number", "signature", "checkbox"}, 24, 500);
    sides.insert(sides.end(), sparse.begin(), sparse.end());
    std::vector<std::string> jobs;
    for (const auto& s : sides) jobs.push_back(s.job);
    ASSERT_EQ(MakeDocuments(dir.path(), jobs), "");

    int blanks = 0, missed = 0, falseDrops = 0;
    // Starts at the highest possible percentage, so the first sparse side replaces it.
    double leastSparseInk = 100;
    for (const auto& s : sides) {
        const PageBitmap page = LoadPnm(dir.path() / s.file, s.dpi);
        ASSERT_TRUE(page.Allocated()) << s.job;
        const BlankPageVerdict verdict = DetectBlankPage(page);
        if (s.kind == "blank") {
            ++blanks;
            if (!verdict.blank) ++missed;
            EXPECT_TRUE(verdict.blank) << s.job << ": ink " << verdict.inkPercent << " %";
        } else {
            if (verdict.blank) ++falseDrops;
            leastSparseInk = std::min(leastSparseInk, verdict.inkPercent);
            EXPECT_FALSE(verdict.blank) << s.job << ": ink " << verdict.inkPercent << " %";
        }
    }
    EXPECT_EQ(falseDrops, 0);
    // Under 2 % in whole numbers: with 50 blanks the right side is 100, so a single miss already
    // fails.
    EXPECT_LT(missed * 100, 2 * blanks) << missed << " of " << blanks << " blank sides kept";
    // Room between the default threshold and the faintest real content.
    EXPECT_GT(leastSparseInk, 2 * BlankPageOptions{}.maxInkPercent);
}

TEST(BlankPage, ThresholdAndMarginAreTheCallers) {
    TempDir dir;
    ASSERT_EQ(MakeDocuments(dir.path(), {"number n.pgm --dpi 200 --seed 7", "blank s.pgm --dpi 200 --extras shadow"}),
              "");
    const PageBitmap number = LoadPnm(dir.path() / "n.pgm", 200);
    const PageBitmap shadow = LoadPnm(dir.path() / "s.pgm", 200);
    ASSERT_TRUE(number.Allocated() && shadow.Allocated());

    const BlankPageVerdict kept = DetectBlankPage(number);
    ASSERT_FALSE(kept.blank);
    BlankPageOptions lenient;
    // Set from the page's own ink with 1 % to spare, so the result does not hang on rounding or on
    // how equality is treated.
    lenient.maxInkPercent = kept.inkPercent * 1.01;
    EXPECT_TRUE(DetectBlankPage(number, lenient).blank) << "a higher threshold drops the page number";

    // The same page must pass with the default margin first, which pins the later change on the
    // margin alone.
    EXPECT_TRUE(DetectBlankPage(shadow).blank);
    BlankPageOptions noMargin;
    noMargin.marginMm = 0;
    EXPECT_FALSE(DetectBlankPage(shadow, noMargin).blank) << "without a margin the feed shadow is ink";
}

TEST(BlankPage, EmptyAndAllPaperPagesAreBlankAllInkIsNot) {
    PageBitmap empty;
    EXPECT_TRUE(DetectBlankPage(empty).blank);
    for (int bits : {1, 8, 24}) {
        PageBitmap page;
        const auto palette = bits == 1 ? BiLevelPalette() : bits == 8 ? GreyPalette() : std::vector<PaletteEntry>{};
        ASSERT_EQ(page.Allocate(400, 500, bits, palette), kSuccess);
        // The margin is given in millimetres, so its width in pixels depends on this; at 100 dpi,
        // 31 pixels are about 7.9 mm.
        page.SetResolution(100, 100);
        // In the 1-bit palette a clear bit is paper, while grey and RGB have paper at full value.
        const std::uint8_t white = bits == 1 ? 0x00 : 0xFF;
        std::fill(page.Pixels(), page.Pixels() + page.BytesPerLine() * 500, white);
        EXPECT_TRUE(DetectBlankPage(page).blank) << bits;
        // A dark block of 96 x 60 pixels in the middle, well above speck size.
        for (int y = 200; y < 260; ++y)
            for (std::size_t b = 152 * static_cast<std::size_t>(bits) / 8; b < 248 * static_cast<std::size_t>(bits) / 8; ++b)
                page.Row(y)[b] = static_cast<std::uint8_t>(~white);
        // The block covers columns 152 to 247. Both edges are multiples of 8, so at 1 bit it fills
        // whole bytes, 19 to 30.
        const BlankPageVerdict verdict = DetectBlankPage(page);
        EXPECT_FALSE(verdict.blank) << bits;
        // Ink is a share of the area inside the margin: 5760 of 338 x 438 = 148044 pixels, about
        // 3.89 % at every depth.
        EXPECT_NEAR(verdict.inkPercent, 100.0 * 60 * 96 / ((400 - 2 * 31) * (500 - 2 * 31)), 0.1) << bits;
    }
}

} // namespace

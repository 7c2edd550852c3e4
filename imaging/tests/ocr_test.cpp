// Text recognition and orientation on generated pages: the words of the text layer against the
// words rendered, the quarter turn of each page, and what the sidecars hold.
#include "imaging/ocr.h"
#include "imaging/orientation.h"

#include "test_documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace tovarin::imaging;
using tovarin::imaging::testing::LoadPnm;
using tovarin::imaging::testing::LoadWords;
using tovarin::imaging::testing::MakeDocuments;
using tovarin::imaging::testing::TempDir;
using tovarin::imaging::testing::WordsFoundInOrder;

namespace {

// Checks the OCR engine, the orientation detector and the page turns, mostly on pages generated
// for the test. Such a test fills its own TempDir through MakeDocuments, loads each image with
// LoadPnm and scores the recognised words against the ".words" file beside the image with
// WordsFoundInOrder. The two Flatten overloads bring rendered words and text layer to the same
// flat list, so where lines break has no effect on that score. The last test needs neither engine
// nor generator: it builds a tiny page by hand and follows one pixel through the turns.
std::vector<std::string> Flatten(const std::vector<std::vector<std::string>>& lines) {
    std::vector<std::string> words;
    for (const auto& line : lines) words.insert(words.end(), line.begin(), line.end());
    return words;
}

// Drops the boxes and keeps the words in layer order; the line structure is checked separately
// where it matters.
std::vector<std::string> Flatten(const TextLayer& text) {
    std::vector<std::string> words;
    for (const auto& line : text.lines)
        for (const auto& word : line) words.push_back(word.text);
    return words;
}

TEST(Ocr, WordsOfTextPagesInOrderWithTheirBoxes) {
    TempDir dir;
    struct Case {
        const char* file;
        int dpi;
        double least; // share of the rendered words found in order
    };
    // The dpi repeats the --dpi of the job below, because a PNM file carries no resolution and
    // LoadPnm has to be told. The 200 dpi pages may miss five words in a hundred, the 300 dpi ones
    // two.
    const std::vector<Case> cases = {{"p300.pgm", 300, 0.98}, {"p200.pgm", 200, 0.95}, {"b300.pbm", 300, 0.98},
                                     {"c200.ppm", 200, 0.95}};
    // Compared with "" rather than tested for emptiness, so that a failure prints the generator's
    // own output.
    ASSERT_EQ(MakeDocuments(dir.path(), {"text p300.pgm --dpi 300 --seed 21 --extras specks",
                                         "text p200.pgm --dpi 200 --seed 22 --extras specks",
                                         "text b300.pbm --dpi 300 --seed 23 --mode 1",
                                         "text c200.ppm --dpi 200 --seed 24 --mode RGB"}),
              "");
    std::string error;
    auto engine = OcrEngine::Create("eng", error);
    ASSERT_TRUE(engine) << error;
    // One engine reads all four pages in turn, at 8, 8, 1 and 24 bits, so anything carried over
    // from one page to the next would show here.
    for (const Case& c : cases) {
        const PageBitmap page = LoadPnm(dir.path() / c.file, c.dpi);
        ASSERT_TRUE(page.Allocated()) << c.file;
        OcrPage result;
        ASSERT_EQ(engine->Recognise(page, result, OcrSidecar::kPlainText), kSuccess) << c.file;
        const auto rendered = LoadWords(dir.path() / (std::string(c.file) + ".words"));
        // The rendered words go first because the share is taken over their count; extra words in
        // the layer do not lower it.
        const double found = WordsFoundInOrder(Flatten(rendered), Flatten(result.text));
        EXPECT_GE(found, c.least) << c.file;
        RecordProperty(std::string("found_") + c.file, std::to_string(found));
        // One text-layer line per rendered line, each running left to right below the previous one.
        EXPECT_EQ(result.text.lines.size(), rendered.size()) << c.file;
        // Starting at -1 lets a first line at top 0 pass the strict comparison. The first word
        // stands for its whole line.
        int lastTop = -1;
        for (const auto& line : result.text.lines) {
            ASSERT_FALSE(line.empty());
            EXPECT_GT(line.front().top, lastTop) << c.file << ": " << line.front().text;
            lastTop = line.front().top;
            // Starts afresh for each line. Neighbouring boxes may touch (left equal to the
            // previous right) but not overlap.
            int lastRight = -1;
            for (const auto& word : line) {
                EXPECT_TRUE(word.left >= lastRight && word.left < word.right && word.top < word.bottom &&
                            word.right <= page.Width() && word.bottom <= page.Height())
                    << c.file << ": " << word.text;
                lastRight = word.right;
            }
        }
        // The plain sidecar is the layer's words, a line a line, the page ended by a form feed.
        std::string expected;
        for (const auto& line : result.text.lines) {
            // The blank goes before each word but the first, so no line ends in one: words "a" and
            // "b" give "a b".
            for (std::size_t i = 0; i < line.size(); ++i) expected += (i ? " " : "") + line[i].text;
            expected += '\n';
        }
        // Compared byte for byte: lines "a b" and "c" must give "a b\nc\n\f", with no blank line
        // between them.
        EXPECT_EQ(result.sidecar, expected + '\f') << c.file;
    }

    // hOCR: the page block with its words and the page's size.
    const PageBitmap page = LoadPnm(dir.path() / "p200.pgm", 200);
    OcrPage hocr;
    // The page index counts from 0 and the hOCR id from 1, so index 4 must come out as page_5.
    ASSERT_EQ(engine->Recognise(page, hocr, OcrSidecar::kHocr, 4), kSuccess);
    EXPECT_NE(hocr.sidecar.find("id='page_5'"), std::string::npos);
    EXPECT_NE(hocr.sidecar.find("bbox 0 0 " + std::to_string(page.Width()) + " " + std::to_string(page.Height())),
              std::string::npos);
    // The angle brackets make sure the word is found as the text of an element and not inside an
    // attribute.
    EXPECT_NE(hocr.sidecar.find(">" + hocr.text.lines.front().front().text + "<"), std::string::npos);
}

TEST(Ocr, MissingLanguageAndEmptyPage) {
    std::string error;
    // A language that cannot be loaded gives no engine, and the error text must name it so the
    // user knows which one is missing.
    EXPECT_FALSE(OcrEngine::Create("xqz", error));
    EXPECT_NE(error.find("xqz"), std::string::npos);
    auto engine = OcrEngine::Create("eng", error);
    ASSERT_TRUE(engine) << error;
    OcrPage result;
    // A default-constructed page has no pixels; it must be refused with its own code instead of
    // being read.
    EXPECT_EQ(engine->Recognise(PageBitmap{}, result), kInvalidBitmap);
}

// The progress monitor: rising percentages that end at 100 with the same words as without it; a
// stop asked at the first word ends the page with nothing recognised, and the engine goes on
// with the next page.
TEST(Ocr, ProgressRisesToAHundredAndAStopCancelsThePage) {
    TempDir dir;
    ASSERT_EQ(MakeDocuments(dir.path(), {"text p.pgm --dpi 200 --seed 25"}), "");
    const PageBitmap page = LoadPnm(dir.path() / "p.pgm", 200);
    ASSERT_TRUE(page.Allocated());
    std::string error;
    auto engine = OcrEngine::Create("eng", error);
    ASSERT_TRUE(engine) << error;

    std::vector<int> told;
    OcrPage watched;
    // Returning true from the monitor lets recognition go on; each percentage is kept for the
    // checks below.
    ASSERT_EQ(engine->Recognise(page, watched, OcrSidecar::kNone, 0,
                                [&](int percent) {
                                    told.push_back(percent);
                                    return true;
                                }),
              kSuccess);
    // At least four calls are required, since a bare 0 and 100 would pass the order checks without
    // showing any progress in between.
    ASSERT_GT(told.size(), 3u) << "the page's words move the percentage";
    // is_sorted accepts equal neighbours and adjacent_find rules them out, so together they ask
    // for strictly rising values: 0, 40, 40, 100 passes the first and fails the second.
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    EXPECT_EQ(std::adjacent_find(told.begin(), told.end()), told.end()) << "each percentage told once";
    EXPECT_EQ(told.back(), 100);
    const auto rendered = Flatten(LoadWords(dir.path() / "p.pgm.words"));
    EXPECT_GE(WordsFoundInOrder(rendered, Flatten(watched.text)), 0.95);

    int asked = 0;
    OcrPage stopped;
    // The monitor refuses at its first call, which must surface as kUserCancelled and not as a
    // recognition error.
    EXPECT_EQ(engine->Recognise(page, stopped, OcrSidecar::kNone, 0,
                                [&](int) {
                                    ++asked;
                                    return false;
                                }),
              kUserCancelled);
    EXPECT_EQ(asked, 1) << "asked no further once told to stop";
    EXPECT_TRUE(stopped.text.empty());

    // The same engine reads the same page once more without a monitor. Equal words show both that
    // watching does not change the result and that the cancelled run left nothing behind in the
    // engine.
    OcrPage again;
    ASSERT_EQ(engine->Recognise(page, again), kSuccess);
    EXPECT_EQ(Flatten(again.text), Flatten(watched.text));
}

TEST(Orientation, TextPagesTurnedUprightFromEveryQuarterSparsePagesLeftAlone) {
    TempDir dir;
    // Pillow turns counter-clockwise: a page generated with --turn T needs T degrees clockwise.
    ASSERT_EQ(MakeDocuments(dir.path(), {"text t0.pgm --seed 31 --dpi 200", "text t90.pgm --seed 32 --dpi 200 --turn 90",
                                         "text t180.pbm --seed 33 --dpi 300 --turn 180 --mode 1",
                                         "text t270.ppm --seed 34 --dpi 200 --turn 270 --mode RGB",
                                         "line s1.pgm --seed 35 --dpi 200", "number s2.pgm --seed 36 --dpi 200",
                                         "signature s3.pgm --seed 37 --dpi 200 --turn 180",
                                         "photo s4.pgm --seed 38 --dpi 200", "blank s5.pgm --seed 39 --dpi 200"}),
              "");
    std::string error;
    auto detector = OrientationDetector::Create(error);
    ASSERT_TRUE(detector) << error;
    // The OCR engine is here only to prove that a page turned upright can really be read.
    auto engine = OcrEngine::Create("eng", error);
    ASSERT_TRUE(engine) << error;

    // Each turn repeats the --turn of its job, and each dpi its --dpi.
    const struct {
        const char* file;
        int dpi;
        int turn;
    } texts[] = {{"t0.pgm", 200, 0}, {"t90.pgm", 200, 90}, {"t180.pbm", 300, 180}, {"t270.ppm", 200, 270}};
    for (const auto& t : texts) {
        PageBitmap page = LoadPnm(dir.path() / t.file, t.dpi);
        ASSERT_TRUE(page.Allocated()) << t.file;
        // Taken before TurnUpright, which turns the page in place and would leave nothing to
        // detect.
        const OrientationEstimate estimate = detector->Detect(page);
        ASSERT_TRUE(estimate.found) << t.file;
        EXPECT_EQ(estimate.turn, t.turn) << t.file;
        // Well clear of the threshold, so that it is not a near thing on real text.
        EXPECT_GT(estimate.confidence, 2 * kOrientationConfidence) << t.file;
        RecordProperty(std::string("confidence_") + t.file, std::to_string(estimate.confidence));
        // No turn is -1, so the check below also proves that TurnUpright wrote its answer, even
        // when that answer is 0.
        int applied = -1;
        ASSERT_EQ(TurnUpright(*detector, page, &applied), kSuccess);
        EXPECT_EQ(applied, t.turn);
        // Upright, it reads.
        const auto rendered = LoadWords(dir.path() / (std::string(t.file) + ".words"));
        OcrPage result;
        ASSERT_EQ(engine->Recognise(page, result), kSuccess);
        EXPECT_GE(WordsFoundInOrder(Flatten(rendered), Flatten(result.text)), 0.95) << t.file;
    }
    // Sides with too little text for a sound verdict are never turned.
    for (const char* file : {"s1.pgm", "s2.pgm", "s3.pgm", "s4.pgm", "s5.pgm"}) {
        PageBitmap page = LoadPnm(dir.path() / file, 200);
        const OrientationEstimate estimate = detector->Detect(page);
        RecordProperty(std::string("confidence_") + file, std::to_string(estimate.confidence));
        int applied = -1;
        // Leaving a page alone still counts as success. That holds for s3.pgm too, which was
        // generated upside down but must stay as it is. The estimate above serves only the record
        // and the failure message.
        ASSERT_EQ(TurnUpright(*detector, page, &applied), kSuccess);
        EXPECT_EQ(applied, 0) << file << ": turn " << estimate.turn << " at confidence " << estimate.confidence;
    }
}

TEST(Orientation, QuarterTurnsAreExact) {
    // A 3 x 2 page with distinct pixels: each turn moves the top-left pixel to its corner, four
    // full turn gives the page back, and the resolutions follow the sides.
    for (int bits : {1, 8, 24}) {
        PageBitmap page;
        const auto palette = bits == 1 ? BiLevelPalette() : bits == 8 ? GreyPalette() : std::vector<PaletteEntry>{};
        ASSERT_EQ(page.Allocate(3, 2, bits, palette), kSuccess);
        // Different values for the two axes, so that a quarter turn that forgets to swap them is
        // caught.
        page.SetResolution(300, 150);
        // At 1 bit the leftmost pixel is the highest bit: x = 2 sets 0x80 >> 2 = 0x20. At 24 bits
        // only the first byte of the pixel is marked: x = 2 is byte 6.
        auto set = [&](PageBitmap& p, int x, int y) {
            if (bits == 1)
                p.Row(y)[0] = static_cast<std::uint8_t>(p.Row(y)[0] | (0x80 >> x));
            else
                p.Row(y)[x * bits / 8] = 200;
        };
        auto get = [&](const PageBitmap& p, int x, int y) {
            return bits == 1 ? ((p.Row(y)[0] >> (7 - x)) & 1) == 1 : p.Row(y)[x * bits / 8] == 200;
        };
        set(page, 0, 0);
        // Both rows are kept whole, padding included, so the full turn below must also restore the
        // bytes no pixel uses.
        const std::vector<std::uint8_t> original(page.Pixels(), page.Pixels() + page.BytesPerLine() * 2);
        // Every turn starts from a fresh copy of the page; otherwise the turns would add up.
        PageBitmap turned = page;
        ASSERT_EQ(TurnPage(turned, 90), kSuccess);
        EXPECT_EQ(turned.Width(), 2);
        EXPECT_EQ(turned.Height(), 3);
        EXPECT_EQ(turned.XResolution(), 150);
        EXPECT_TRUE(get(turned, 1, 0)) << bits << ": top left goes top right";
        turned = page;
        ASSERT_EQ(TurnPage(turned, 180), kSuccess);
        // Half a turn sends (0, 0) to (width - 1, height - 1), here (2, 1).
        EXPECT_TRUE(get(turned, 2, 1)) << bits;
        turned = page;
        ASSERT_EQ(TurnPage(turned, 270), kSuccess);
        EXPECT_TRUE(get(turned, 0, 2)) << bits << ": top left goes bottom left";
        ASSERT_EQ(TurnPage(turned, 90), kSuccess); // 270 + 90: a full turn
        EXPECT_EQ(std::vector<std::uint8_t>(turned.Pixels(), turned.Pixels() + turned.BytesPerLine() * 2), original);
        // Only whole quarter turns can be made without resampling, so 45 degrees is refused.
        EXPECT_EQ(TurnPage(turned, 45), kInvalidParameter);
    }
}

} // namespace

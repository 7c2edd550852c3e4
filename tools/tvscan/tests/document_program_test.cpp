// tvscan's document steps end to end: a generated duplex batch from the virtual scanner, blank rears
// left out, pages straightened and turned upright, and the recognised text in the output.
#include "document_steps.h"
#include "image_files.h"
#include "program_fixture.h"
#include "test_documents.h"

#include "imaging/deskew.h"
#include "imaging/orientation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace tovarin::tvscan {
namespace {

using imaging::testing::LoadWords;
using imaging::testing::MakeDocuments;
using imaging::testing::WordsFoundInOrder;

std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

std::vector<std::string> Flatten(const std::vector<std::vector<std::string>>& lines)
{
    std::vector<std::string> words;
    for (const auto& line : lines)
        words.insert(words.end(), line.begin(), line.end());
    return words;
}

// Text split into pages at form feeds (as pdftotext and the plain sidecar end each page).
std::vector<std::string> Pages(const std::string& text)
{
    std::vector<std::string> pages;
    std::size_t start = 0;
    for (std::size_t ff; (ff = text.find('\f', start)) != std::string::npos; start = ff + 1)
        pages.push_back(text.substr(start, ff - start));
    return pages;
}

class Documents : public Program {
protected:
    // The batch of the finished job: fronts a text page, one skewed by 4 degrees (lines rising to
    // the right) and one upside down; rears two blank sides with noise, specks and show-through,
    // and one with a single short line. Generated at `dpi`; the virtual scanner's images= option.
    std::string makeBatch(int dpi)
    {
        const std::string d = " --dpi " + std::to_string(dpi);
        const std::string err = MakeDocuments(dir_, {"text f1.png --seed 41 --extras specks" + d,
                                                     "blank r1.png --seed 42 --extras specks,shadow" + d,
                                                     "text f2.png --seed 43 --angle 4 --extras specks" + d,
                                                     "blank r2.png --seed 44 --extras specks,bleed" + d,
                                                     "text f3.png --seed 45 --turn 180 --extras specks" + d,
                                                     "line r3.png --seed 46 --extras specks" + d});
        EXPECT_EQ(err, "");
        std::string spec = "TR5200D:images=";
        for (const char* f : {"f1", "r1", "f2", "r2", "f3", "r3"})
            spec += (dir_ / (std::string(f) + ".png")).string() + ",";
        return spec + "dpi=" + std::to_string(dpi);
    }
    std::vector<std::string> rendered(const char* side) const
    {
        return Flatten(LoadWords(dir_ / (std::string(side) + ".png.words")));
    }
};

TEST_F(Documents, BatchLeavesOutBlankSidesAndStraightensAndTurnsPages)
{
    const std::string spec = makeBatch(200);
    const Outcome r = run({"--virtual", spec, "-s", "duplex", "-m", "grey", "-r", "200", "-p", "a4", "--deskew",
                           "--rotate", "auto", "--skip-blank", "-o", "p%d-%s.png"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(outputs(), (std::vector<std::string>{"p1-front.png", "p2-front.png", "p3-front.png", "p4-rear.png"}));
    EXPECT_NE(r.err.find("2 blank sides left out (page 2 rear, page 4 rear)"), std::string::npos) << r.err;

    std::string error;
    auto detector = imaging::OrientationDetector::Create(error);
    ASSERT_TRUE(detector) << error;
    for (const char* name : {"p1-front.png", "p2-front.png", "p3-front.png"}) {
        Page page;
        ASSERT_TRUE(readPage(dir_ / "out" / name, FileFormat::Png, page, error)) << error;
        imaging::PageBitmap bitmap;
        ASSERT_TRUE(toBitmap(page, bitmap, error)) << error;
        const imaging::SkewEstimate skew = imaging::EstimateSkew(bitmap);
        ASSERT_TRUE(skew.found) << name;
        EXPECT_NEAR(skew.degrees, 0.0, 0.1) << name;
        const imaging::OrientationEstimate upright = detector->Detect(bitmap);
        EXPECT_EQ(upright.turn, 0) << name;
        EXPECT_GT(upright.confidence, imaging::kOrientationConfidence) << name;
    }
}

TEST_F(Documents, SearchableBatchTextSidecarHoldsTheWordsOfEachPage)
{
    const std::string spec = makeBatch(300);
    const Outcome r = run({"--virtual", spec, "-s", "duplex", "-m", "grey", "-r", "300", "-p", "a4", "--ocr", "eng",
                           "--deskew", "--rotate", "auto", "--skip-blank", "-o", "batch", "--ocr-sidecar", "text"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(outputs(), (std::vector<std::string>{"batch.pdf", "batch.txt"}));
    const auto pages = Pages(slurp(dir_ / "out" / "batch.txt"));
    ASSERT_EQ(pages.size(), 4u);
    const char* sides[] = {"f1", "f2", "f3"};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_GE(WordsFoundInOrder(rendered(sides[i]), Words(pages[i])), 0.98) << sides[i];
    EXPECT_EQ(Words(pages[3]).size(), 3u) << pages[3];
    // The PDF has the four pages upright.
    FILE* info = ::popen(("pdfinfo '" + (dir_ / "out" / "batch.pdf").string() + "'").c_str(), "r");
    ASSERT_NE(info, nullptr);
    char buffer[4096];
    std::string text(buffer, std::fread(buffer, 1, sizeof buffer, info));
    ::pclose(info);
    EXPECT_NE(text.find("Pages:           4"), std::string::npos) << text;
}

// Ctrl-C while pages are in the steps ends the recognition of the page in hand through the
// engine's monitor: the pages not written are counted, and the document keeps the pages before.
TEST_F(Documents, SearchableBatchInterruptedLeavesTheRecognitionInHand)
{
    const std::string spec = makeBatch(300);
    const auto pdf = dir_ / "out" / "batch.pdf";
    const Outcome r = run({"--virtual", spec, "-s", "duplex", "-m", "grey", "-r", "300", "-p", "a4", "--ocr", "eng",
                           "--skip-blank", "-f", "pdf", "-o", "batch"},
                          [&](pid_t pid) {
                              // Half a second after the first page is in the document the next
                              // front (the rear between is blank) is being recognised, which takes
                              // seconds at 300 dpi.
                              for (int i = 0; i < 1200 && !std::filesystem::exists(pdf); ++i)
                                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                              std::this_thread::sleep_for(std::chrono::milliseconds(500));
                              ::kill(pid, SIGINT);
                          });
    EXPECT_EQ(r.exit, 130) << r.err;
    EXPECT_NE(r.err.find("not written"), std::string::npos) << r.err;
    FILE* info = ::popen(("pdfinfo '" + pdf.string() + "'").c_str(), "r");
    ASSERT_NE(info, nullptr);
    char buffer[4096];
    const std::string text(buffer, std::fread(buffer, 1, sizeof buffer, info));
    ::pclose(info);
    // The first page only: had the recognition in hand run on, its page would be the second.
    EXPECT_NE(text.find("Pages:           1\n"), std::string::npos) << text;
}

// The words come back from the PDF itself (its invisible text layer), in order, and the layer
// costs little. Needs the PDF writer that draws the text layer.
TEST_F(Documents, SearchablePdfGivesItsWordsToPdftotext)
{
    for (int dpi : {300, 200}) {
        const std::string spec = makeBatch(dpi);
        const std::string r = std::to_string(dpi);
        const Outcome plain = run({"--virtual", spec, "-s", "duplex", "-m", "grey", "-r", r, "-p", "a4", "--deskew",
                                   "--rotate", "auto", "--skip-blank", "-f", "pdf", "-o", "plain"});
        const Outcome ocr = run({"--virtual", spec, "-s", "duplex", "-m", "grey", "-r", r, "-p", "a4", "--ocr", "eng",
                                 "--deskew", "--rotate", "auto", "--skip-blank", "--format", "pdf", "-o", "batch"});
        ASSERT_EQ(plain.exit, 0) << plain.err;
        ASSERT_EQ(ocr.exit, 0) << ocr.err;
        const auto out = dir_ / "out";
        ASSERT_EQ(std::system(("pdftotext '" + (out / "batch.pdf").string() + "' '" + (out / "batch.text").string() +
                               "'")
                                  .c_str()),
                  0);
        const auto pages = Pages(slurp(out / "batch.text"));
        ASSERT_EQ(pages.size(), 4u) << dpi;
        const double least = dpi == 300 ? 0.98 : 0.95;
        const char* sides[] = {"f1", "f2", "f3"};
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_GE(WordsFoundInOrder(rendered(sides[i]), Words(pages[i])), least) << sides[i] << " at " << dpi;
        EXPECT_GE(WordsFoundInOrder(rendered("r3"), Words(pages[3])), 1.0) << pages[3];
        const auto withText = std::filesystem::file_size(out / "batch.pdf");
        const auto without = std::filesystem::file_size(out / "plain.pdf");
        EXPECT_LE(withText, without + without / 20) << "the text layer adds at most 5 % at " << dpi << " dpi";
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
    }
}

} // namespace
} // namespace tovarin::tvscan

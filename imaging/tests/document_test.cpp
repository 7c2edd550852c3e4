// Documents of several pages written page by page: searchable PDF text, colour profiles, a full
// disk or a cancel part way, tiny pages, and the coding of one-file TIFF.
#include "imaging/imaging.h"

#include "page_fixtures.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace tovarin::imaging;
using namespace tovarin::imaging::testing;

namespace {

// A scanned grey page: paper with sensor noise and darker blocks where `layer`'s words are.
PageBitmap NoisyPage(int width, int height, const TextLayer& layer, unsigned seed) {
    PageBitmap page;
    // gtest's ASSERT macros return without a value, so a helper that returns a page can only use
    // EXPECT.
    EXPECT_EQ(page.Allocate(width, height, 8, GreyPalette()), kSuccess);
    page.SetResolution(300, 300);
    // The fixed seed gives the same noise on each run. Paper stays within 229 to 241 and print
    // within 34 to 46, so the casts to a byte never wrap.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> noise(-6, 6);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            page.Row(y)[x] = static_cast<std::uint8_t>(235 + noise(random));
    // Words are drawn as vertical stripes, one dark column in three, so a box 300 pixels wide gets
    // 100 of them. Boxes are clipped at the right and bottom only; left and top must not be
    // negative.
    for (const auto& line : layer.lines)
        for (const auto& word : line)
            for (int y = word.top; y < word.bottom && y < height; ++y)
                for (int x = word.left; x < word.right && x < width; x += 3)
                    page.Row(y)[x] = static_cast<std::uint8_t>(40 + noise(random));
    return page;
}

std::string Pdf(const std::string& tool, const fs::path& pdf, const std::string& args = "") {
    // The options go before the quoted path, and "-" sends the text to standard output. Messages
    // from the tool land in the same string, so a warning also fails an exact comparison.
    return Shell(tool + " " + args + " '" + pdf.string() + "' - 2>&1");
}

} // namespace

TEST(Documents, PdfTextLayerReadsInOrderAtTheWordsBoxesAndAddsLittle) {
    TempDir dir;
    const fs::path pdf = dir.path() / "searchable.pdf";
    TextLayer layer;
    // Accented and Cyrillic words check that the text comes back as Unicode and not only as ASCII.
    // The six words differ because they serve as keys of a map further down.
    layer.lines = {
        {{"Invoice", 100, 100, 400, 160}, {"No.", 430, 100, 520, 160}, {"42", 550, 100, 620, 160}},
        {{"Größe:", 100, 250, 330, 310}, {"naïve", 360, 250, 560, 310}, {"Привет", 600, 250, 900, 310}},
    };
    const PageBitmap page = NoisyPage(1200, 600, layer, 1); // 4 x 2 inch
    {
        // The block ends the writer's life before poppler opens the file.
        DocumentWriter writer(pdf, kFormatPdf);
        ASSERT_EQ(writer.AddPage(page, {}, &layer), kSuccess);
        ASSERT_EQ(writer.AddPage(page), kSuccess) << "a page without text in the same document";
    }
    // pdftotext closes each page with a form feed, so a page without text gives that character
    // alone. Text leaking from page 1 to page 2 would show up in the second check.
    EXPECT_EQ(Pdf("pdftotext -enc UTF-8 -f 1 -l 1", pdf), "Invoice No. 42\nGröße: naïve Привет\n\n\f");
    EXPECT_EQ(Pdf("pdftotext -enc UTF-8 -f 2 -l 2", pdf), "\f");
    // Each word lies where its pixels are (300 dpi: 0.24 pt a pixel, y from the top).
    const std::string boxes = Pdf("pdftotext -bbox -f 1 -l 1", pdf);
    // The raw string needs its own delimiter because the pattern contains a bracket followed by a
    // quote, which would end a plain one. Groups 1 to 4 are the box, group 5 the word.
    const std::regex word(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]+)</word>)re");
    std::map<std::string, std::array<double, 4>> found;
    for (std::sregex_iterator m(boxes.begin(), boxes.end(), word), end; m != end; ++m)
        found[(*m)[5]] = {std::stod((*m)[1]), std::stod((*m)[2]), std::stod((*m)[3]), std::stod((*m)[4])};
    // Checked before the lookups, since indexing the map with a missing word would quietly add a
    // box of zeros.
    ASSERT_EQ(found.size(), 6u) << boxes;
    for (const auto& line : layer.lines)
        for (const auto& w : line) {
            const auto& b = found[w.text];
            // "Invoice" runs from pixel 100 to 400, so its box should run from 24 to 96 pt. The
            // tolerance of 0.5 pt is about two pixels.
            EXPECT_NEAR(b[0], w.left * 0.24, 0.5) << w.text;
            EXPECT_NEAR(b[1], w.top * 0.24, 0.5) << w.text;
            EXPECT_NEAR(b[2], w.right * 0.24, 0.5) << w.text;
            EXPECT_NEAR(b[3], w.bottom * 0.24, 0.5) << w.text;
        }

    // A full A4 page of 300 words costs at most 5 % over the page image alone.
    TextLayer full;
    // The grid stays inside the page: the last word, word299, ends at 150 + 9 * 220 + 190 = 2320
    // of 2480 pixels across and at 150 + 29 * 105 + 50 = 3245 of 3508 down.
    for (int row = 0; row < 30; ++row) {
        full.lines.emplace_back();
        for (int column = 0; column < 10; ++column)
            full.lines.back().push_back({"word" + std::to_string(row * 10 + column), 150 + column * 220,
                                         150 + row * 105, 150 + column * 220 + 190, 150 + row * 105 + 50});
    }
    const PageBitmap a4 = NoisyPage(2480, 3508, full, 2);
    const fs::path with = dir.path() / "with.pdf", without = dir.path() / "without.pdf";
    // Each writer is a temporary that is gone at the end of its statement, before the file sizes
    // are read.
    ASSERT_EQ(DocumentWriter(with, kFormatPdf).AddPage(a4, {}, &full), kSuccess);
    ASSERT_EQ(DocumentWriter(without, kFormatPdf).AddPage(a4), kSuccess);
    // Converted before subtracting, because the sizes are unsigned and a smaller file with text
    // would wrap to a huge number.
    const auto added = static_cast<double>(fs::file_size(with)) - static_cast<double>(fs::file_size(without));
    EXPECT_LT(added, 0.05 * static_cast<double>(fs::file_size(without)))
        << fs::file_size(with) << " against " << fs::file_size(without);
    // Finding the last word shows that the small size was not reached by dropping text.
    EXPECT_NE(Pdf("pdftotext -f 1 -l 1", with).find("word299"), std::string::npos);
}

TEST(Documents, PdfColourPagesCarryTheirProfileOncePerDocument) {
    TempDir dir;
    const fs::path pdf = dir.path() / "colour.pdf";
    PageBitmap srgb = MakePage(24, 60, 40, 150);
    srgb.SetSrgb(true);
    PageBitmap other = MakePage(24, 60, 40, 150);
    // This page gets its profile as explicit bytes instead of through the sRGB mark. The test
    // expects it to have a stream of its own, even though the bytes come from SrgbIccProfile.
    other.SetOutputProfile(std::make_shared<const std::vector<std::uint8_t>>(SrgbIccProfile()));
    {
        DocumentWriter writer(pdf, kFormatPdf);
        // The two kinds alternate, so a writer that remembered only the latest profile would write
        // five streams instead of two.
        for (const PageBitmap* page : {&srgb, &other, &srgb, &other, &srgb})
            ASSERT_EQ(writer.AddPage(*page), kSuccess);
        ASSERT_EQ(writer.AddPage(MakePage(24, 60, 40, 150)), kSuccess);
    }
    const std::string bytes = Slurp(pdf);
    std::size_t profiles = 0;
    // Counts in the raw bytes of the file, so the search depends on the exact spelling and order
    // of these keys in the writer's output.
    for (std::size_t at = bytes.find("/N 3 /Alternate /DeviceRGB"); at != std::string::npos;
         at = bytes.find("/N 3 /Alternate /DeviceRGB", at + 1))
        ++profiles;
    EXPECT_EQ(profiles, 2u) << "one stream for sRGB, one for the other profile";
    const std::string list = Squeeze(Shell("pdfimages -list '" + pdf.string() + "'"));
    // Takes the colour column of each image row. Columns must be one space apart for the pattern
    // to match, hence the squeezed list.
    const std::regex spaces(R"(\n\s*(\d+) \d+ image \d+ \d+ (\w+) )");
    std::string seen;
    for (std::sregex_iterator m(list.begin(), list.end(), spaces), end; m != end; ++m)
        seen += (*m)[2].str() + " ";
    EXPECT_EQ(seen, "icc icc icc icc icc rgb ") << list;
}

// A full disk (a file-size limit here) or a cancel part way through a document cuts off only the
// failed page: the file stays a whole document of the pages before and takes further pages, down
// to a page of one pixel.
TEST(Documents, AFailedPageLeavesTheDocumentOfThePagesBefore) {
    struct Case {
        const char* name;
        int format;
        int deflate;
    };
    for (const Case c : {Case{"full.pdf", kFormatPdf, 0}, Case{"full.tif", kFormatTiff, 6}}) {
        TempDir dir;
        const fs::path file = dir.path() / c.name;
        const PageBitmap noisy = NoisyPage(300, 300, {}, 3);
        // The size limit applies to a whole process, so it is set in a child. The child reports
        // the failed step as its exit code, because gtest failures recorded there would not reach
        // the parent.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // By default this signal kills a process that writes past the limit. Ignored, the
            // write fails with an error the writer can report.
            std::signal(SIGXFSZ, SIG_IGN);
            DocumentWriter writer(file, c.format);
            writer.SetTiffDeflate(c.deflate);
            if (writer.AddPage(noisy) != kSuccess || writer.AddPage(MakePage(1, 64, 32, 300)) != kSuccess)
                std::_Exit(1);
            // The limit leaves 4000 bytes beyond the two good pages, too few for another noisy
            // page. It stays in force, so the last small page fits only if the failed pages' bytes
            // no longer take up that room.
            const auto limit = static_cast<rlim_t>(fs::file_size(file) + 4000);
            const rlimit small{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &small);
            if (writer.AddPage(noisy) != kWriteError) std::_Exit(2);
            // Cancels at the first call that starts at row 3 or later, when part of the page has
            // already been asked for.
            const LineCallback stop = [](const PageBitmap&, std::uint8_t*, int row, int) { return row < 3; };
            if (writer.AddPage(MakePage(8, 40, 40, 300), stop) != kUserCancelled) std::_Exit(3);
            if (writer.AddPage(MakePage(24, 1, 1, 300)) != kSuccess) std::_Exit(4);
            // The three pages are the noisy one, the bi-level one and the single pixel; the failed
            // and the cancelled page must not count. _Exit runs no destructors, so the parent
            // reads the file as the last AddPage left it, and its temporary directory is not
            // touched by the child.
            std::_Exit(writer.PageCount() == 3 ? 0 : 5);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child killed by a signal has no exit code, so this must hold before the code is read.
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << ": the step that went wrong";
        if (c.format == kFormatPdf) {
            const std::string info = Squeeze(Shell("pdfinfo -f 1 -l 3 '" + file.string() + "' 2>&1"));
            EXPECT_NE(info.find("Pages: 3\n"), std::string::npos) << info;
            // One pixel at 300 dpi is 72 / 300 = 0.24 pt.
            EXPECT_NE(info.find("Page 3 size: 0.24 x 0.24 pts"), std::string::npos) << info;
            // Leaving out the first letter matches both "Error" and "error".
            EXPECT_EQ(info.find("rror"), std::string::npos) << info;
        } else {
            const std::string info = Shell("tiffinfo '" + file.string() + "' 2>&1");
            EXPECT_EQ(info.find("rror"), std::string::npos) << info;
            EXPECT_EQ(ReadWithPillow(file).frames, 3);
        }
        // The first page is still the page it was (the PDF's through its JPEG coding).
        if (c.format == kFormatPdf) {
            Shell("pdfimages -f 1 -l 1 -png '" + file.string() + "' '" + (dir.path() / "img").string() + "'");
            // JPEG changes the pixels a little, so only the mean difference is bounded; the
            // deflated TIFF below must match exactly.
            EXPECT_LT(MeanDifference(ReadWithPillow(dir.path() / "img-000.png").pixels, Expected(noisy)), 3.0);
        } else {
            EXPECT_EQ(FirstDifference(ReadWithPillow(file).pixels, Expected(noisy)), "");
        }
    }
}

TEST(Documents, OneFileTiffDeflatesWithThePredictorAndCodesBiLevelPagesInGroup4) {
    TempDir dir;
    const fs::path tif = dir.path() / "pages.tif";
    const PageBitmap grey = NoisyPage(200, 120, {}, 4);
    {
        DocumentWriter writer(tif, kFormatTiff);
        // Set before the first page. The level covers grey and colour pages; the bi-level page
        // between them is still expected in Group 4.
        writer.SetTiffDeflate(1);
        ASSERT_EQ(writer.AddPage(grey), kSuccess);
        ASSERT_EQ(writer.AddPage(MakePage(1, 70, 30, 300)), kSuccess);
        ASSERT_EQ(writer.AddPage(MakePage(24, 50, 30, 300)), kSuccess);
    }
    const std::string info = Shell("tiffinfo '" + tif.string() + "' 2>&1");
    const std::regex scheme(R"(Compression Scheme: ([^\n]+))");
    std::string schemes;
    // tiffinfo prints one such line for each page, so the joined string checks the schemes and
    // their order together.
    for (std::sregex_iterator m(info.begin(), info.end(), scheme), end; m != end; ++m)
        schemes += (*m)[1].str() + "; ";
    EXPECT_EQ(schemes, "AdobeDeflate; CCITT Group 4; AdobeDeflate; ") << info;
    EXPECT_NE(info.find("Predictor: horizontal differencing"), std::string::npos) << info;
    const ReadBack r = ReadWithPillow(tif);
    EXPECT_EQ(r.frames, 3);
    EXPECT_EQ(FirstDifference(r.pixels, Expected(grey)), "");
}

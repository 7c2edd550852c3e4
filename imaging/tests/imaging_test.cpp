// Page bitmaps and the page writers, read back by Pillow and poppler, independent readers.
#include "imaging/imaging.h"

#include "page_fixtures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tovarin::imaging;
using namespace tovarin::imaging::testing;

namespace {

// One format and depth to write. `lossy` selects the comparison: a bound on the mean difference,
// or equality of each pixel.
struct FormatCase {
    int format;
    int bpp;
    const char* extension;
    bool lossy;
};

} // namespace

TEST(PageBitmap, RowsAreExactlyBytesPerLineApartAndCopyRowClips) {
    PageBitmap page;
    ASSERT_EQ(page.Allocate(13, 3, 1, BiLevelPalette()), kSuccess);
    // 13 pixels of one bit need 2 bytes, and rows are not padded to 4 bytes as they are in a BMP
    // file. In the same way, 5 colour pixels below take 15 bytes.
    EXPECT_EQ(page.BytesPerLine(), 2u);
    EXPECT_EQ(page.Row(1), page.Pixels() + 2);
    // The page has rows 0 to 2; a row past the end gives null instead of a pointer behind the
    // pixels.
    EXPECT_EQ(page.Row(3), nullptr);
    ASSERT_EQ(page.Allocate(5, 2, 24), kSuccess);
    EXPECT_EQ(page.BytesPerLine(), 15u);
    // Byte 14 is the last one of the last row, so a copy that stopped short would miss it.
    page.Row(1)[14] = 0xAB;
    std::uint8_t buf[32] = {};
    EXPECT_EQ(page.CopyRow(buf, 1, sizeof buf), 15u);
    EXPECT_EQ(buf[14], 0xAB);
    // Row 2 is past the end of this two-row page, so nothing is copied and the count is 0.
    EXPECT_EQ(page.CopyRow(buf, 2, sizeof buf), 0u);
    EXPECT_EQ(page.Allocate(5, 2, 4), kInvalidBitsPerPixel);
    EXPECT_EQ(page.Allocate(0, 2, 8), kInvalidSize);
    page.Free();
    EXPECT_FALSE(page.Allocated());
    EXPECT_EQ(page.Pixels(), nullptr);
}

TEST(Writers, EveryFormatReadsBackPixelForPixelWithItsResolution) {
    const FormatCase cases[] = {
        {kFormatBmp, 1, ".bmp", false},    {kFormatBmp, 8, ".bmp", false},  {kFormatBmp, 24, ".bmp", false},
        {kFormatPcx, 1, ".pcx", false},    {kFormatPcx, 8, ".pcx", false},  {kFormatPcx, 24, ".pcx", false},
        {kFormatTiff, 1, ".tif", false},   {kFormatTiff, 8, ".tif", false}, {kFormatTiff, 24, ".tif", false},
        {kFormatTiffG4, 1, ".tif", false}, {kFormatJpeg, 8, ".jpg", true},  {kFormatJpeg, 24, ".jpg", true},
    };
    TempDir dir;
    for (const int dpi : {150, 300}) {
        for (const FormatCase& c : cases) {
            SCOPED_TRACE(std::string(c.extension) + " " + std::to_string(c.bpp) + " bit at " +
                         std::to_string(dpi));
            // An odd size brings out padding mistakes: 37 pixels take 5 bytes at 1 bit with 3 bits
            // unused, and 111 bytes at 24 bits, which BMP pads to 112.
            const PageBitmap page = MakePage(c.bpp, 37, 23, dpi);
            // The name holds resolution, depth and format, because a save onto an existing file is
            // refused and both TIFF formats share an extension.
            const fs::path file = dir.path() / ("p" + std::to_string(dpi) + "_" + std::to_string(c.bpp) +
                                                "_" + std::to_string(c.format) + c.extension);
            ASSERT_EQ(SaveBitmap(file, page, c.format, c.bpp, kDefaultQualityFactor), kSuccess);
            const ReadBack r = ReadWithPillow(file);
            EXPECT_EQ(r.width, 37);
            EXPECT_EQ(r.height, 23);
            EXPECT_EQ(r.xdpi, dpi);
            EXPECT_EQ(r.ydpi, dpi);
            if (c.lossy)
                EXPECT_LT(MeanDifference(r.pixels, Expected(page)), 4.0);
            else
                EXPECT_EQ(FirstDifference(r.pixels, Expected(page)), "");
        }
    }
}

// Uncompressed TIFF pages come in strips of about 64 KB whatever the row length (libtiff's default
// gave a colour page one row per strip); only a colour page marked sRGB carries the sRGB profile.
TEST(Writers, TiffStripsOfAbout64KBAndTheSrgbProfileOnlyWhenMarked) {
    // The widths cover each side of the strip rule. A row of 2550 colour pixels has 7650 bytes, so
    // 8 rows (61200 bytes) fit in 64 KB and 9 do not. A row of 30000 has 90000 bytes and gets a
    // strip to itself. The marked grey page checks that the mark alone brings no profile.
    const struct {
        int bpp;
        int width;
        bool srgb;
        const char* profile;
    } cases[] = {
        {24, 2550, true, "sRGB"}, {24, 2550, false, "none"}, {24, 30000, true, "sRGB"},
        {8, 2550, true, "none"},  {8, 5, false, "none"},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bpp) + " bit, " + std::to_string(c.width) + " wide, sRGB " +
                     std::to_string(c.srgb));
        PageBitmap page = MakePage(c.bpp, c.width, 30, 300);
        page.SetSrgb(c.srgb);
        const fs::path file = dir.path() / ("strips" + std::to_string(++n) + ".tif");
        ASSERT_EQ(SaveBitmap(file, page, kFormatTiff, c.bpp, kDefaultQualityFactor), kSuccess);
        const ReadBack r = ReadWithPillow(file);
        EXPECT_EQ(r.profile, c.profile);
        EXPECT_EQ(FirstDifference(r.pixels, Expected(page)), "");
        const std::string info = Shell("tiffinfo '" + file.string() + "'");
        const auto at = info.find("Rows/Strip: ");
        ASSERT_NE(at, std::string::npos) << info;
        // 12 is the length of the label "Rows/Strip: "; stoul stops at the first character after
        // the digits.
        const std::size_t rows = std::stoul(info.substr(at + 12));
        const std::size_t strip = rows * page.BytesPerLine();
        // A row longer than 64 KB is a strip of its own; a page smaller than a strip is one strip.
        EXPECT_LE(strip, std::max<std::size_t>(65536, page.BytesPerLine()));
        // Computed from the rows the file declares, not from those it holds. For the page 5 bytes
        // wide the declared number must lie between 6554 and 13107, although the page has only 30
        // rows.
        EXPECT_GT(strip, 32768u);
        EXPECT_EQ(TiffRowsPerStrip(page.BytesPerLine()), rows);
    }
    PageBitmap page = MakePage(24, 4, 4, 300);
    page.SetSrgb(true);
    // Allocating again with the same size and depth must still clear the mark.
    ASSERT_EQ(page.Allocate(4, 4, 24), kSuccess);
    EXPECT_FALSE(page.Srgb()) << "new pixels have no colour space until told";
}

TEST(Writers, RowsComeFromTheLineCallbackWhichCanStopTheSave) {
    TempDir dir;
    const PageBitmap page = MakePage(8, 16, 10, 100);
    int calls = 0;
    // The callback's rows, not the bitmap's, reach the file.
    const LineCallback flat = [&](const PageBitmap& p, std::uint8_t* buffer, int first, int count) {
        // Adds up rows rather than calls, so the total is 10 whether the writer asks for one row
        // at a time or for several.
        calls += count;
        // Each row is filled with its own number, so a row that is shifted or written twice shows
        // in the file: row 5 must hold the value 5.
        for (int i = 0; i < count; ++i)
            std::fill_n(buffer + i * p.BytesPerLine(), p.BytesPerLine(), first + i);
        return true;
    };
    const fs::path tiff = dir.path() / "rows.tif";
    ASSERT_EQ(SaveBitmap(tiff, page, kFormatTiff, 8, kDefaultQualityFactor, flat), kSuccess);
    EXPECT_EQ(calls, 10);
    const ReadBack r = ReadWithPillow(tiff);
    ASSERT_EQ(r.pixels.size(), 160u);
    EXPECT_EQ(r.pixels[5 * 16 + 3], 5);

    for (const int format : {kFormatBmp, kFormatPcx, kFormatTiff, kFormatJpeg, kFormatPdf}) {
        int rowsGiven = 0;
        // Refuses on the fourth call. The page has 10 rows, so each writer must ask in blocks
        // small enough to get that far, and some rows have been given before the stop.
        const LineCallback stop = [&](const PageBitmap&, std::uint8_t*, int, int) { return ++rowsGiven < 4; };
        // The name has no extension; the format number alone chooses the writer.
        const fs::path file = dir.path() / ("stopped" + std::to_string(format));
        EXPECT_EQ(SaveBitmap(file, page, format, 0, kDefaultQualityFactor, stop), kUserCancelled) << format;
        EXPECT_FALSE(fs::exists(file)) << format;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
              3) // rows.tif + reads
        << "no temporary file is left behind";
}

TEST(Writers, FailuresGiveTheCodeOfTheirCauseAndLeaveNothingBehind) {
    TempDir dir;
    const PageBitmap page = MakePage(24, 200, 200, 300);
    const fs::path taken = dir.path() / "taken.bmp";
    // The stream is a temporary, so the text is flushed and the file closed before the save is
    // tried.
    std::ofstream(taken) << "keep me";
    EXPECT_EQ(SaveBitmap(taken, page, kFormatBmp, 24, kDefaultQualityFactor), kCannotOpen);
    EXPECT_EQ(Slurp(taken), "keep me");
    // A missing directory is reported as a bad file name, unlike a taken name or a directory
    // without write permission, which give kCannotOpen.
    EXPECT_EQ(SaveBitmap(dir.path() / "missing" / "a.bmp", page, kFormatBmp, 24, 10), kInvalidFileName);
    // The depth asked for must suit the page: a 24-bit page is not converted to 8 bits, nor to
    // bi-level for Group 4 in the next check.
    EXPECT_EQ(SaveBitmap(dir.path() / "a.bmp", page, kFormatBmp, 8, 10), kInvalidBitsPerPixel);
    EXPECT_EQ(SaveBitmap(dir.path() / "a.tif", page, kFormatTiffG4, 0, 10), kInvalidBitsPerPixel);
    EXPECT_EQ(SaveBitmap(dir.path() / "a.jpg", page, kFormatJpeg, 0, 0), kInvalidQualityFactor);
    EXPECT_EQ(SaveBitmap(dir.path() / "a.xyz", page, 7, 0, 10), kFormatNotAvailable);
    EXPECT_EQ(SaveBitmap(dir.path() / "a.bmp", PageBitmap{}, kFormatBmp, 0, 10), kInvalidBitmap);

    // Root is not held back by permission bits, so the check would fail there. Mode 0500 allows
    // entering the directory but not creating files; 0700 is restored afterwards so that the
    // directory can be cleaned up.
    if (::geteuid() != 0) {
        const fs::path locked = dir.path() / "locked";
        fs::create_directory(locked);
        ::chmod(locked.c_str(), 0500);
        EXPECT_EQ(SaveBitmap(locked / "a.bmp", page, kFormatBmp, 0, 10), kCannotOpen);
        ::chmod(locked.c_str(), 0700);
    }

    // A file-size limit stands for a full disk: every writer reports a write error and leaves no
    // file. Run in a child so the limit stays there.
    for (const int format : {kFormatBmp, kFormatPcx, kFormatTiff, kFormatJpeg, kFormatPdf}) {
        const fs::path file = dir.path() / ("full" + std::to_string(format));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            // The pixels alone take 200 * 200 * 3 = 120000 bytes, far more than the 1000 allowed.
            const rlimit limit{1000, 1000};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            // Result codes for errors are negative, while an exit status keeps only 8 bits, 0 to
            // 255. The code is negated here and turned back in the parent.
            std::_Exit(-SaveBitmap(file, page, format, 0, kDefaultQualityFactor));
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(-WEXITSTATUS(status), kWriteError) << format;
        EXPECT_FALSE(fs::exists(file)) << format;
    }
    // Looks at whole directory entries, so temporary files under other names are caught too.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_TRUE(entry.path() == taken || entry.path().filename() == "locked") << entry.path();
}

TEST(Writers, PdfPagesAreGroup4OrJpegAtThePagesSize) {
    TempDir dir;
    const fs::path pdf = dir.path() / "batch.pdf";
    {
        DocumentWriter writer(pdf, kFormatPdf);
        ASSERT_EQ(writer.AddPage(MakePage(1, 600, 300, 200)), kSuccess); // 3 x 1.5 inch
        // Read while the writer is still open, with further pages to come.
        EXPECT_EQ(Squeeze(Shell("pdfinfo '" + pdf.string() + "' | grep Pages:")), "Pages: 1\n")
            << "after each page the file is whole";
        ASSERT_EQ(writer.AddPage(MakePage(8, 150, 300, 100)), kSuccess);
        ASSERT_EQ(writer.AddPage(MakePage(24, 300, 150, 300)), kSuccess);
    }
    const std::string info = Squeeze(Shell("pdfinfo -f 1 -l 3 '" + pdf.string() + "'"));
    EXPECT_NE(info.find("Pages: 3"), std::string::npos) << info;
    // 600 x 300 pixels at 200 dpi are 3 x 1.5 inches, at 72 points an inch 216 x 108. Page 2 has
    // 100 dpi, so its 150 x 300 pixels give 108 x 216; each page keeps its own resolution.
    EXPECT_NE(info.find("Page 1 size: 216 x 108 pts"), std::string::npos) << info;
    EXPECT_NE(info.find("Page 2 size: 108 x 216 pts"), std::string::npos) << info;
    const std::string list = Squeeze(Shell("pdfimages -list '" + pdf.string() + "'"));
    EXPECT_NE(list.find("ccitt"), std::string::npos) << list;
    // The columns are colour space, number of components, bits per component and coding, so grey
    // pages must not be stored as RGB.
    EXPECT_NE(list.find("gray 1 8 jpeg"), std::string::npos) << list;
    EXPECT_NE(list.find("rgb 3 8 jpeg"), std::string::npos) << list;
    // The bi-level page decodes to exactly its pixels.
    Shell("pdfimages -f 1 -l 1 -png '" + pdf.string() + "' '" + (dir.path() / "img").string() + "'");
    const ReadBack r = ReadWithPillow(dir.path() / "img-000.png");
    EXPECT_EQ(FirstDifference(r.pixels, Expected(MakePage(1, 600, 300, 200))), "");

    // The constructor returns no code, so the taken name is reported by the first AddPage.
    DocumentWriter again(pdf, kFormatPdf);
    EXPECT_EQ(again.AddPage(MakePage(1, 8, 8, 100)), kCannotOpen) << "a taken name is never replaced";
}

TEST(Writers, MultiPageTiffKeepsEveryPageWithItsNumber) {
    TempDir dir;
    const fs::path tif = dir.path() / "batch.tif";
    {
        DocumentWriter writer(tif, kFormatTiffG4);
        // Widths of 40, 41 and 42 make the pages differ, so the comparison with width 40 below
        // shows that the first page is still first.
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(writer.AddPage(MakePage(1, 40 + i, 20, 300)), kSuccess);
        // A page of the wrong depth is refused without ending the document: the file still reads
        // as three pages afterwards.
        EXPECT_EQ(writer.AddPage(MakePage(8, 10, 10, 300)), kInvalidBitsPerPixel);
        EXPECT_EQ(ReadWithPillow(tif).frames, 3) << "readable while the batch goes on";
    }
    const ReadBack r = ReadWithPillow(tif);
    EXPECT_EQ(r.frames, 3);
    EXPECT_EQ(FirstDifference(r.pixels, Expected(MakePage(1, 40, 20, 300))), "");
    const std::string info = Shell("tiffinfo '" + tif.string() + "'");
    // TIFF counts pages from 0, so 2 is the third page. The 0 after it means that the total is not
    // given, as it is unknown while pages are still being added.
    EXPECT_NE(info.find("Page Number: 2-0"), std::string::npos) << info;
    EXPECT_NE(info.find("CCITT Group 4"), std::string::npos) << info;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3); // tif + reads
}

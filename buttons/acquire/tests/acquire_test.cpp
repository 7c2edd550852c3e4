// Page acquisition: tone curves and block sizes, then whole pages from the virtual scanner
// through the real driver library, checked pixel for pixel against the scanner's document.
#include "scan_rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <numeric>

namespace fs = std::filesystem;
using tovarin::buttons::testing::ScanRig;
using tovarin::buttons::testing::WriteCardImage;
using namespace tovarin::buttons;
using namespace tovarin;

namespace {

// Mean sample value of a page (colour pages: all three channels).
double MeanLevel(const imaging::PageBitmap& page) {
    const std::size_t n = page.BytesPerLine() * static_cast<std::size_t>(page.Height());
    return static_cast<double>(std::accumulate(page.Pixels(), page.Pixels() + n, std::uint64_t{0})) /
           static_cast<double>(n);
}

// A folder for document images, made before the rig (only one rig may live at a time: the driver
// library keeps its device for the process while it stays loaded).
struct Folder {
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "acquire-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

} // namespace

TEST(ToneTable, WindowContrastBrightnessAndGamma) {
    struct Case {
        const char* what;
        ScanRequest request;
        int index;
        int expected;
    };
    auto req = [](int gamma, int contrast, int brightness, int shadow = 0, int highlight = 255) {
        ScanRequest r;
        r.gamma = static_cast<std::uint16_t>(gamma);
        r.contrast = static_cast<std::int8_t>(contrast);
        r.brightness = static_cast<std::int8_t>(brightness);
        r.shadow = static_cast<std::uint8_t>(shadow);
        r.highlight = static_cast<std::uint8_t>(highlight);
        return r;
    };
    const Case cases[] = {
        {"identity", req(100, 0, 0), 77, 77},
        {"gamma 0 counts as 100", req(0, 0, 0), 200, 200},
        {"gamma 2.2 lifts the middle", req(220, 0, 0), 128, 186},
        {"gamma keeps the ends", req(220, 0, 0), 255, 255},
        {"contrast narrows the window: below it", req(100, 51, 0), 50, 0},
        {"contrast narrows the window: inside", req(100, 51, 0), 127, 126},
        {"contrast narrows the window: its top", req(100, 51, 0), 204, 255},
        {"negative contrast compresses: black", req(100, -51, 0), 0, 51},
        {"negative contrast compresses: white", req(100, -51, 0), 255, 204},
        {"brightness clamps at white", req(100, 0, 100), 200, 255},
        {"brightness clamps at black", req(100, 0, -100), 60, 0},
        {"shadow and highlight stretch", req(100, 0, 0, 50, 150), 100, 127},
        {"shadow equal to highlight is a threshold: below", req(100, 0, 0, 128, 128), 127, 0},
        {"shadow equal to highlight is a threshold: at", req(100, 0, 0, 128, 128), 128, 255},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BuildToneTable(c.request)[static_cast<std::size_t>(c.index)], c.expected) << c.what;
}

TEST(PageGeometry, GranularityAndBlockRules) {
    AbilityRecordEx a{};
    EXPECT_EQ(PixelGranularity(a, 0, false), 1u) << "no granularity reported counts as 1";
    a.GranularityBiLevel = 16;
    EXPECT_EQ(PixelGranularity(a, 1, true), 16u) << "mixed falls back to the bi-level value";
    a.GranularityBiLevel2 = 32;
    a.GranularityColour = 8;
    EXPECT_EQ(PixelGranularity(a, 1, true), 32u);
    EXPECT_EQ(PixelGranularity(a, 3, false), 8u);
    EXPECT_EQ(LinesPerBlock(true, 1000), 1048u);
    EXPECT_EQ(LinesPerBlock(false, 1000), 65u);
    EXPECT_EQ(LinesPerBlock(false, 40000), 2u);
}

TEST(AcquirePage, EveryImageTypeAtTwoResolutionsEqualsTheDocument) {
    for (const std::uint32_t dpi : {100u, 200u}) {
        ScanRig rig("TR5200D:sheets=4,duplex=0");
        PageAcquisition acquisition(rig.context);
        // Grey pages carry the gamma curve, which the scanner's own rendering leaves out: they
        // are checked against the colour page below.
        for (const std::uint32_t type : {0u, 1u, 2u, 4u}) {
            SCOPED_TRACE("image type " + std::to_string(type) + " at " + std::to_string(dpi));
            acquisition.settings = {1 /* Letter */, type, dpi};
            imaging::PageBitmap page;
            ASSERT_EQ(acquisition.AcquirePage(page), 1);
            const int bits = type <= 2 ? 1 : 24;
            EXPECT_EQ(page.BitsPerPixel(), bits);
            EXPECT_EQ(page.ColourCount(), bits == 1 ? 2 : 0);
            EXPECT_EQ(page.XResolution(), static_cast<int>(dpi));
            EXPECT_EQ(page.Height(), static_cast<int>(1100 * 3 * dpi / 300));
            EXPECT_EQ(rig.compare(page, rig.scanner->sheetsFed() - 1), "");
        }
        EXPECT_TRUE(rig.host.messages.empty());
    }
}

TEST(AcquirePage, GreyPagesAreTheDocumentThroughTheGammaCurve) {
    // A grey-only document (a ramp across, bands down) scanned in colour and then in grey: every
    // grey sample is the gamma-2.2 curve of the colour sample at the same place.
    const Folder folder;
    const fs::path image = folder.path / "ramp.ppm";
    {
        std::ofstream out(image, std::ios::binary);
        out << "P6\n850 1100\n255\n";
        for (int y = 0; y < 1100; ++y)
            for (int x = 0; x < 850; ++x) {
                const char v = static_cast<char>((x * 255 / 849 + (y / 50) * 37) % 256);
                out << v << v << v;
            }
    }
    ScanRig rig("TR5200D:sheets=4,image=" + image.string() + ",dpi=100");
    PageAcquisition acquisition(rig.context);
    ScanRequest greyRequest;
    greyRequest.gamma = 220;
    const ToneTable curve = BuildToneTable(greyRequest);
    for (const std::uint32_t dpi : {100u, 200u}) {
        SCOPED_TRACE(dpi);
        imaging::PageBitmap colour, grey;
        acquisition.settings = {1, 4, dpi};
        ASSERT_EQ(acquisition.AcquirePage(colour), 1);
        ASSERT_EQ(rig.compare(colour, rig.scanner->sheetsFed() - 1), "");
        acquisition.settings = {1, 3, dpi};
        ASSERT_EQ(acquisition.AcquirePage(grey), 1);
        EXPECT_EQ(grey.BitsPerPixel(), 8);
        EXPECT_EQ(grey.ColourCount(), 256);
        ASSERT_EQ(grey.Width(), colour.Width());
        ASSERT_EQ(grey.Height(), colour.Height());
        int mismatches = 0;
        for (int y = 0; y < grey.Height(); ++y)
            for (int x = 0; x < grey.Width(); ++x)
                mismatches += grey.Row(y)[x] != curve[colour.Row(y)[3 * x]];
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(AcquirePage, AreaRulesOnTheFeeder) {
    ScanRig rig("TR5200D:sheets=4");
    PageAcquisition acquisition(rig.context);

    // A4 centred on the 8.5-inch feeder: trunc(2550/300 x 50 - 413) = 12.
    acquisition.settings = {0, 0, 150};
    imaging::PageBitmap page;
    ASSERT_EQ(acquisition.AcquirePage(page), 1);
    EXPECT_EQ(acquisition.request().left, 12);
    EXPECT_EQ(acquisition.request().width, 827);
    // 2481/300 x 150 = 1240.5 pixels, granularity 8: 1240.
    // Packed record fields are read by copy.
    const std::uint16_t pixelNum = acquisition.lastParameters().PixelNum;
    const std::uint16_t left = acquisition.lastParameters().Left;
    EXPECT_EQ(pixelNum, 1240);
    EXPECT_EQ(page.Width(), 1240);
    EXPECT_EQ(left, 12 * 3 / 4 * 4 - 8);

    // 1.5 x 2 inches is exactly the smallest area.
    acquisition.settings = {9, 3, 300};
    ASSERT_EQ(acquisition.AcquirePage(page), 1);
    EXPECT_EQ(page.Width(), 450);
    EXPECT_EQ(page.Height(), 600);

    // A3 is wider than the feeder: limited to the feeder, from its left edge.
    acquisition.settings = {10, 0, 100};
    ASSERT_EQ(acquisition.AcquirePage(page), 1);
    EXPECT_EQ(acquisition.request().left, 0);
    EXPECT_EQ(acquisition.request().width, 850);
    EXPECT_EQ(page.Width(), 848);
    EXPECT_TRUE(rig.host.messages.empty());

    // The 9x family reads in 64 KiB blocks, the NT family in 1 MiB blocks.
    acquisition.settings = {1, 4, 100};
    rig.context.os.platformId = platform::PlatformId::Win32Windows;
    ASSERT_EQ(acquisition.AcquirePage(page), 1);
    EXPECT_EQ(acquisition.lastLinesPerBlock(), 65535u / (848u * 3));
    rig.context.os.platformId = platform::PlatformId::Win32Nt;

    // Feeder empty now: a feeder-only scanner says so (not that the area is too small).
    ASSERT_EQ(acquisition.AcquirePage(page), 0);
    EXPECT_FALSE(page.Allocated());
    ASSERT_EQ(rig.host.messages.size(), 1u);
    EXPECT_EQ(rig.host.messages[0].text, rig.strings.text(ids::kNoPaperInFeeder));
    EXPECT_EQ(rig.host.messages[0].flags, kMbIconWarning | kMbNoOwner);
}

TEST(AcquirePage, CancelMidPageFreesTheBitmapAndTheNextPageScans) {
    ScanRig rig("TR5200D:sheets=2");
    PageAcquisition acquisition(rig.context);
    acquisition.settings = {1, 4, 300};
    rig.host.cancelAfterPercents = 2;
    auto progress = rig.host.openProgress("扫描中...Page1");
    acquisition.setProgress(progress.get());
    imaging::PageBitmap page;
    EXPECT_EQ(acquisition.AcquirePage(page), 0);
    EXPECT_TRUE(acquisition.CancelRequested);
    EXPECT_FALSE(page.Allocated());
    EXPECT_EQ(rig.host.windows.back().percents.size(), 2u);
    EXPECT_TRUE(rig.host.messages.empty()) << "cancel shows nothing";

    rig.host.cancelAfterPercents = -1;
    progress = rig.host.openProgress("扫描中...Page2");
    acquisition.setProgress(progress.get());
    acquisition.settings = {1, 4, 100};
    ASSERT_EQ(acquisition.AcquirePage(page), 1) << "the cancelled page gave the scanner back";
    EXPECT_EQ(rig.host.windows.back().percents.back(), 100);
    EXPECT_EQ(rig.compare(page, 1), "");
}

// A read that fails in the middle of the page (here a jam) is never a page: the bitmap is freed
// and the cause is shown once.
TEST(AcquirePage, LampWarmUpIsWaitedForAndAReadFailureDeliversNoPage) {
    ScanRig rig("TR5200D:sheets=2,lamp=warm:1,fault=read.0x00:2:3/0x3a/0");
    PageAcquisition acquisition(rig.context);
    acquisition.settings = {1, 3, 100};
    imaging::PageBitmap page;
    rig.context.os.platformId = platform::PlatformId::Win32Windows; // small blocks: several reads
    EXPECT_EQ(acquisition.AcquirePage(page), 0);
    EXPECT_GE(rig.host.waited, std::chrono::seconds(30));
    ASSERT_EQ(rig.host.messages.size(), 1u);
    EXPECT_EQ(rig.host.messages[0].text, rig.strings.text(ids::kPaperJam));
    EXPECT_FALSE(page.Allocated()) << "the lines read so far are not a page";
}

TEST(AutoCrop, FindsTheCardAndLaterPagesReuseItsArea) {
    // A white card on the dark bed cover: 4 x 5 inches at (2, 3) inches, the bed's whole size
    // (3510 x 4960 in 1/300 inch) at 50 dpi.
    const Folder folder;
    const fs::path image = folder.path / "card.ppm";
    WriteCardImage(image, 3510 / 6, 4960 / 6, 30, 235, 100, 150, 300, 400);
    ScanRig rig("TVB4Wide:image=" + image.string() + ",dpi=50");
    PageAcquisition acquisition(rig.context);
    acquisition.settings = {kAutoCropSize, 4, 100};
    imaging::PageBitmap page;
    ASSERT_EQ(acquisition.AcquirePage(page), 1);
    // The card in the half-size 75-dpi prescan: 37.5 pixels an inch.
    const imaging::Rect r = acquisition.detected();
    EXPECT_NEAR(r.left, 75, 3);
    EXPECT_NEAR(r.top, 112, 3);
    EXPECT_NEAR(r.right, 225, 3);
    EXPECT_NEAR(r.bottom, 300, 3);
    EXPECT_NEAR(acquisition.request().width, 400, 12);
    EXPECT_NEAR(acquisition.request().length, 500, 12);
    EXPECT_GT(MeanLevel(page), 180) << "the page shows the card, not the cover";
    const auto waited = rig.host.waited;
    EXPECT_GE(waited, std::chrono::milliseconds(1000));

    const ScanRequest first = acquisition.request();
    acquisition.PageCounter = 2;
    imaging::PageBitmap second;
    ASSERT_EQ(acquisition.AcquirePage(second), 1);
    EXPECT_EQ(rig.host.waited, waited) << "no prescan on later pages";
    EXPECT_EQ(acquisition.request().left, first.left);
    EXPECT_EQ(acquisition.request().top, first.top);
    EXPECT_EQ(acquisition.request().width, first.width);
    EXPECT_EQ(second.Width(), page.Width());
    EXPECT_TRUE(rig.host.messages.empty());
}

// On the feeder no prescan feeds a sheet: each page is read over the feeder's whole length and
// cut to what differs from its border afterwards, so two sheets give two pages. The sheet is
// shorter than that length: the driver's padding after its end is not taken for the document.
TEST(AutoCrop, OnTheFeederEachSheetIsCutAfterReadingAndNoneIsLost) {
    // A letter sheet with a white card, 4 x 5 inches at (2, 3) inches, on a dark field.
    const Folder folder;
    const fs::path image = folder.path / "card.ppm";
    WriteCardImage(image, 2550 / 6, 3300 / 6, 30, 235, 100, 150, 300, 400);
    ScanRig rig("TR5200D:sheets=2,duplex=0,image=" + image.string() + ",dpi=50");
    PageAcquisition acquisition(rig.context);
    acquisition.settings = {kAutoCropSize, 3, 100};
    for (std::uint32_t n = 1; n <= 2; ++n) {
        acquisition.PageCounter = n;
        imaging::PageBitmap page;
        ASSERT_EQ(acquisition.AcquirePage(page), 1) << "page " << n;
        EXPECT_EQ(rig.scanner->sheetsFed(), n) << "one sheet a page";
        // Read at the feeder's full 14-inch length (the 11-inch sheet padded after its end), cut
        // to the 4 x 5 inch card.
        EXPECT_NEAR(page.Width(), 400, 12);
        EXPECT_NEAR(page.Height(), 500, 12);
        EXPECT_EQ(page.XResolution(), 100);
    }
    EXPECT_EQ(rig.host.waited, std::chrono::milliseconds(0)) << "no prescan pause";
    EXPECT_TRUE(rig.host.messages.empty());
}

TEST(AutoCrop, EscapeDuringThePrescanStillDetectsTheDocument) {
    // A dark document on a light cover this time.
    const Folder folder;
    const fs::path image = folder.path / "card.ppm";
    WriteCardImage(image, 3510 / 6, 4960 / 6, 230, 60, 40, 40, 200, 300);
    ScanRig rig("TVB4Wide:image=" + image.string() + ",dpi=50");
    PageAcquisition acquisition(rig.context);
    auto progress = rig.host.openProgress("扫描中...Page1");
    acquisition.setProgress(progress.get());
    rig.host.pendingEscapes = 1;
    EXPECT_EQ(acquisition.AutoCropPrescan(), 0);
    EXPECT_NEAR(acquisition.detected().left, 30, 3);
    EXPECT_NEAR(acquisition.detected().bottom, 225, 3);
    EXPECT_EQ(rig.host.windows.back().text, "扫描中...") << "the dialog is back to scanning";
    EXPECT_TRUE(rig.host.windows.back().barVisible);
}

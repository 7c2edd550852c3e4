// Sensor exactness, tone curves through a whole scan, the documents and the image file reader.
#include <gtest/gtest.h>

#include <png.h>

#include <filesystem>
#include <fstream>

#include "emulator/virtual_scanner.h"
#include "sensor.h"
#include "test_host.h"

namespace tovarin::emulator {
namespace {

// Checks the parts that an exact scan rests on, from single sensor samples up to an image file
// scanned whole. The sensor test calls the level and gain formulas directly; the tone tests send
// curves through testing::scanPages and compare the result with expectedPage. The document tests
// probe fixed positions on the generated pages and on renderPage's output. The file tests write
// small images into a temporary directory of their own and read them back through
// loadImageDocument.
TEST(SensorTest, CorrectShadingRestoresEveryLevelAndNoneDoesNot) {
    struct Row {
        const char* profile;
        unsigned target;
        unsigned base;
    };
    for (const Row& row : {Row{"TR5200D", 4000, 1024}, Row{"TR5200D", 3950, 2048}, Row{"TR3970", 4095, 2048},
                           Row{"PELVAq18", 4095, 2048}}) {
        const Profile& p = *findProfile(row.profile);
        unsigned wrong = 0;
        // The step of 37 gives 325 positions along the line, each tried with three channels and
        // all 256 levels.
        for (std::uint32_t x = 0; x < 12000; x += 37) {
            for (unsigned c = 0; c < 3; ++c) {
                const unsigned white = whiteLevelFor(p, c, x, static_cast<std::uint16_t>(row.target));
                const unsigned gain = correctGain(white, row.target, row.base);
                for (unsigned v = 0; v < 256; ++v) {
                    ASSERT_EQ(sensorResponse(v, white, gain, row.base, row.target), v)
                        << row.profile << " x " << x << " c " << c;
                    // Passing base as the gain stands for no correction. Single levels may come
                    // out right even so, hence the misses are summed over the whole row and one is
                    // enough.
                    wrong += sensorResponse(v, white, row.base, row.base, row.target) != v ? 1 : 0;
                }
            }
        }
        EXPECT_GT(wrong, 0U) << row.profile;
    }
}

// Maps 0 to 255 and 255 to 0, so a curve that is lost or applied twice gives back the original
// values.
std::array<std::uint8_t, 256> invertedCurve() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i)
        t[i] = static_cast<std::uint8_t>(255 - i);
    return t;
}

// Darkens the middle and keeps both ends: 128 becomes 16384 / 255 = 64, while 255 stays 255.
// Levels up to 15 all fall to 0 by the integer division.
std::array<std::uint8_t, 256> gammaCurve() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i)
        t[i] = static_cast<std::uint8_t>(i * i / 255);
    return t;
}

TEST(ToneTest, DownloadedCurvesShapeTheDeliveredPage) {
    struct Row {
        const char* profile;
        Source source;
        ImageComp comp;
        std::array<std::uint8_t, 256> curve;
    };
    const Row rows[] = {
        {"TR5200D", Source::Feeder, ImageComp::Grey, gammaCurve()}, // 16-step controller form
        {"TR5200D", Source::Feeder, ImageComp::Colour, invertedCurve()},
        {"PELVAq18", Source::Flatbed, ImageComp::Grey, invertedCurve()}, // 16-step form
        {"TR3970", Source::Flatbed, ImageComp::Colour, gammaCurve()},    // 8-step controller form
    };
    for (const Row& row : rows) {
        VirtualScanner s(*findProfile(row.profile));
        testing::ScanRequest r;
        r.source = row.source;
        r.comp = row.comp;
        // Colour carries three 8-bit samples a pixel, so the depth has to follow the row's mode.
        r.bitsPerPixel = row.comp == ImageComp::Colour ? 24 : 8;
        r.pixels = 1500;
        r.lines = 200;
        r.top = 1200;
        r.curve = row.curve;
        const auto result = testing::scanPages(s, r);
        // Stops the test here on a failed scan, before pages[0] is touched.
        ASSERT_EQ(result.error, "") << row.profile;
        // expectedPage is taken without the tone curve, and the loop below applies it. With
        // gammaCurve a document value of 200 must arrive as 156.
        Image expected = s.expectedPage(testing::pageGeometry(s, r), Side::Front, 0);
        for (auto& v : expected.data)
            v = row.curve[v];
        EXPECT_EQ(testing::differences(result.pages[0], expected), 0U) << row.profile;
    }
}

TEST(ToneTest, LineArtCurvesArriveComplementedWhereTheControllerWantsIt) {
    for (const char* profile : {"TR3970", "PELVAq18"}) {
        VirtualScanner s(*findProfile(profile));
        testing::ScanRequest r;
        r.source = Source::Flatbed;
        r.comp = ImageComp::LineArt;
        r.bitsPerPixel = 1;
        r.pixels = 2400;
        r.lines = 300;
        r.top = 1200;
        std::array<std::uint8_t, 256> identity{};
        for (unsigned i = 0; i < 256; ++i)
            identity[i] = static_cast<std::uint8_t>(i);
        // An identity curve must leave the page as expectedPage draws it. If the curve reached the
        // device in the wrong sense, black and white would swap and the count below would not be
        // 0.
        r.curve = identity;
        const auto result = testing::scanPages(s, r);
        ASSERT_EQ(result.error, "") << profile;
        EXPECT_EQ(testing::differences(result.pages[0], s.expectedPage(testing::pageGeometry(s, r))), 0U)
            << profile;
    }
}

TEST(DocumentTest, TestPageFeatures) {
    const auto front = makeTestPage(5, Side::Front);
    const auto rear = makeTestPage(6, Side::Rear);
    EXPECT_EQ(front->width(), 10200U);
    EXPECT_EQ(front->length(), 13200U);
    // Registration mark ring half an inch in from each corner; paper elsewhere near the corner.
    for (auto [x, y] : {std::pair{600U - 220U, 600U}, std::pair{10200U - 600U, 13200U - 600U + 230U}}) {
        EXPECT_EQ(front->sample(x, y), (Rgb{0, 0, 0}));
    }
    EXPECT_EQ(front->sample(100, 100), (Rgb{255, 255, 255}));
    // Grey ramp runs the other way round on the rear.
    EXPECT_GT(front->sample(1300, 1500).r, front->sample(8900, 1500).r);
    EXPECT_LT(rear->sample(1300, 1500).r, rear->sample(8900, 1500).r);
    // Page-number mark: 5 = 00000101, bit 7 in the first cell.
    const std::uint32_t y = 9 * 1200 + 600;
    // Cells are 600 units wide from x = 1200 and are sampled in their middle: cell 5 at 4500. Page
    // number 5 sets bits 2 and 0, which fall in cells 5 and 7; these are dark, and the clear cell
    // 0 is light.
    auto cell = [&](unsigned k) { return front->sample(1200 + k * 600 + 300, y); };
    EXPECT_EQ(cell(0), (Rgb{200, 200, 200}));
    EXPECT_EQ(cell(5), (Rgb{16, 16, 16}));
    EXPECT_EQ(cell(7), (Rgb{16, 16, 16}));
    // The chart is dark outside its two edges at 600 and 9600, so 500 and 9700 are dark and 700 is
    // light.
    const auto chart = makeCalibrationChart(10200, 600, 600, 9600);
    EXPECT_LT(chart->sample(500, 10).r, 70);
    EXPECT_GT(chart->sample(700, 10).r, 200);
    EXPECT_LT(chart->sample(9700, 10).r, 70);
}

TEST(DocumentTest, RenderSamplesAtTheWindowsPositions) {
    const auto page = makeTestPage(1, Side::Front);
    PageGeometry g;
    g.xRes = 150;
    g.yRes = 100;
    g.xStart = 1200;
    g.yStart = 3600;
    g.pixels = 40;
    g.lines = 10;
    g.comp = ImageComp::Colour;
    const Image img = renderPage(page.get(), g, Rgb{1, 2, 3});
    ASSERT_EQ(img.bytesPerLine, 120U);
    // At 150 dpi a pixel covers 8 units and at 100 dpi a line covers 12, so pixel 7 of row 3 lies
    // at (1256, 3636). Its colour starts at byte 7 * 3 = 21 of the row.
    const Rgb c = page->sample(1200 + 7 * 8, 3600 + 3 * 12);
    EXPECT_EQ(img.row(3)[21], c.r);
    EXPECT_EQ(img.row(3)[22], c.g);
    EXPECT_EQ(img.row(3)[23], c.b);
    // Past the paper the surround shows.
    g.xStart = 10200 - 8 * 20;
    const Image edge = renderPage(page.get(), g, Rgb{1, 2, 3});
    EXPECT_EQ(edge.row(0)[3 * 39], 1);
}

// Gives each test a directory named after the clock, so files of one test do not meet those of
// another. TearDown also runs after a failed ASSERT, which clears the directory in that case too.
class ImageFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() /
            ("emulator-image-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(ImageFileTest, PngAndPnmBecomeDocuments) {
    // 4 x 2 pixels: a colour per pixel.
    std::vector<std::uint8_t> rgb(4 * 2 * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<std::uint8_t>(i * 10);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 4;
    image.height = 2;
    image.format = PNG_FORMAT_RGB;
    // Returns 0 on failure. The row stride of 0 tells libpng that the rows are packed without
    // padding.
    ASSERT_NE(png_image_write_to_file(&image, (dir_ / "page.png").c_str(), 0, rgb.data(), 0, nullptr), 0);
    {
        // The enclosing block closes the stream, so the data is on disk before the loader opens
        // it. The comment line in the header checks that the reader skips it.
        std::ofstream pnm(dir_ / "page.ppm", std::ios::binary);
        pnm << "P6\n# comment\n4 2\n255\n";
        pnm.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    }
    for (const char* name : {"page.png", "page.ppm"}) {
        std::string error;
        const auto doc = loadImageDocument(dir_ / name, 100, error);
        ASSERT_TRUE(doc) << error;
        // At 100 dpi each pixel covers 12 units, which makes 4 x 2 pixels 48 x 24.
        EXPECT_EQ(doc->width(), 48U);
        EXPECT_EQ(doc->length(), 24U);
        // Position (29, 12) divided by 12 is pixel (2, 1), whose bytes start at (1 * 4 + 2) * 3 =
        // 18 and so hold 180, 190 and 200.
        EXPECT_EQ(doc->sample(12 * 2 + 5, 12), (Rgb{180, 190, 200})) << name; // pixel (2, 1)
    }
    // The header promises 24 bytes of pixels but only two follow, and the message has to say so.
    std::ofstream(dir_ / "bad.ppm") << "P6\n4 2\n255\nxx";
    std::string error;
    EXPECT_FALSE(loadImageDocument(dir_ / "bad.ppm", 100, error));
    EXPECT_NE(error.find("short"), std::string::npos);
    EXPECT_FALSE(loadImageDocument(dir_ / "missing.png", 100, error));
}

TEST_F(ImageFileTest, ScannedImageFileComesBackUnchanged) {
    std::vector<std::uint8_t> grey(300 * 200);
    // Mixing the row number into the column pattern makes rows differ: row 0 starts with 0 and row
    // 1 with 53. A shifted or repeated line would therefore show.
    for (std::size_t i = 0; i < grey.size(); ++i)
        grey[i] = static_cast<std::uint8_t>((i * 7) ^ (i / 300));
    {
        std::ofstream pnm(dir_ / "page.pgm", std::ios::binary);
        pnm << "P5 300 200 255\n";
        pnm.write(reinterpret_cast<const char*>(grey.data()), static_cast<std::streamsize>(grey.size()));
    }
    std::string error;
    const auto doc = loadImageDocument(dir_ / "page.pgm", 300, error);
    ASSERT_TRUE(doc) << error;
    VirtualScanner s(*findProfile("TR5200D"));
    s.setFeederSheets({Sheet{doc, nullptr}});
    // Only the size is set here. Resolution, mode, source and origin come from the defaults of
    // ScanRequest, and the byte-for-byte match below depends on them.
    testing::ScanRequest r;
    r.pixels = 300;
    r.lines = 200;
    const auto result = testing::scanPages(s, r);
    ASSERT_EQ(result.error, "");
    // Compares with the file's own bytes and not with expectedPage, so an error shared by the
    // renderer and the scan would still be found.
    EXPECT_EQ(result.pages[0].data, grey);
}

} // namespace
} // namespace tovarin::emulator

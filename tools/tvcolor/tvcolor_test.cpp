// tvcolor end to end: image files in each format and depth, through a real scanner profile and a table file.
#include "colorfit.h"
#include "image_io.h"
#include "profile_bytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace {

using tovarin::tvcolor::Format;
using tovarin::tvcolor::Image;

const std::string kProfile = std::string(COLOUR_TESTDATA_DIR) + "/argyll-scanner-17.icc";

Image randomImage(int bits) {
    Image image;
    image.width = 37;
    image.height = 11;
    image.bits = bits;
    image.data.resize(image.pixelCount() * 3 * static_cast<std::size_t>(bits / 8));
    std::mt19937 random(static_cast<unsigned>(bits));
    for (auto& b : image.data) b = static_cast<std::uint8_t>(random());
    return image;
}

int run(const std::string& arguments) {
    return std::system((std::string(TVCOLOR_PROGRAM) + " " + arguments + " >/dev/null 2>&1").c_str());
}

TEST(Tvcolor, ConvertsEveryFormatAndDepthThroughAScannerProfile) {
    tovarin::colour::test::TempDir dir;
    const struct {
        const char* in;
        const char* out;
        int bits;
    } cases[] = {{"a.png", "b.tif", 8}, {"a.tif", "b.ppm", 16}, {"a.ppm", "b.png", 8}, {"a.png", "b.png", 16},
                 {"a.tiff", "b.tiff", 8}, {"a.pnm", "b.pnm", 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " -> " + c.out + ", " + std::to_string(c.bits) + " bits");
        const Image original = randomImage(c.bits);
        std::string error;
        const std::string in = (dir.path() / c.in).string(), out = (dir.path() / c.out).string();
        ASSERT_TRUE(writeImage(in, tovarin::tvcolor::formatFromName(in), original, error)) << error;
        ASSERT_EQ(run("--profile " + kProfile + " " + in + " " + out), 0);
        Image converted;
        ASSERT_TRUE(readImage(out, converted, error)) << error;
        ASSERT_EQ(converted.bits, c.bits);
        ASSERT_EQ(converted.width, original.width);

        Image expected = original;
        const int dataType = c.bits == 16 ? COLORFIT_DATA_16BIT : COLORFIT_DATA_8BIT;
        ASSERT_EQ(TV_Icc_SetProfile(kProfile.c_str(), "NULL", 0, dataType, 0), COLORFIT_STATUS_READY);
        ASSERT_EQ(TV_Icc_Convert2(expected.data.data(), nullptr, static_cast<int32_t>(expected.pixelCount())), 0);
        EXPECT_EQ(converted.data, expected.data);
        EXPECT_NE(converted.data, original.data);
    }
}

TEST(Tvcolor, TablePathTagsAndRefusals) {
    tovarin::colour::test::TempDir dir;
    const std::string in = (dir.path() / "in.ppm").string(), out = (dir.path() / "out.ppm").string();
    const std::string table = (dir.path() / "t.dat").string();
    std::string error;
    ASSERT_TRUE(writeImage(in, Format::Pnm, randomImage(8), error));
    // A constant table: every pixel becomes (16, 32, 64) before the gamma-100 table.
    tovarin::colour::test::Bytes file(100, 0);
    for (int k = 0; k < 33 * 33 * 33; ++k) file.insert(file.end(), {16, 32, 64});
    tovarin::colour::test::writeFile(table, file);
    ASSERT_EQ(run("--table " + table + " " + in + " " + out), 0);
    Image converted;
    ASSERT_TRUE(readImage(out, converted, error)) << error;
    for (std::size_t k = 0; k < converted.data.size(); k += 3) {
        ASSERT_EQ(converted.data[k], 16);
        ASSERT_EQ(converted.data[k + 2], 64);
    }

    EXPECT_EQ(run("--help"), 0);
    EXPECT_EQ(run("--tags " + kProfile), 0);
    const std::string tags = (dir.path() / "tags.txt").string();
    ASSERT_EQ(std::system((std::string(TVCOLOR_PROGRAM) + " --tags " + kProfile + " > " + tags).c_str()), 0);
    const auto listing = tovarin::colour::test::readFile(tags);
    const std::string text(listing.begin(), listing.end());
    EXPECT_NE(text.find("'A2B0'"), std::string::npos);
    EXPECT_NE(text.find("in 3 out 3 grid 17, input entries 1024, output entries 1024"), std::string::npos);

    ASSERT_TRUE(writeImage(in, Format::Pnm, randomImage(16), error));
    EXPECT_NE(run("--table " + table + " " + in + " " + out), 0);                       // table path is 8-bit only
    EXPECT_NE(run("--profile " + std::string(COLOUR_TESTDATA_DIR) + "/debian-sRGB.icc " + in + " " + out), 0);
    EXPECT_NE(run("--profile " + kProfile + " " + in + " " + (dir.path() / "out.jpg").string()), 0);
    EXPECT_NE(run("--profile " + kProfile + " " + table + " " + out), 0); // input is no image
    EXPECT_NE(run("--tags " + table), 0);
    EXPECT_NE(run(""), 0);
}

} // namespace

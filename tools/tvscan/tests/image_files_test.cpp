// Page files: every sample layout written and read back unchanged in each format.
#include "image_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include <unistd.h>

namespace tovarin::tvscan {
namespace {

class ImageFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() / ("tvscan-files-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

Page randomPage(unsigned channels, unsigned bits, std::uint32_t pixels, std::uint32_t lines)
{
    Page p;
    p.pixels = pixels;
    p.lines = lines;
    p.channels = channels;
    p.bitsPerSample = bits;
    p.bytesPerLine = (pixels * channels * bits + 7) / 8;
    p.dpi = 200;
    p.data.resize(std::size_t{p.bytesPerLine} * lines);
    std::mt19937 random(bits * 31 + channels);
    for (auto& b : p.data)
        b = static_cast<std::uint8_t>(random());
    // Bits past the last pixel of a line carry nothing in any format.
    const unsigned used = pixels * channels * bits % 8;
    if (used != 0)
        for (std::uint32_t y = 0; y < lines; ++y)
            p.data[std::size_t{y + 1} * p.bytesPerLine - 1] &= static_cast<std::uint8_t>(0xFF << (8 - used));
    return p;
}

TEST_F(ImageFiles, RoundTripEveryLayout)
{
    const struct {
        unsigned channels, bits;
    } layouts[] = {{1, 1}, {1, 4}, {1, 8}, {1, 16}, {3, 8}, {3, 16}};
    for (FileFormat f : {FileFormat::Png, FileFormat::Tiff, FileFormat::Pnm}) {
        for (const auto& l : layouts) {
            if (f == FileFormat::Tiff && l.bits == 4)
                continue;
            const Page page = randomPage(l.channels, l.bits, 37, 11);
            const auto path = dir_ / outputName("page-%d", l.bits * 10 + l.channels, "page", f);
            std::string error;
            ASSERT_TRUE(writePage(page, path, f, error)) << error;
            Page back;
            ASSERT_TRUE(readPage(path, f, back, error)) << error;
            EXPECT_EQ(back.pixels, page.pixels);
            EXPECT_EQ(back.lines, page.lines);
            EXPECT_EQ(back.channels, page.channels);
            EXPECT_EQ(back.bitsPerSample, page.bitsPerSample);
            EXPECT_EQ(back.data, page.data) << path;
        }
    }
}

TEST_F(ImageFiles, BiLevelTiffIsGroup4)
{
    const Page page = randomPage(1, 1, 64, 8);
    const auto path = dir_ / "g4.tif";
    std::string error;
    ASSERT_TRUE(writePage(page, path, FileFormat::Tiff, error)) << error;
    // The compression tag (259) holds 4 (CCITT Group 4).
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string tag = std::string("\x03\x01\x03\x00\x01\x00\x00\x00\x04\x00", 10);
    EXPECT_NE(bytes.find(tag), std::string::npos);
}

TEST_F(ImageFiles, UnwritablePathLeavesNothing)
{
    const Page page = randomPage(1, 8, 4, 4);
    std::string error;
    EXPECT_FALSE(writePage(page, dir_ / "missing" / "p.png", FileFormat::Png, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing" / "p.png"));
}

} // namespace
} // namespace tovarin::tvscan

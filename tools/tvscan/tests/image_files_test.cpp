// Page files: every sample layout written and read back unchanged in each format.
#include "image_files.h"
#include "page_pipeline.h"

#include <tiffio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include <unistd.h>

namespace tovarin::tvscan {
namespace {

// Writes pages of seeded noise by two routes, the single call writePage and the streaming
// PagePipeline, and reads them back with readPage to compare them byte for byte. A pipeline page
// goes through begin, then rows, then end, or abandon to give it up; drain after the last page
// reports whether the pages were written, and the tests open the files only after it. The fixture
// supplies a directory that is removed after each test, so a test sees only its own files.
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
    // Lines are rounded up to whole bytes: 37 one-bit pixels take (37 + 7) / 8 = 5 bytes.
    p.bytesPerLine = (pixels * channels * bits + 7) / 8;
    p.dpi = 200;
    // Widening to size_t first keeps the product from wrapping at 32 bits.
    p.data.resize(std::size_t{p.bytesPerLine} * lines);
    // The seed depends only on the layout, for example 8 * 31 + 3 = 251 for 8-bit colour, so a
    // failing page has the same bytes on the next run.
    std::mt19937 random(bits * 31 + channels);
    for (auto& b : p.data)
        b = static_cast<std::uint8_t>(random());
    // Bits past the last pixel of a line carry nothing in any format.
    const unsigned used = pixels * channels * bits % 8;
    // For 37 one-bit pixels 5 bits of the last byte are used, and 0xFF << 3 cut to a byte is 0xF8,
    // which keeps the top five. Without this the comparison of whole buffers would depend on
    // padding that a format need not preserve.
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
            // TIFF is exercised with five layouts and the other two formats with six, which makes
            // 17 files.
            if (f == FileFormat::Tiff && l.bits == 4)
                continue;
            // A width of 37 leaves the last byte of a line partly used at 1 and at 4 bits, so
            // padding is covered too.
            const Page page = randomPage(l.channels, l.bits, 37, 11);
            // The number tells the layouts apart, 11 for one-bit grey and 163 for 16-bit colour;
            // the extension tells the formats apart.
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

// Pages fed to the pipeline a few rows at a time through a queue smaller than a page: the same files.
TEST_F(ImageFiles, PipelineStreamsEveryLayout)
{
    const struct {
        unsigned channels, bits;
    } layouts[] = {{1, 1}, {1, 4}, {1, 8}, {1, 16}, {3, 8}, {3, 16}};
    std::vector<std::filesystem::path> told;
    // The callback writes to told by reference, so told is declared first and outlives the
    // pipeline.
    PagePipeline pipeline([&](const std::filesystem::path& p) { told.push_back(p); }, 1024);
    struct Written {
        std::filesystem::path path;
        Page page;
        FileFormat format;
    };
    // Keeps a copy of each page, because the comparison has to wait until the pipeline has
    // drained.
    std::vector<Written> written;
    for (Compression c : {Compression::Fast, Compression::Best}) {
        for (FileFormat f : {FileFormat::Png, FileFormat::Tiff, FileFormat::Pnm}) {
            for (const auto& l : layouts) {
                if (f == FileFormat::Tiff && l.bits == 4)
                    continue;
                const Page page = randomPage(l.channels, l.bits, 301, 23);
                // The running index keeps names unique across both compression levels, which would
                // otherwise overwrite each other's files.
                const auto path = dir_ / outputName("p-%d", static_cast<unsigned>(written.size()), "page", f);
                pipeline.begin(page, path, f, c);
                // 23 lines go in as five calls of 4 rows and a last one of 3, which the min
                // provides.
                for (std::uint32_t y = 0; y < page.lines; y += 4)
                    pipeline.rows(page.data.data() + std::size_t{y} * page.bytesPerLine, std::min(4u, page.lines - y));
                pipeline.end();
                written.push_back({path, page, f});
            }
        }
    }
    std::string error;
    ASSERT_TRUE(pipeline.drain(error)) << error;
    // Equal sizes are asserted first because the loop indexes both vectors; the paths must also be
    // reported in the order the pages were begun.
    ASSERT_EQ(told.size(), written.size());
    for (std::size_t i = 0; i < told.size(); ++i)
        EXPECT_EQ(told[i], written[i].path);
    for (const auto& [path, page, format] : written) {
        Page back;
        ASSERT_TRUE(readPage(path, format, back, error)) << path << ": " << error;
        EXPECT_EQ(back.bitsPerSample, page.bitsPerSample) << path;
        EXPECT_EQ(back.data, page.data) << path;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

// An abandoned page and one that cannot be created leave no file, and the pages after them are written.
TEST_F(ImageFiles, PipelineKeepsOnlyWholePages)
{
    const Page page = randomPage(3, 8, 50, 10);
    PagePipeline pipeline;
    pipeline.begin(page, dir_ / "cut.png", FileFormat::Png, Compression::Fast);
    // Only 5 of the 10 rows are handed over before the page is given up.
    pipeline.rows(page.data.data(), 5);
    pipeline.abandon();
    // The directory "missing" does not exist, so this file cannot be created; rows and end are
    // still called as usual, and the failure surfaces at drain.
    pipeline.begin(page, dir_ / "missing" / "p.png", FileFormat::Png, Compression::Fast);
    pipeline.rows(page.data.data(), page.lines);
    pipeline.end();
    pipeline.begin(page, dir_ / "last.png", FileFormat::Png, Compression::Fast);
    pipeline.rows(page.data.data(), page.lines);
    pipeline.end();
    std::string error;
    EXPECT_FALSE(pipeline.drain(error));
    // The message has to name the page that could not be created.
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
    EXPECT_TRUE(pipeline.failed());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "cut.png"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "cut.png.part"));
    Page back;
    ASSERT_TRUE(readPage(dir_ / "last.png", FileFormat::Png, back, error)) << error;
    EXPECT_EQ(back.data, page.data);
}

// Deflated TIFF pages come in strips of at most 64 KB (and not far below it), the last one short, and
// read back unchanged; bi-level pages come in one strip.
TEST_F(ImageFiles, TiffStripsOfAbout64KB)
{
    for (unsigned bits : {8u, 16u, 1u}) {
        // A colour line takes 2550 * 3 = 7650 bytes at 8 bits and 15300 at 16, so at most 8 or 4
        // rows fit in 65536 bytes (61200 either way). 41 lines then leave one row over.
        const Page page = randomPage(bits == 1 ? 1 : 3, bits, 2550, 41);
        const auto path = dir_ / ("strips" + std::to_string(bits) + ".tif");
        PagePipeline pipeline;
        pipeline.begin(page, path, FileFormat::Tiff, Compression::Fast);
        pipeline.rows(page.data.data(), page.lines);
        pipeline.end();
        std::string error;
        ASSERT_TRUE(pipeline.drain(error)) << error;
        TIFF* t = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(t, nullptr);
        std::uint32_t rows = 0;
        TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rows);
        TIFFClose(t);
        if (bits == 1) {
            EXPECT_EQ(rows, page.lines);
        } else {
            EXPECT_LE(std::size_t{rows} * page.bytesPerLine, 65536u);
            EXPECT_GT(std::size_t{rows} * page.bytesPerLine, 32768u);
            EXPECT_NE(page.lines % rows, 0u) << "the last strip is a short one";
        }
        Page back;
        ASSERT_TRUE(readPage(path, FileFormat::Tiff, back, error)) << error;
        EXPECT_EQ(back.data, page.data) << bits << " bits";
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
    // The extra parentheses stop this line from being parsed as a function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The entry is tag 0x0103, type 3 (SHORT), count 1 and value 4, low byte first, so the match
    // expects a little-endian file. The length is passed because the literal contains zero bytes,
    // at which the string would otherwise end.
    const std::string tag = std::string("\x03\x01\x03\x00\x01\x00\x00\x00\x04\x00", 10);
    EXPECT_NE(bytes.find(tag), std::string::npos);
}

TEST_F(ImageFiles, UnwritablePathLeavesNothing)
{
    const Page page = randomPage(1, 8, 4, 4);
    std::string error;
    EXPECT_FALSE(writePage(page, dir_ / "missing" / "p.png", FileFormat::Png, error));
    // A refusal must come with a reason as well as the false result.
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing" / "p.png"));
}

} // namespace
} // namespace tovarin::tvscan

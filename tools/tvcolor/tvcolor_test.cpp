// tvcolor end to end: image files in each format and depth, through a real scanner profile and a table file.
#include "colorfit.h"
#include "colour/transfer_curve.h"
#include "image_io.h"
#include "imaging/imaging.h"
#include "lcms_compare.h"
#include "profile_bytes.h"
#include "tools/exit_codes.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace {

using tovarin::tvcolor::Format;
using tovarin::tvcolor::Image;

// The --tags test expects this profile to hold an A2B0 LUT with 17 grid points and 1024 input and
// output entries, so putting another profile here means changing that expectation too.
const std::string kProfile = std::string(COLOUR_TESTDATA_DIR) + "/argyll-scanner-17.icc";

// The seed is the bit depth, so two calls with the same depth give identical pixels. The odd width
// makes rows of 111 bytes at 8 bits and 222 at 16, which shows up a reader or writer that pads
// rows.
Image randomImage(int bits) {
    Image image;
    image.width = 37;
    image.height = 11;
    image.bits = bits;
    image.data.resize(image.pixelCount() * 3 * static_cast<std::size_t>(bits / 8));
    std::mt19937 random(static_cast<unsigned>(bits));
    // The low byte of each generator value is taken directly. The standard fixes the output of
    // mt19937 but not that of its distributions, so the pixels are the same with each standard
    // library.
    for (auto& b : image.data) b = static_cast<std::uint8_t>(random());
    return image;
}

// Returns the raw wait status of std::system, not the exit code: a program that exits with 2 gives
// 2 << 8 = 512 here, which is why callers compare with shifted values. The arguments go through a
// shell unquoted, so paths must not contain spaces.
int run(const std::string& arguments) {
    return std::system((std::string(TVCOLOR_PROGRAM) + " " + arguments + " >/dev/null 2>&1").c_str());
}

// Runs tvcolor with the arguments and returns its exit status and what it wrote to standard error.
std::pair<int, std::string> runCapturing(const tovarin::colour::test::TempDir& dir, const std::string& arguments,
                                         const std::string& shellPrefix = "") {
    // The message goes through a file in the caller's folder, since std::system hands back a
    // status and no output. It is removed again below, because some tests list that folder
    // afterwards and expect the image alone.
    const std::string err = (dir.path() / "stderr.txt").string();
    // The prefix runs in the same shell as the program, so it may be a limit that the program
    // inherits ("ulimit -v 150000; ") or a command that wraps it ("timeout 20 ").
    const int status = std::system((shellPrefix + std::string(TVCOLOR_PROGRAM) + " " + arguments + " >/dev/null 2>" + err).c_str());
    const auto bytes = tovarin::colour::test::readFile(err);
    std::filesystem::remove(err);
    // Unlike run, this gives the plain exit code. A status that is no normal exit becomes 128,
    // which matches none of the codes the tests ask for.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, std::string(bytes.begin(), bytes.end())};
}

// How tvcolor asks the library: into sRGB (its default) or another space by the ICC encodings, or by the
// historical arithmetic with or without the sRGB curve.
enum class Via { Srgb, Parts, PartsLinear };

// What the library gives for the image.
Image throughLibrary(const Image& original, const std::string& profile, Via via, const std::string& space = "sRGB") {
    // The library converts in place, so it works on this copy and the caller's image stays
    // available for comparison.
    Image expected = original;
    const int dataType = original.bits == 16 ? COLORFIT_DATA_16BIT : COLORFIT_DATA_8BIT;
    // The library calls take no handle: the loaded transform is state of the whole test process.
    // It is unloaded first, and the status checked, so that a load that fails below cannot be
    // hidden by the transform of an earlier call.
    EXPECT_EQ(TV_Icc_SetProfile("NULL", "NULL", 0, dataType, 0), COLORFIT_STATUS_NONE);
    // The space argument counts for Via::Srgb alone; both historical ways pass "NULL", as tvcolor
    // does for --parts-arithmetic.
    EXPECT_EQ(TV_Icc_SetProfile(profile.c_str(), via == Via::Srgb ? space.c_str() : "NULL", 0, dataType, 0),
              COLORFIT_STATUS_READY);
    // PartsLinear differs from Parts by this step alone. The curve must be set after the profile
    // is loaded and before the conversion, the order tvcolor keeps as well.
    if (via == Via::Parts) {
        const auto curve = tovarin::colour::SrgbOutputCurve();
        EXPECT_EQ(TV_Icc_Adjust(0, 0, 0, curve.data(), curve.data(), curve.data(), 256), COLORFIT_STATUS_READY);
    }
    // The count is in pixels at either depth: 407 for a 37 x 11 image, whether its data holds 1221
    // or 2442 bytes.
    EXPECT_EQ(TV_Icc_Convert2(expected.data.data(), nullptr, static_cast<int32_t>(expected.pixelCount())), 0);
    return expected;
}

// The expected pixels come from calling the library directly in this process on the whole image,
// so the comparison shows that decoding, banding and encoding add no change of their own. The
// pairs read each format at both depths; they write TIFF at 8 bits and PNM at 16, and the next
// test writes the other two combinations.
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
        EXPECT_EQ(converted.data, throughLibrary(original, kProfile, Via::Srgb).data);
        // Without this, a program and a library that both left the pixels alone would pass the
        // comparison above.
        EXPECT_NE(converted.data, original.data);
    }
}

// Whether a written file says sRGB: the PNG chunk, or an embedded profile in TIFF.
bool taggedSrgb(const std::string& path) {
    // For TIFF this asks whether an ICC profile is embedded, not which one: "acsp" is the
    // signature that the ICC format puts at byte 36 of a profile. The size check keeps the four
    // compared bytes inside the data.
    if (tovarin::tvcolor::formatFromName(path) == Format::Tiff) {
        std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.c_str(), "r"), TIFFClose);
        std::uint32_t size = 0;
        void* data = nullptr;
        // A file that libtiff cannot open counts as untagged. The data pointer belongs to the open
        // TIFF, so the comparison has to happen before the handle closes on return.
        return tiff && TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &size, &data) == 1 && size > 40 &&
               std::memcmp(static_cast<const char*>(data) + 36, "acsp", 4) == 0;
    }
    // PNG chunk names are stored uncompressed, so a plain byte search finds the chunk without
    // parsing the file. PNM files take this route too.
    const auto bytes = tovarin::colour::test::readFile(path);
    return std::search(bytes.begin(), bytes.end(), std::begin("sRGB"), std::end("sRGB") - 1) != bytes.end();
}

// sRGB by the ICC encodings by default; the historical arithmetic, with the sRGB curve or linear, on request.
TEST(Tvcolor, SrgbOutputByDefaultAndTheHistoricalArithmeticOnRequest) {
    tovarin::colour::test::TempDir dir;
    const struct {
        const char* out;
        int bits;
        bool canTag;
    } cases[] = {{"b.png", 8, true}, {"b.tif", 16, true}, {"b.ppm", 8, false}, {"c.png", 16, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.out) + ", " + std::to_string(c.bits) + " bits");
        const Image original = randomImage(c.bits);
        const std::string in = (dir.path() / "a.ppm").string(), out = (dir.path() / c.out).string();
        std::string error;
        ASSERT_TRUE(writeImage(in, Format::Pnm, original, error)) << error;
        // The options end in a space because they are joined directly to "--profile" below. The
        // three runs of a case write to the same name, so each also replaces the result of the one
        // before.
        const struct {
            const char* options;
            Via via;
        } ways[] = {{"", Via::Srgb}, {"--parts-arithmetic ", Via::Parts}, {"--parts-arithmetic --linear ", Via::PartsLinear}};
        for (const auto& w : ways) {
            SCOPED_TRACE(w.options);
            ASSERT_EQ(run(std::string(w.options) + "--profile " + kProfile + " " + in + " " + out), 0);
            Image converted;
            ASSERT_TRUE(readImage(out, converted, error)) << error;
            EXPECT_EQ(converted.data, throughLibrary(original, kProfile, w.via).data);
            // A tag is expected when the format can carry one and the pixels really are sRGB.
            // Linear output must stay untagged, or viewers would read its values through the wrong
            // curve.
            EXPECT_EQ(taggedSrgb(out), c.canTag && w.via != Via::PartsLinear);
        }
    }
    // The sRGB curve lifts the linear mid-tones: a mid grey comes out near 128 instead of near 55.
    Image grey;
    // The depth stays at the default of 8 bits, which fits the single bytes given as samples.
    grey.width = grey.height = 1;
    grey.data = {128, 128, 128};
    const std::uint8_t linearGrey = throughLibrary(grey, kProfile, Via::PartsLinear).data[1];
    const std::uint8_t srgbGrey = throughLibrary(grey, kProfile, Via::Parts).data[1];
    const std::uint8_t conformantGrey = throughLibrary(grey, kProfile, Via::Srgb).data[1];
    // The figures follow from the sRGB curve: 128 / 255 = 0.502 decodes to about 0.216 of linear
    // full scale, which is 55 of 255. The bounds 80 and 110 lie between the two results and leave
    // room for what the scanner profile itself does to a grey.
    EXPECT_LT(linearGrey, 80);
    EXPECT_GT(srgbGrey, 110);
    EXPECT_GT(conformantGrey, 110);
    const std::string helpFile = (dir.path() / "help.txt").string();
    // Called directly because run sends standard output to /dev/null, and here the text is what is
    // wanted.
    ASSERT_EQ(std::system((std::string(TVCOLOR_PROGRAM) + " --help > " + helpFile).c_str()), 0);
    const auto help = tovarin::colour::test::readFile(helpFile);
    const std::string text(help.begin(), help.end());
    EXPECT_NE(text.find("ICC encodings"), std::string::npos);
    EXPECT_NE(text.find("--parts-arithmetic"), std::string::npos);
    // --linear belongs to the historical arithmetic, which converts into sRGB only.
    const std::string in = (dir.path() / "a.ppm").string();
    EXPECT_EQ(run("--linear --profile " + kProfile + " " + in + " " + (dir.path() / "x.png").string()), 2 << 8);
    // The scanner profile would be refused as an output profile with exit code 1. Getting 2 shows
    // that the clash of options is found before any profile is opened.
    EXPECT_EQ(run("--parts-arithmetic --output-profile " + kProfile + " --profile " + kProfile + " " + in + " " +
                  (dir.path() / "x.png").string()),
              2 << 8);
}

// Another output space: the pixels the library gives for that display profile, and the profile embedded in
// PNG (iCCP) and TIFF in place of the sRGB tag; a profile that is no display profile is refused.
TEST(Tvcolor, OutputProfileConvertsIntoItsSpaceAndIsEmbedded) {
    tovarin::colour::test::TempDir dir;
    const std::string display = (dir.path() / "adobe-like.icc").string();
    tovarin::colour::test::writeFile(display, tovarin::colour::test::adobeLikeProfile());
    const Image original = randomImage(8);
    const std::string in = (dir.path() / "a.ppm").string();
    std::string error;
    ASSERT_TRUE(writeImage(in, Format::Pnm, original, error)) << error;
    // The path of the display profile takes the place of "sRGB" as the library's output space,
    // just as tvcolor passes it on.
    const auto expected = throughLibrary(original, kProfile, Via::Srgb, display).data;
    // The two spaces must give different pixels for this image; otherwise a run that ignored
    // --output-profile would pass the checks below.
    EXPECT_NE(expected, throughLibrary(original, kProfile, Via::Srgb).data);
    for (const char* name : {"b.png", "b.tif"}) {
        SCOPED_TRACE(name);
        const std::string out = (dir.path() / name).string();
        ASSERT_EQ(run("--output-profile " + display + " --profile " + kProfile + " " + in + " " + out), 0);
        Image converted;
        ASSERT_TRUE(readImage(out, converted, error)) << error;
        EXPECT_EQ(converted.data, expected);
        // An independent reader finds the embedded profile.
        const std::string extracted = (dir.path() / "embedded.icc").string();
        // The script takes the written image as its first argument and the file for the extracted
        // profile as its second. It needs Python with Pillow at that path; without them the
        // command fails, and the test with it.
        const std::string command = "/usr/bin/python3 -c \"import sys; from PIL import Image; "
                                    "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).info['icc_profile'])\" '" +
                                    out + "' '" + extracted + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        // The comparison is byte for byte: the profile has to arrive in the file unchanged, not
        // merely as an equivalent one.
        EXPECT_EQ(tovarin::colour::test::readFile(extracted), tovarin::colour::test::readFile(display));
    }
    // A scanner profile has no place as an output space. It is refused before the output is
    // created, so no c.png may appear.
    const auto [status, message] =
        runCapturing(dir, "--output-profile " + kProfile + " --profile " + kProfile + " " + in + " " +
                              (dir.path() / "c.png").string());
    EXPECT_EQ(status, 1);
    EXPECT_NE(message.find("not an RGB display profile"), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "c.png"));
}

// A wide colour page is written in strips of about 64 KB (libtiff's default is one row per strip),
// the last one short, and reads back whole.
TEST(Tvcolor, TiffOfAWidePageIsWrittenInStripsOfAbout64KB) {
    // At 8 bits a row is 2550 x 3 = 7650 bytes, and 8 rows, the most that fit in 65536 bytes, make
    // 61200; 30 rows then leave a last strip of 6. At 16 bits a row is 15300 bytes, so 4 rows make
    // the same 61200 and the last strip has 2.
    tovarin::colour::test::TempDir dir;
    for (int bits : {8, 16}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        Image original;
        original.width = 2550;
        original.height = 30;
        original.bits = bits;
        original.data.resize(original.pixelCount() * 3 * static_cast<std::size_t>(bits / 8));
        std::mt19937 random(static_cast<unsigned>(bits));
        for (auto& b : original.data) b = static_cast<std::uint8_t>(random());
        const std::string in = (dir.path() / "wide.ppm").string(), out = (dir.path() / "wide.tif").string();
        std::string error;
        ASSERT_TRUE(writeImage(in, Format::Pnm, original, error)) << error;
        ASSERT_EQ(run("--profile " + kProfile + " " + in + " " + out), 0);

        const std::string infoFile = (dir.path() / "tiffinfo.txt").string();
        // The layout is read with libtiff's own command-line tool, which must be installed, so it
        // does not depend on this program's reader.
        ASSERT_EQ(std::system(("tiffinfo '" + out + "' > '" + infoFile + "' 2>&1").c_str()), 0);
        const auto bytes = tovarin::colour::test::readFile(infoFile);
        const std::string info(bytes.begin(), bytes.end());
        const auto at = info.find("Rows/Strip: ");
        ASSERT_NE(at, std::string::npos) << info;
        // The 12 skips the length of "Rows/Strip: ", and stoul stops at the first character after
        // the number.
        const std::size_t rows = std::stoul(info.substr(at + 12));
        const std::size_t rowBytes = std::size_t{original.width} * 3 * static_cast<std::size_t>(bits / 8);
        // The equality shows that the writer uses the shared rule; the two bounds after it check
        // the rule itself, so a change that put one row in each strip would fail even though both
        // sides agreed.
        EXPECT_EQ(rows, tovarin::imaging::TiffRowsPerStrip(rowBytes));
        EXPECT_LE(rows * rowBytes, 65536u);
        EXPECT_GT(rows * rowBytes, 32768u);
        // Guards the test's own choice of height: if the strips divided it evenly, the short last
        // strip would no longer be covered.
        EXPECT_NE(original.height % rows, 0u) << "the last strip is a short one";

        Image converted;
        ASSERT_TRUE(readImage(out, converted, error)) << error;
        EXPECT_EQ(converted.data, throughLibrary(original, kProfile, Via::Srgb).data);
    }
}

using tovarin::colour::test::Bytes;

// Appends the low byte first and drops whatever lies above 16 bits: 0x1234 becomes 34 12.
void putLe16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void putLe32(Bytes& b, std::uint32_t v) {
    putLe16(b, v & 0xFFFF);
    putLe16(b, v >> 16);
}

// A PNG of an IHDR claiming the size, one IDAT of a few bytes and IEND: 65 bytes.
Bytes tinyPng(std::uint32_t width, std::uint32_t height) {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The length field counts the data alone, while the CRC covers the type and the data. Both are
    // correct here so that a refusal comes from the claimed size and not from a damaged chunk.
    auto chunk = [&](const char* type, const Bytes& data) {
        tovarin::colour::test::put32(b, static_cast<std::uint32_t>(data.size()));
        Bytes typed(type, type + 4);
        typed.insert(typed.end(), data.begin(), data.end());
        b.insert(b.end(), typed.begin(), typed.end());
        tovarin::colour::test::put32(b, static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
    };
    Bytes ihdr;
    tovarin::colour::test::put32(ihdr, width);
    tovarin::colour::test::put32(ihdr, height);
    // The rest of the header after the size: 8 bits per channel, colour type 2 (RGB), then the
    // standard compression and filter methods and no interlacing.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    chunk("IHDR", ihdr);
    chunk("IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00});
    chunk("IEND", {});
    return b;
}

// A little-endian TIFF of one strip that claims the size: the strip's stated length and the bytes
// actually there are `stripBytes` and `dataBytes` (150 bytes in all with the default 10 and 10).
Bytes tinyTiff(std::uint32_t width, std::uint32_t height, std::uint16_t compression, std::uint32_t stripBytes = 10,
               std::size_t dataBytes = 10) {
    // The byte order mark and the number 42 open a little-endian TIFF; the next field says that
    // the directory starts at byte 8, directly after this header.
    Bytes b = {'I', 'I', 42, 0};
    putLe32(b, 8);
    // The directory is a 2-byte count, 12 bytes an entry and a 4-byte link, so what follows it
    // starts at 8 + 2 + 120 + 4 = 134. The count must match the number of entry calls below, or
    // each offset derived from it shifts.
    const std::uint32_t entries = 10, after = 8 + 2 + entries * 12 + 4;
    putLe16(b, entries);
    // One directory entry of 12 bytes. Type 3 is a 16-bit value and type 4 a 32-bit one; a single
    // 16-bit value may be written as 32 bits because in little-endian order it lands in the first
    // two bytes, where readers look. TIFF wants the entries in ascending order of tag.
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        putLe16(b, tag);
        putLe16(b, type);
        putLe32(b, count);
        putLe32(b, value);
    };
    entry(256, 4, 1, width);
    entry(257, 4, 1, height);
    // Three 16-bit values take 6 bytes and do not fit into the 4-byte value field, so the entry
    // holds the offset 134, where they are appended after the directory.
    entry(258, 3, 3, after);
    entry(259, 3, 1, compression);
    entry(262, 3, 1, 2);
    // The pixels come after those 6 bytes, at offset 140.
    entry(273, 4, 1, after + 6);
    entry(277, 3, 1, 3);
    // As many rows per strip as the image has, so one strip holds it whole.
    entry(278, 4, 1, height);
    // The stated length is independent of the bytes appended at the end, which lets a test
    // describe a strip that the file does not contain.
    entry(279, 4, 1, stripBytes);
    entry(284, 3, 1, 1);
    // A zero link ends the list of directories.
    putLe32(b, 0);
    for (int k = 0; k < 3; ++k) putLe16(b, 8);
    b.insert(b.end(), dataBytes, 0x55);
    return b;
}

// The TIFF reader gives the rows as written, in reads of any length, on every layout it reads by its own
// route or through libtiff: stored or deflated, either byte order, strips of one row, of several and of the
// whole image; a stored file that ends within its rows is an error, not rows of garbage.
TEST(ImageReaders, TiffRowsInEveryLayoutAndReadLength) {
    tovarin::colour::test::TempDir dir;
    const std::string path = (dir.path() / "layout.tif").string();
    // The loops make 24 layouts. Mode "wl" writes little-endian files and "wb" big-endian ones, so
    // whichever order the host has, one of them makes the reader swap 16-bit samples.
    for (int bits : {8, 16})
        for (const char* mode : {"wl", "wb"})
            for (std::uint32_t stripRows : {1u, 7u, 30u})
                for (std::uint16_t compression : {COMPRESSION_NONE, COMPRESSION_ADOBE_DEFLATE}) {
                    SCOPED_TRACE(testing::Message() << bits << " bits, mode " << mode << ", " << stripRows
                                                    << " rows a strip, compression " << compression);
                    Image original = randomImage(bits);
                    // The image grows from 11 rows to 30; resize keeps the random rows and fills
                    // the new ones with zeros. With 7 rows a strip the last strip then has just 2.
                    original.height = 30;
                    original.data.resize(original.pixelCount() * 3 * static_cast<std::size_t>(bits / 8));
                    const std::size_t rowBytes = original.data.size() / original.height;
                    {
                        std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.c_str(), mode), TIFFClose);
                        ASSERT_TRUE(tiff);
                        TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, original.width);
                        TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, original.height);
                        TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, bits);
                        TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
                        TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
                        TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
                        TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, compression);
                        TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, stripRows);
                        // A copy is handed to libtiff, which may swap the bytes of 16-bit samples
                        // in the caller's buffer when the file's order differs from the host's.
                        // The original has to stay intact for the comparison.
                        auto row = original.data;
                        for (std::uint32_t y = 0; y < original.height; ++y)
                            ASSERT_EQ(TIFFWriteScanline(tiff.get(), row.data() + y * rowBytes, y, 0), 1);
                    }
                    std::string error;
                    auto reader = tovarin::tvcolor::OpenImage(path, error);
                    ASSERT_NE(reader, nullptr) << error;
                    std::vector<std::uint8_t> rows(original.data.size());
                    std::uint32_t y = 0;
                    // The lengths add up to 30 and meet the 7-row strips in different ways: rows 0
                    // and 1 to 5 stay inside the first strip, 6 to 13 finish it and take the
                    // second, 14 to 27 are exactly two strips, and 28 to 29 are the short last
                    // one.
                    for (std::uint32_t count : {1u, 5u, 8u, 14u, 2u}) {
                        ASSERT_TRUE(reader->Read(rows.data() + y * rowBytes, count, error)) << error;
                        y += count;
                    }
                    ASSERT_EQ(y, original.height);
                    EXPECT_EQ(rows, original.data);
                }
    // Ten rows of four pixels stored in one strip whose stated length covers them, in a file cut after two rows.
    const Bytes b = tinyTiff(4, 10, 1, 120, 24);
    const std::string cut = (dir.path() / "cut.tif").string();
    tovarin::colour::test::writeFile(cut, b);
    std::string error;
    auto reader = tovarin::tvcolor::OpenImage(cut, error);
    // Opening is expected to succeed, so the missing rows have to be noticed by Read.
    ASSERT_NE(reader, nullptr) << error;
    std::vector<std::uint8_t> rows(10 * 12);
    // A row is 4 x 3 = 12 bytes, so the 24 bytes present are exactly the first two rows and must
    // still be delivered. The other eight are stated in the directory but lie past the end of the
    // file.
    ASSERT_TRUE(reader->Read(rows.data(), 2, error)) << error;
    EXPECT_FALSE(reader->Read(rows.data() + 24, 8, error));
}

// The header must include the one whitespace character after the maxval, since the samples begin
// directly after it. The body's length is free and may disagree with the header.
Bytes pnm(const std::string& header, std::size_t bodyBytes) {
    Bytes b(header.begin(), header.end());
    b.insert(b.end(), bodyBytes, 0x80);
    return b;
}

TEST(ImageReaders, HostileSizesAreRefusedBeforeAllocating) {
    tovarin::colour::test::TempDir dir;
    const struct {
        const char* what;
        Bytes file;
        const char* error;
    } cases[] = {
        // width x height x 3 wraps in 64 bits neither here nor anywhere, but is far above the limit.
        {"PNM product that wraps in 32 bits", pnm("P6 1431693603 4294853786 255\n", 41000), "larger than the limit"},
        {"PNM width -1", pnm("P6 -1 10 255\n", 100), "bad PNM header"},
        {"PNM width above 32 bits", pnm("P6 4294967296 1 255\n", 100), "bad PNM header"},
        {"PNM shorter than its rows", pnm("P6 1000 1000 255\n", 2999999), "too short"},
        {"PNM 16-bit shorter than its rows", pnm("P6 100 100 65535\n", 59999), "too short"},
        {"PNG beyond the limit", tinyPng(100000, 100000), "larger than the limit"},
        {"PNG larger than its bytes can hold", tinyPng(30000, 30000), "claims more pixels"},
        {"PNG without pixels", tinyPng(0, 10), "unreadable PNG"},
        {"TIFF beyond the limit", tinyTiff(100000, 100000, 1), "larger than the limit"},
        {"uncompressed TIFF larger than the file", tinyTiff(20000, 20000, 1), "claims more pixels"},
        {"deflated TIFF whose strip is garbage", tinyTiff(20000, 20000, 8), "unreadable TIFF row"},
    };
    // The name in.img says nothing about the format, as readers go by the first bytes. Each case
    // overwrites the file, so the last one, the deflated TIFF, is still there for the run of the
    // program further down.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.path() / "in.img";
        tovarin::colour::test::writeFile(path, c.file);
        Image image;
        std::string error;
        EXPECT_FALSE(readImage(path.string(), image, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // The garbage TIFF claims 20000 x 20000 x 3 = 1.2 GB. A buffer below 64 MB shows that
        // memory was not reserved on the strength of the header.
        EXPECT_LT(image.data.capacity(), std::size_t{64} << 20);
    }
    // The limit is a setting: the same small image passes or not depending on it.
    std::string error;
    const auto path = (dir.path() / "small.ppm").string();
    ASSERT_TRUE(writeImage(path, Format::Pnm, randomImage(8), error));
    Image image;
    // The limit is inclusive: 407 pixels pass with a limit of 407 and fail with 406.
    EXPECT_TRUE(readImage(path, image, error, 37 * 11)) << error;
    EXPECT_FALSE(readImage(path, image, error, 37 * 11 - 1));
    const auto [status, message] = runCapturing(dir, "--max-megapixels 1 --profile " + kProfile + " " +
                                                         (dir.path() / "in.img").string() + " " + path);
    EXPECT_EQ(status, tovarin::tools::kExitFileError);
    // The size in this message is that of the last case in the table above, whose file is still
    // in.img. A case added after it changes what is expected here.
    EXPECT_NE(message.find("in.img: image of 20000 x 20000 pixels is larger than the limit of 1000000 pixels"),
              std::string::npos)
        << message;
    // strtoull accepts a minus sign and wraps -3 round to a huge number, so it is the upper bound
    // of 1000000 that turns it down. The arguments are refused before the file, named as input and
    // output alike, is opened.
    EXPECT_EQ(runCapturing(dir, "--max-megapixels -3 --profile " + kProfile + " " + path + " " + path).first, 2);
}

// A PNG of width x height black pixels, written row by row so the test never holds the image itself.
void writeBlackPng(const std::string& path, std::uint32_t width, std::uint32_t height) {
    // ASSERT returns from this function alone, so the calling test carries on after a failure here
    // and fails when it uses the file.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    // The fastest compression is enough, since black rows shrink to almost nothing at any level.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(std::size_t{width} * 3, 0);
    for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing flushes what stdio still holds, so a failed last write shows up here.
    ASSERT_EQ(std::fclose(file), 0);
}

#if defined(__SANITIZE_ADDRESS__)
// A constant rather than an #if around the test, so the test's body is compiled in both kinds of
// build and skipped at run time.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// The image goes through in bands: 192 MB of pixels convert within a 150 MB address-space limit, and the
// output's rows are the converted input's.
TEST(Tvcolor, MemoryFollowsTheBandsNotTheImage) {
    if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
    tovarin::colour::test::TempDir dir;
    const std::string in = (dir.path() / "big.png").string(), out = (dir.path() / "out.png").string();
    writeBlackPng(in, 8000, 8000);
    // The shell counts this limit in units of 1024 bytes, so the program has about 154 MB of
    // address space for everything, less than the 8000 x 8000 x 3 = 192 million bytes of pixels.
    const auto [status, message] = runCapturing(dir, "--profile " + kProfile + " " + in + " " + out, "ulimit -v 150000; ");
    ASSERT_EQ(status, 0) << message;
    std::string error;
    auto reader = tovarin::tvcolor::OpenImage(out, error);
    ASSERT_NE(reader, nullptr) << error;
    ASSERT_EQ(reader->Info().width, 8000u);
    ASSERT_EQ(reader->Info().height, 8000u);
    // The input is black throughout, so one converted row is the expected value for each row of
    // the output and the test need not hold a whole image either.
    Image black;
    black.width = 8000;
    black.height = 1;
    black.data.assign(8000 * 3, 0);
    const auto want = throughLibrary(black, kProfile, Via::Srgb).data;
    std::vector<std::uint8_t> row(8000 * 3);
    for (std::uint32_t y = 0; y < 8000; ++y) {
        ASSERT_TRUE(reader->Read(row.data(), 1, error)) << error;
        // Reading each row shows that the output is complete. Ten of them are compared: the
        // multiples of 997 from 0 to 7976, and the last.
        if (y % 997 == 0 || y == 7999) {
            ASSERT_EQ(row, want) << "row " << y;
        }
    }
}

// PNM samples count from 0 to the file's maxval: scaled to the full 8 or 16 bits, rounded; a sample above
// maxval is refused.
TEST(ImageReaders, PnmSamplesAreScaledByTheirMaxval) {
    tovarin::colour::test::TempDir dir;
    // The middle values pin down the rounding: 2048 x 65535 / 4095 = 32775.502 gives 32776, 50 x
    // 255 / 100 = 127.5 gives 128, and 1 x 255 / 100 = 2.55 gives 3. A maxval above 255 makes a
    // 16-bit image, a smaller one an 8-bit image.
    const struct {
        std::uint32_t maxval;
        std::vector<std::uint32_t> samples, want;
        int bits;
    } cases[] = {{4095, {4095, 0, 2048}, {65535, 0, 32776}, 16},
                 {100, {100, 50, 1}, {255, 128, 3}, 8},
                 {255, {255, 7, 0}, {255, 7, 0}, 8},
                 {65535, {65535, 1, 0}, {65535, 1, 0}, 16},
                 {1, {1, 0, 1}, {255, 0, 255}, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxval);
        const std::string path = (dir.path() / "p.ppm").string();
        std::string file = "P6\n1 1\n" + std::to_string(c.maxval) + "\n";
        for (std::uint32_t v : c.samples) {
            // PNM stores 16-bit samples with the high byte first, whatever the host's order.
            if (c.bits == 16) file += static_cast<char>(v >> 8);
            file += static_cast<char>(v & 0xFF);
        }
        tovarin::colour::test::writeFile(path, Bytes(file.begin(), file.end()));
        Image image;
        std::string error;
        ASSERT_TRUE(readImage(path, image, error)) << error;
        ASSERT_EQ(image.bits, c.bits);
        for (std::size_t k = 0; k < 3; ++k) {
            std::uint32_t v = image.data[k];
            if (c.bits == 16) {
                std::uint16_t w;
                // The image holds 16-bit samples in host byte order inside a byte vector, so
                // copying two bytes gives the value without assumptions about alignment.
                std::memcpy(&w, &image.data[2 * k], 2);
                v = w;
            }
            EXPECT_EQ(v, c.want[k]) << "sample " << k;
        }
    }
    const std::string over = (dir.path() / "over.ppm").string();
    std::string file = "P6\n1 1\n100\n";
    // The first sample is 0x65 = 101, one above the maxval of 100. The bytes are given as a list
    // because appending a string literal would stop at the first zero.
    file += {'\x65', '\0', '\0'};
    tovarin::colour::test::writeFile(over, Bytes(file.begin(), file.end()));
    Image image;
    std::string error;
    EXPECT_FALSE(readImage(over, image, error));
    EXPECT_NE(error.find("maxval"), std::string::npos) << error;
}

// Sorted because a directory is listed in no particular order. Hidden names are included, so a
// leftover temporary file shows up whatever it is called.
std::vector<std::string> folderEntries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Tvcolor, AFullDiskLeavesTheTargetAsItWas) {
    // A file size limit stands in for the full disk: writes past it fail with EFBIG (the signal is ignored).
    const std::string fullDisk = "trap '' XFSZ; ulimit -f 8; exec ";
    for (const char* name : {"page.png", "page.tif", "page.ppm"}) {
        SCOPED_TRACE(name);
        tovarin::colour::test::TempDir dir;
        // Random bytes hardly compress, so all three formats produce a file near 160 x 160 x 3 =
        // 76800 bytes, well past the limit.
        Image noise;
        noise.width = noise.height = 160;
        noise.data.resize(noise.pixelCount() * 3);
        std::mt19937 random(5);
        for (auto& b : noise.data) b = static_cast<std::uint8_t>(random());
        const std::string path = (dir.path() / name).string();
        std::string error;
        ASSERT_TRUE(writeImage(path, tovarin::tvcolor::formatFromName(path), noise, error)) << error;
        const auto before = tovarin::colour::test::readFile(path);
        // Shells count the file size limit in units of 512 or 1024 bytes, so 8 means at most 8 KB.
        // The page must be larger than that, or the write would succeed and the test show nothing.
        ASSERT_GT(before.size(), 8u * 1024);

        // Onto itself: the input survives; to a new name: nothing is left behind.
        const auto [status, message] = runCapturing(dir, "--profile " + kProfile + " " + path + " " + path, fullDisk);
        EXPECT_EQ(status, tovarin::tools::kExitFileError);
        EXPECT_NE(message.find("cannot write"), std::string::npos) << message;
        EXPECT_EQ(tovarin::colour::test::readFile(path), before);
        const std::string other = (dir.path() / (std::string("new-") + name)).string();
        EXPECT_EQ(runCapturing(dir, "--profile " + kProfile + " " + path + " " + other, fullDisk).first,
                  tovarin::tools::kExitFileError);
        // The failed run to a new name may leave neither that name nor a temporary file.
        EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{name});

        // Without the limit the same run replaces the file with the converted page, keeping its mode.
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                               std::filesystem::perms::group_read);
        ASSERT_EQ(run("--profile " + kProfile + " " + path + " " + path), 0);
        // The output is a new file that takes the old one's place, so the old mode has to be
        // carried over. Mode 0640 differs from the 0644 that a new file commonly gets, which makes
        // a lost mode visible.
        EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                      std::filesystem::perms::group_read);
        Image converted;
        ASSERT_TRUE(readImage(path, converted, error)) << error;
        // The expected pixels come from the copy in memory, because the run has replaced its own
        // input.
        EXPECT_EQ(converted.data, throughLibrary(noise, kProfile, Via::Srgb).data);
        EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{name});
    }
}

TEST(Tvcolor, ProfileFailuresSayWhy) {
    tovarin::colour::test::TempDir dir;
    const std::string image = (dir.path() / "in.ppm").string(), out = (dir.path() / "out.ppm").string();
    std::string error;
    ASSERT_TRUE(writeImage(image, Format::Pnm, randomImage(8), error));
    const auto scanner = tovarin::colour::test::readFile(kProfile);
    // 300 bytes keep the 128-byte ICC header and cut the file off soon after it, so the tags that
    // the profile lists lie beyond its end.
    tovarin::colour::test::writeFile(dir.path() / "short.icc", Bytes(scanner.begin(), scanner.begin() + 300));
    auto rgbPcs = scanner;
    // Byte 20 of an ICC header holds the connection space. The rest of the profile stays valid, so
    // the message has to be about this field.
    tovarin::colour::test::set32(rgbPcs, 20, tovarin::colour::fourCc("RGB "));
    tovarin::colour::test::writeFile(dir.path() / "rgb-pcs.icc", rgbPcs);
    std::filesystem::create_directory(dir.path() / "folder.icc");
    // Opening a FIFO for reading blocks until something opens it for writing, and here nothing
    // does. The program must notice what it is rather than wait.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.icc").c_str(), 0600), 0);
    const struct {
        std::string profile;
        const char* says;
    } cases[] = {
        {(dir.path() / "missing.icc").string(), "cannot read profile"},
        {(dir.path() / "missing.icc").string(), "No such file or directory"},
        {(dir.path() / "folder.icc").string(), "Is a directory"},
        {(dir.path() / "fifo.icc").string(), "not a regular file"},
        {(dir.path() / "short.icc").string(), "is not a readable ICC profile"},
        {(dir.path() / "rgb-pcs.icc").string(), "connection space 'RGB ' is neither Lab nor XYZ"},
        {std::string(COLOUR_TESTDATA_DIR) + "/debian-sRGB.icc", "gives no transform (it needs a 16-bit A2B LUT"},
    };
    // The missing file appears twice to check both parts of its message, the program's own words
    // and the system's reason.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        // A hang on the FIFO would end in the time-out's status 124.
        const auto [status, message] = runCapturing(dir, "--profile " + c.profile + " " + image + " " + out, "timeout 20 ");
        EXPECT_EQ(status, 1);
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
    // One check after the loop covers the cases together: the profile is loaded before the output
    // is created, so none of them may leave a file.
    EXPECT_FALSE(std::filesystem::exists(out));
}

// Little CMS is an independent implementation that interpolates and rounds in its own way, so the
// results are compared within tolerances and not byte for byte.
TEST(Tvcolor, LooksLikeLittleCmsThroughRealScannerProfiles) {
    tovarin::colour::test::TempDir dir;
    Image page;
    page.width = 600;
    page.height = 400;
    page.data = tovarin::colour::test::testPage(page.width, page.height);
    const std::string in = (dir.path() / "page.png").string(), out = (dir.path() / "out.png").string();
    std::string error;
    ASSERT_TRUE(writeImage(in, Format::Png, page, error)) << error;
    const struct {
        const char* profile;
        // The share is a fraction: 0.005 allows fewer than 0.5 % to be more than 12 apart.
        // Together the two bounds catch a small shift of the whole page as well as a few values
        // that are far off.
        double maxMean, maxShare;
    } cases[] = {
        {"argyll-scanner-17.icc", 1.5, 0.005},
        {"argyll-scanner-9.icc", 1.5, 0.005},
        {"argyll-scanner-xyz-17.icc", 1.5, 0.005},
        {"lcms-scanner-5.icc", 1.5, 0.005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        const std::string profile = std::string(COLOUR_TESTDATA_DIR) + "/" + c.profile;
        ASSERT_EQ(run("--profile " + profile + " " + in + " " + out), 0);
        Image ours;
        ASSERT_TRUE(readImage(out, ours, error)) << error;
        const auto theirs = tovarin::colour::test::lcmsToSrgb(profile, page.data);
        // An empty result means that the reference conversion gave nothing to compare with, so the
        // test stops here.
        ASSERT_FALSE(theirs.empty());
        const auto d = tovarin::colour::test::compare(ours.data, theirs);
        // Printed on success too, so that a result drifting towards its bounds can be seen before
        // it fails.
        std::printf("%-28s mean difference %.2f, %.2f %% more than 12 apart\n", c.profile, d.mean,
                    100 * d.shareOver12);
        EXPECT_LE(d.mean, c.maxMean);
        EXPECT_LT(d.shareOver12, c.maxShare);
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
    // The table file is 100 leading bytes followed by 33 x 33 x 33 = 35937 triples, 107911 bytes
    // in all. With the same triple at each node, the result does not depend on the interpolation
    // or on the input pixel.
    for (int k = 0; k < 33 * 33 * 33; ++k) file.insert(file.end(), {16, 32, 64});
    tovarin::colour::test::writeFile(table, file);
    ASSERT_EQ(run("--table " + table + " " + in + " " + out), 0);
    Image converted;
    ASSERT_TRUE(readImage(out, converted, error)) << error;
    // Red and blue are checked because 16 and 64 would trade places if the channel order were
    // reversed.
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
    // This is the line printTags writes for a 16-bit LUT, so its wording and these numbers have to
    // change together.
    EXPECT_NE(text.find("in 3 out 3 grid 17, input entries 1024, output entries 1024"), std::string::npos);

    // From here on the input is a 16-bit image. The refusals below exit with different codes, so
    // they are checked for being non-zero and no more.
    ASSERT_TRUE(writeImage(in, Format::Pnm, randomImage(16), error));
    EXPECT_NE(run("--table " + table + " " + in + " " + out), 0);                       // table path is 8-bit only
    EXPECT_NE(run("--profile " + std::string(COLOUR_TESTDATA_DIR) + "/debian-sRGB.icc " + in + " " + out), 0);
    // The extension names no known format, which is refused before the input is opened.
    EXPECT_NE(run("--profile " + kProfile + " " + in + " " + (dir.path() / "out.jpg").string()), 0);
    EXPECT_NE(run("--profile " + kProfile + " " + table + " " + out), 0); // input is no image
    EXPECT_NE(run("--tags " + table), 0);
    // Without arguments there are neither two files nor a profile or table, so the program prints
    // its usage and fails.
    EXPECT_NE(run(""), 0);
}

} // namespace

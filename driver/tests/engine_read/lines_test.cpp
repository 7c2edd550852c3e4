// Line transforms of the read path: re-pack, mirroring, colour merging, 1-bit reduction and background
// padding.
#include "engine/read_pipeline.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovarin::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Repack, PlanesBecomeTriplets)
{
    const struct {
        Bytes planar;
        Bytes packed;
    } cases[] = {
        {{'R', 'r', 'G', 'g', 'B', 'b'}, {'R', 'G', 'B', 'r', 'g', 'b'}},
        {{1, 2, 3}, {1, 2, 3}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 4, 7, 2, 5, 8, 3, 6, 9}},
    };
    for (const auto& c : cases) {
        Bytes line = c.planar;
        Bytes scratch(line.size());
        RepackPlanarLine(line.data(), static_cast<std::uint32_t>(line.size()), scratch.data());
        EXPECT_EQ(line, c.packed);
    }
    // Lines long enough for the vector loop and its tail.
    for (std::uint32_t third : {31u, 64u, 77u}) {
        Bytes line(3 * third), want(3 * third), scratch(3 * third);
        for (std::uint32_t i = 0; i < line.size(); ++i)
            line[i] = static_cast<std::uint8_t>(i * 7 + 3);
        for (std::uint32_t i = 0; i < third; ++i)
            for (std::uint32_t k = 0; k < 3; ++k)
                want[3 * i + k] = line[k * third + i];
        RepackPlanarLine(line.data(), static_cast<std::uint32_t>(line.size()), scratch.data());
        EXPECT_EQ(line, want) << third;
    }
}

TEST(Mirror, ByImageType)
{
    const struct {
        std::uint8_t mode;
        Bytes in;
        Bytes out;
    } cases[] = {
        {2, {1, 2, 3}, {3, 2, 1}},                          // grey
        {3, {1, 2, 3, 4}, {4, 3, 2, 1}},                    // three-pass colour is one plane of grey
        {4, {1, 2, 3, 4, 5, 6}, {4, 5, 6, 1, 2, 3}},        // colour keeps each triplet
        {4, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {7, 8, 9, 4, 5, 6, 1, 2, 3}},
        {0, {0x01, 0x00}, {0x00, 0x80}},                    // the leftmost pixel ends up rightmost
        {1, {0xC0, 0x0F, 0x01}, {0x80, 0xF0, 0x03}},        // odd middle byte reversed too
        {4, {}, {}},
    };
    for (const auto& c : cases) {
        Bytes line = c.in;
        MirrorLine(line.data(), static_cast<std::uint32_t>(line.size()), c.mode);
        EXPECT_EQ(line, c.out) << "mode " << int{c.mode};
    }
}

// Lines of every length around the eight-byte steps taken from both ends, against the definition.
TEST(Mirror, LongLinesByteForByte)
{
    const auto bitReversed = [](std::uint8_t v) {
        std::uint8_t r = 0;
        for (int b = 0; b < 8; ++b)
            r = static_cast<std::uint8_t>(r | ((v >> b) & 1) << (7 - b));
        return r;
    };
    for (std::uint8_t mode : {0, 2}) {
        for (std::uint32_t n = 0; n <= 41; ++n) {
            Bytes line(n);
            for (std::uint32_t i = 0; i < n; ++i)
                line[i] = static_cast<std::uint8_t>(i * 37 + 11);
            Bytes want(n);
            for (std::uint32_t i = 0; i < n; ++i)
                want[i] = mode == 0 ? bitReversed(line[n - 1 - i]) : line[n - 1 - i];
            MirrorLine(line.data(), n, mode);
            EXPECT_EQ(line, want) << "mode " << int{mode} << ", " << n << " bytes";
        }
    }
}

TEST(Mirror, TwiceIsIdentity)
{
    Bytes line(257);
    for (std::size_t i = 0; i < line.size(); ++i)
        line[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (std::uint8_t mode : {0, 1, 2, 4}) {
        Bytes copy = line;
        const auto n = static_cast<std::uint32_t>(mode == 4 ? 255 : copy.size());
        MirrorLine(copy.data(), n, mode);
        EXPECT_NE(copy, line);
        MirrorLine(copy.data(), n, mode);
        EXPECT_EQ(copy, line) << int{mode};
    }
}

// Every length across the vector steps of 192, 96, 48 and 24 bytes and their tails, from lines at every
// alignment, against the definition; the bytes after the line stay as they were.
TEST(MergePlanes, EachByteFromItsPlane)
{
    constexpr std::uint32_t kLongest = 300;
    Bytes lines[3];
    for (std::uint32_t p = 0; p < 3; ++p) {
        lines[p].resize(kLongest + 16);
        for (std::size_t i = 0; i < lines[p].size(); ++i)
            lines[p][i] = static_cast<std::uint8_t>(i * 7 + p * 101 + 1);
    }
    for (std::uint32_t shift : {0u, 1u, 5u}) {
        for (std::uint32_t n = 0; n <= kLongest; ++n) {
            Bytes out(n + shift + 4, 0xEE);
            MergeColourPlanes(lines[0].data() + shift, lines[1].data() + shift, lines[2].data() + shift, n,
                              out.data() + shift);
            Bytes want(out.size(), 0xEE);
            for (std::uint32_t i = 0; i < n; ++i)
                want[shift + i] = lines[i % 3][shift + i];
            ASSERT_EQ(out, want) << n << " bytes, shifted " << shift;
        }
    }
}

TEST(OneBit, DarkBecomesOne)
{
    const Bytes grey = {0x00, 0xFF, 0x7F, 0x80, 0x10, 0xF0, 0x00, 0x00, /**/ 0xFF, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0x80, /**/ 0x00, 0x01};
    Bytes out(3, 0xEE);
    EXPECT_EQ(ReduceToOneBit(grey.data(), static_cast<std::uint32_t>(grey.size()), out.data()), 2u);
    // Bit 7 of each grey byte, complemented, high bit first; the last partial group is dropped.
    EXPECT_EQ(out[0], 0b10101011);
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(out[2], 0xEE);
}

TEST(OneBit, InPlace)
{
    Bytes grey(16, 0x00);
    grey[15] = 0xFF;
    EXPECT_EQ(ReduceToOneBit(grey.data(), 16, grey.data()), 2u);
    EXPECT_EQ(grey[0], 0xFF);
    EXPECT_EQ(grey[1], 0xFE);
}

TEST(Padding, GreyAndColour)
{
    const std::uint8_t values[3] = {0xA1, 0xB2, 0xC3};
    Bytes grey(10, 0);
    PadBlock(grey.data(), 3, 10, 5, false, values);
    EXPECT_EQ(grey, (Bytes{0, 0, 0, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1}));

    // Two planar lines of 6 bytes; padding starts inside the green plane of the first line.
    Bytes colour(12, 0);
    PadBlock(colour.data(), 3, 12, 6, true, values);
    EXPECT_EQ(colour, (Bytes{0, 0, 0, 0xB2, 0xC3, 0xC3, 0xA1, 0xA1, 0xB2, 0xB2, 0xC3, 0xC3}));

    Bytes none(4, 7);
    PadBlock(none.data(), 4, 4, 2, true, values);
    EXPECT_EQ(none, Bytes(4, 7));
}

} // namespace
} // namespace tovarin::engine

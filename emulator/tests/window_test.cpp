// Round trips of the window descriptor in every length the scanner takes.
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "emulator/window.h"

namespace tovarin::emulator {
namespace {

TEST(WindowTest, EncodeParseRoundTripKeepsFieldsWithinLength) {
    Window w;
    w.xRes = 300;
    w.yRes = 600;
    w.xStart = 1200;
    w.yStart = 2400;
    w.width = 10200;
    w.length = 13200;
    w.imageComp = 5;
    w.bitsPerPixel = 8;
    w.adf = 0xC3;
    w.bytesPerLine = 7650;
    w.lines = 6600;
    w.exposure[1] = 0x1234;
    w.capEx1 = 0x10;
    w.backgroundRequest = 1;
    for (std::size_t length : {51U, 58U, 62U, 63U}) {
        // Set anew each round, as the encoder writes only as many descriptor bytes as this says;
        // the values above stay the same.
        w.descriptorLength = length;
        // Zeroed for each length; 80 bytes hold the longest list, 8 + 63 = 71.
        std::array<std::uint8_t, 80> buffer{};
        const std::size_t n = encodeWindow(w, buffer);
        ASSERT_EQ(n, 8 + length);
        // Only the n bytes written are passed on, since a list longer than its header announces is
        // refused.
        const auto parsed = parseWindow(std::span(buffer).first(n));
        ASSERT_TRUE(parsed) << length;
        EXPECT_EQ(parsed->xRes, 300);
        EXPECT_EQ(parsed->lines, 6600);
        EXPECT_EQ(parsed->bytesPerLine, 7650);
        EXPECT_EQ(parsed->source(), Source::Feeder);
        // Fields past the descriptor read as 0.
        EXPECT_EQ(parsed->capEx1, length >= 58 ? 0x10 : 0) << length;
        // Of the four lengths, only 51 ends before this field.
        EXPECT_EQ(parsed->exposure[1], length >= 55 ? 0x1234 : 0) << length;
        // Lengths 62 and 63 carry this field; 51 and 58 must give 0 although the window was
        // encoded with 1.
        EXPECT_EQ(parsed->backgroundRequest, length >= 62 ? 1 : 0) << length;
    }
}

TEST(WindowTest, RefusesUnknownLengthsAndShortLists) {
    std::array<std::uint8_t, 80> buffer{};
    buffer[7] = 60;
    EXPECT_FALSE(parseWindow(buffer));
    // A descriptor of 62 makes a list of 8 + 62 = 70 bytes, so 69 is one short and 71 one over.
    buffer[7] = 62;
    EXPECT_FALSE(parseWindow(std::span(buffer).first(69)));
    EXPECT_TRUE(parseWindow(std::span(buffer).first(70)));
    EXPECT_FALSE(parseWindow(std::span(buffer).first(71))) << "a list longer than announced";
}

TEST(WindowTest, EveryReservedByteIsChecked) {
    Window w;
    // The longest descriptor, so that the last offset below, 70, is still inside the 71-byte list.
    w.descriptorLength = 63;
    w.imageComp = 2;
    w.bitsPerPixel = 8;
    w.vendorCode = 0xFF;
    w.rif = 3;
    std::array<std::uint8_t, 71> clean{};
    ASSERT_EQ(encodeWindow(w, clean), clean.size());
    EXPECT_FALSE(firstStrayByte(clean));
    // Header bytes 0-5 and the descriptor's reserved bytes (list offset = 8 + descriptor offset).
    for (std::size_t at : {0U, 5U, 8U, 9U, 38U, 41U, 44U, 47U, 58U, 66U, 68U, 70U}) {
        // A fresh copy each time leaves one stray byte, and its offset must come back counted from
        // the list's start: 38 is descriptor byte 30.
        auto list = clean;
        list[at] = 0x5A;
        EXPECT_EQ(firstStrayByte(list), std::optional<std::size_t>(at)) << at;
    }
    // Fields that carry values are not reserved.
    for (std::size_t at : {10U, 37U, 42U, 48U, 49U, 57U, 65U, 69U}) {
        auto list = clean;
        list[at] = 0x5A;
        EXPECT_FALSE(firstStrayByte(list)) << at;
    }
}

} // namespace
} // namespace tovarin::emulator

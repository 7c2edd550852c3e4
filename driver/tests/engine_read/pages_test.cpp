// Whole pages through the exported calls against the virtual scanner: every profile, image type,
// source and several resolutions, in requests of every size; each page must equal its rendering.
#include "driver_fixture.h"

#include <gtest/gtest.h>

namespace tovarin::engine::testing {
namespace {

using emulator::Side;

struct PageCase {
    const char* name;
    const char* spec;
    Via via;
    std::uint8_t mode;
    std::uint8_t bits;
    std::uint8_t method;
    std::uint16_t dpi;
    std::uint16_t left, top, width, length; // 1/300 inch
    std::uint32_t chunk;                    // request size; 0 = the page in one request
};

// Requests: kLine3 is a third of a line plus one (smaller than a line, never aligned).
constexpr std::uint32_t kWhole = 0;
constexpr std::uint32_t kLine3 = 1;
constexpr std::uint32_t kBlockPlus = 65535 + 7;

std::uint32_t chunkFor(std::uint32_t choice, std::uint32_t bpl)
{
    return choice == kLine3 ? bpl / 3 + 1 : choice;
}

class Pages : public DriverTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(Pages, EqualTheRenderedDocument)
{
    const PageCase& c = GetParam();
    open(c.spec, c.via);
    AP ap = record(c.mode, c.bits, c.method, c.dpi, c.width, c.length);
    ap.Left = c.left;
    ap.Top = c.top;
    ASSERT_TRUE(start(ap)) << "status " << status();
    const std::uint32_t bpl = callerBytesPerLine(ap);
    const std::uint32_t bytes = bpl * ap.LineNum;
    const bool duplex = c.method == 4;
    for (Side side : duplex ? std::vector<Side>{Side::Front, Side::Rear} : std::vector<Side>{Side::Front}) {
        if (side == Side::Rear) {
            std::uint8_t adf = 0;
            EXPECT_EQ(GetADFStatus(&adf), 1);
            EXPECT_EQ(adf, 1);
            EXPECT_EQ(SetScanParameter(&ap), 1);
            EXPECT_EQ(StartScan(), 1);
        }
        const std::vector<std::uint8_t> page = readPage(bytes, chunkFor(c.chunk, bpl));
        ASSERT_EQ(page.size(), bytes) << "status " << status();
        EXPECT_EQ(firstDifference(page, expected(side, 0, ap.LineNum), bpl), "") << (side == Side::Rear ? "rear" : "front");
        EXPECT_EQ(StopScan(), 1);
    }
    EXPECT_TRUE(otherProcessGetsLock());
}

// clang-format off
const PageCase kCases[] = {
    // Duplex feeder with the end-of-paper reader, planar colour and alternating sides.
    {"Tr5200dColourDuplex",    "TR5200D", Via::StillImage, 4, 24, 4, 150, 0, 0, 2550, 3300, kWhole},
    {"Tr5200dGreyDuplexLines", "TR5200D", Via::Aspi,       2, 8,  4, 200, 0, 0, 2550, 3300, kLine3},
    {"Tr5200dLineArtFeeder",   "TR5200D", Via::StillImage, 0, 1,  1, 300, 0, 0, 2550, 3300, kBlockPlus},
    {"Tr5200dHalftoneFeeder",  "TR5200D", Via::Aspi,       1, 1,  1, 300, 300, 0, 1200, 3300, kWhole},
    {"Tr5200dGrey16Feeder",    "TR5200D", Via::StillImage, 2, 16, 1, 150, 0, 0, 2550, 3300, kBlockPlus},
    {"Tr5200dColour48Duplex",  "TR5200D", Via::StillImage, 4, 48, 4, 100, 0, 0, 2550, 3300, kLine3},
    {"Tr5200dColour600",       "TR5200D", Via::Aspi,       4, 24, 1, 600, 600, 300, 600, 600, kBlockPlus},
    // Wide flatbed, firmware that sends the page bottom-up through the spool.
    {"Tvb4WideGreySpool",      "TVB4Wide", Via::StillImage, 2, 8, 0, 300, 150, 150, 1500, 1200, kLine3},
    {"Tvb4WideColourSpool",    "TVB4Wide", Via::Aspi,       4, 24, 0, 150, 0, 0, 2550, 3300, kBlockPlus},
    {"Tvb4WideLineArtSpool",   "TVB4Wide", Via::StillImage, 0, 1, 0, 400, 0, 0, 2400, 1500, kWhole},
    // CCD flatbed: colour planes realigned through the line ring, mirrored lines.
    {"PelvaColourFlatbed",     "PELVAq18", Via::StillImage, 4, 24, 0, 300, 0, 0, 1500, 900, kLine3},
    {"PelvaColourFlatbed150",  "PELVAq18", Via::Aspi,       4, 24, 0, 150, 150, 300, 2550, 3300, kBlockPlus},
    {"PelvaGreyFlatbed",       "PELVAq18", Via::StillImage, 2, 8, 0, 200, 0, 0, 2550, 3300, kWhole},
    {"PelvaLineArtFlatbed",    "PELVAq18", Via::Aspi,       0, 1, 0, 300, 0, 0, 2550, 1500, kLine3},
    {"PelvaHalftoneFeeder",    "PELVAq18", Via::StillImage, 1, 1, 1, 300, 0, 0, 2550, 1500, kWhole},
    {"PelvaColourFeeder",      "PELVAq18", Via::StillImage, 4, 24, 1, 200, 0, 0, 2550, 3300, kBlockPlus},
    // Feeder method 6 has the window of method 1: mirrored lines, colour realigned by the firmware.
    {"PelvaColourFeeder6",     "PELVAq18", Via::Aspi,       4, 24, 6, 200, 0, 0, 2550, 3300, kLine3},
    {"PelvaLineArtFeeder6",    "PELVAq18", Via::StillImage, 0, 1, 6, 300, 0, 0, 2550, 1500, kWhole},
    // Legacy scanner without extended INQUIRY bytes, reached at a chosen ASPI address.
    {"Tr3970GreyFlatbed",      "TR3970", Via::Aspi,       2, 8, 0, 300, 0, 0, 2550, 1800, kBlockPlus},
    {"Tr3970ColourFeeder",     "TR3970", Via::Aspi,       4, 24, 1, 150, 0, 0, 2550, 3300, kLine3},
    {"Tr3970LineArtFlatbed",   "TR3970", Via::Aspi,       0, 1, 0, 600, 0, 0, 1200, 600, kWhole},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Profiles, Pages, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PageCase>& i) { return std::string(i.param.name); });

} // namespace
} // namespace tovarin::engine::testing

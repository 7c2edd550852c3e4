// Whole scans through raw commands: the host-side result must equal the rendered document.
#include <gtest/gtest.h>

#include "emulator/virtual_scanner.h"
#include "test_host.h"

namespace tovarin::emulator {
namespace {

using testing::ScanRequest;

// Runs complete scans against a VirtualScanner and compares the pages the host assembles with
// those expectedPage renders from the same document. A ScanCase describes the device and the
// request; ScanTest applies its revision and inquiry bytes and loads the paper before scanning,
// then demands equality to the byte. FaultyHostTest turns this round: its requests make the host
// leave out or garble a step, and the page has to come out clearly wrong. The small request
// helpers take a ScanRequest by value and return the changed copy, so they can be nested in the
// case tables.
struct ScanCase {
    const char* name;
    const char* profile;
    const char* revision; // empty: the profile's
    ScanRequest request;
    std::vector<std::pair<std::size_t, std::uint8_t>> inquiry{}; // byte overrides
    std::uint32_t paperLength = 13200;                           // of the feeder sheets
};

ScanRequest req(Source source, ImageComp comp, unsigned bits, std::uint16_t res, std::uint32_t pixels,
                std::uint32_t lines, bool duplex = false) {
    ScanRequest r;
    r.source = source;
    r.comp = comp;
    r.bitsPerPixel = bits;
    r.xRes = res;
    r.yRes = res;
    r.pixels = pixels;
    r.lines = lines;
    r.duplex = duplex;
    // Offsets are in 1/1200 inch whatever the resolution: 3480 is 2.9 inches down the page.
    r.top = 3 * 1200 - 120; // across the colour field, the grey bands above it in view
    r.left = 600;
    return r;
}

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, DeliveredPagesEqualTheDocument) {
    const ScanCase& c = GetParam();
    VirtualScanner scanner(*findProfile(c.profile));
    // An empty string starts with the terminating zero and leaves the profile's own revision in
    // place.
    if (*c.revision != 0) {
        scanner.setFirmwareRevision(c.revision);
    }
    for (const auto& [index, value] : c.inquiry) {
        scanner.setInquiryByte(index, value);
    }
    scanner.loadTestSheets(1, true, 10200, c.paperLength);
    const testing::ScanResult result = testing::scanPages(scanner, c.request);
    ASSERT_EQ(result.error, "");
    // Has to stop the test on a mismatch, because a duplex case reads pages[1] below.
    ASSERT_EQ(result.pages.size(), c.request.duplex ? 2U : 1U);
    // The geometry is worked out from the same scanner and request as the scan, so overridden
    // inquiry bytes count for the expectation as well.
    const PageGeometry g = testing::pageGeometry(scanner, c.request);
    // A rear-only scan delivers a single page, so page 0 then has to match the rear side of the
    // document.
    const Image front = scanner.expectedPage(g, c.request.rearOnly ? Side::Rear : Side::Front, 0);
    EXPECT_EQ(testing::differences(result.pages[0], front), 0U);
    if (c.request.duplex) {
        EXPECT_EQ(testing::differences(result.pages[1], scanner.expectedPage(g, Side::Rear, 0)), 0U);
        // The two sides must really differ, or a side mix-up would pass.
        EXPECT_NE(testing::differences(front, scanner.expectedPage(g, Side::Rear, 0)), 0U);
    }
}

// Overwrites lines, which is why the callers pass 0 for it, and needs yRes to be set already. At
// 100 dpi it asks for 1200 lines, while paper of 13200 units ends after 1100. In FeederShortSheet,
// 150 dpi gives 1800 lines over a sheet of only 600.
ScanRequest shortPaper(ScanRequest r) {
    r.top = 0;
    r.lines = static_cast<std::uint32_t>(r.yRes) * 12; // 12 inches of window over 11 inches of paper
    return r;
}

ScanRequest filtered(ScanRequest r, unsigned filter) {
    r.colourFilter = filter;
    return r;
}

// Replaces the depth handed to req, so the 8 in the filtered grey case has no effect. Colour needs
// 48 because each of its three samples takes 16 bits.
ScanRequest sixteenBits(ScanRequest r) {
    r.bitsPerPixel = r.comp == ImageComp::Colour ? 48 : 16;
    return r;
}

ScanRequest rearOnly(ScanRequest r) {
    r.rearOnly = true;
    return r;
}

// Starts the window at the top edge of the sheet. The case using it asks for 900 lines at 150 dpi,
// which is 6 inches.
ScanRequest paperLength(ScanRequest r, std::uint16_t length) {
    r.paperLength = length;
    r.top = 0;
    return r;
}

// The length has to be one that parseWindow accepts, namely 51, 58, 62 or 63; another value would
// have the window refused. The cases below use the three shorter ones.
ScanRequest descriptor(ScanRequest r, std::size_t length, bool aspi) {
    r.descriptorLength = length;
    r.aspiScan = aspi;
    return r;
}

// The lambda at the end turns each name into the suffix of a test name, so names must be unique
// and consist of letters, digits and underscores. The pairs in braces after a request replace
// single inquiry bytes of the profile, given as index and value. They let one profile stand for
// devices with different abilities, as when byte 94 is set to 0x60 for the sequential duplex case.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ScanTest,
    ::testing::Values(
        // Sheet feeder: host shading, planar colour, end of paper, alternating duplex blocks.
        ScanCase{"FeederGrey300", "TR5200D", "", req(Source::Feeder, ImageComp::Grey, 8, 300, 2000, 900)},
        ScanCase{"FeederGrey150", "TR5200D", "", req(Source::Feeder, ImageComp::Grey, 8, 150, 1000, 450)},
        ScanCase{"FeederColour300", "TR5200D", "",
                 req(Source::Feeder, ImageComp::Colour, 24, 300, 2000, 900)},
        ScanCase{"FeederColour200", "TR5200D", "",
                 req(Source::Feeder, ImageComp::Colour, 24, 200, 1300, 600)},
        ScanCase{"FeederDuplexColour", "TR5200D", "",
                 req(Source::Feeder, ImageComp::Colour, 24, 150, 1100, 700, true)},
        ScanCase{"FeederDuplexShortPaper", "TR5200D", "",
                 shortPaper(req(Source::Feeder, ImageComp::Colour, 24, 100, 800, 0, true))},
        ScanCase{"FeederGreyShortPaper4Bit", "TR5200D", "",
                 shortPaper(req(Source::Feeder, ImageComp::Grey, 4, 100, 800, 0))},
        ScanCase{"FeederLineArt", "TR5200D", "", req(Source::Feeder, ImageComp::LineArt, 1, 300, 2400, 500)},
        ScanCase{"FeederGreyRedFilter16", "TR5200D", "",
                 sixteenBits(filtered(req(Source::Feeder, ImageComp::Grey, 8, 150, 1000, 300), 1))},
        ScanCase{"FeederRearOnly", "TR5200D", "",
                 rearOnly(req(Source::Feeder, ImageComp::Colour, 24, 150, 1000, 300))},
        ScanCase{"FeederShortSheet",
                 "TR5200D",
                 "",
                 shortPaper(req(Source::Feeder, ImageComp::Grey, 8, 150, 1200, 0, true)),
                 {},
                 1200 * 4},
        // Without the end-of-paper reader: the sides follow each other and the backing fills the window.
        ScanCase{"FeederDuplexSequential",
                 "TR5200D",
                 "",
                 shortPaper(req(Source::Feeder, ImageComp::Colour, 24, 100, 800, 0, true)),
                 {{94, 0x60}}},
        ScanCase{"FeederExtraBytesMirrored",
                 "TR5200D",
                 "",
                 req(Source::Feeder, ImageComp::Grey, 8, 300, 2000, 300),
                 {{94, 0x00}, {51, 0x91}}},
        // Wide flatbed: bottom-up page with current firmware, plain order with old firmware.
        ScanCase{"WideGrey300", "TVB4Wide", "", req(Source::Flatbed, ImageComp::Grey, 8, 300, 3000, 700)},
        ScanCase{"WideColour600", "TVB4Wide", "",
                 req(Source::Flatbed, ImageComp::Colour, 24, 600, 1500, 600)},
        ScanCase{"WideOldFirmwareColour", "TVB4Wide", "5.00",
                 req(Source::Flatbed, ImageComp::Colour, 24, 300, 1200, 500)},
        // CCD: colour planes delayed and lines mirrored on the flatbed; the feeder realigns itself.
        ScanCase{"CcdFlatbedColour300", "PELVAq18", "",
                 req(Source::Flatbed, ImageComp::Colour, 24, 300, 2000, 700)},
        ScanCase{"CcdFlatbedColour150", "PELVAq18", "",
                 req(Source::Flatbed, ImageComp::Colour, 24, 150, 1000, 400)},
        ScanCase{"CcdFlatbedGrey", "PELVAq18", "", req(Source::Flatbed, ImageComp::Grey, 8, 300, 2000, 400)},
        ScanCase{"CcdFeederColour", "PELVAq18", "",
                 req(Source::Feeder, ImageComp::Colour, 24, 300, 2000, 400)},
        ScanCase{"CcdFeederPaperLength", "PELVAq18", "",
                 paperLength(req(Source::Feeder, ImageComp::Colour, 24, 150, 1000, 900), 1500)},
        ScanCase{"CcdFlatbedColourNoLineDifference",
                 "PELVAq18",
                 "",
                 req(Source::Flatbed, ImageComp::Colour, 24, 300, 2000, 300),
                 {{53, 1}}},
        ScanCase{"CcdFeederHalftone", "PELVAq18", "",
                 req(Source::Feeder, ImageComp::Halftone, 1, 300, 2000, 300)},
        // Legacy: short descriptors over ASPI, host shading with the request byte.
        ScanCase{"LegacyGrey", "TR3970", "",
                 descriptor(req(Source::Flatbed, ImageComp::Grey, 8, 300, 2000, 500), 51, true)},
        ScanCase{"LegacyColour", "TR3970", "",
                 descriptor(req(Source::Flatbed, ImageComp::Colour, 24, 150, 1000, 400), 62, false)},
        ScanCase{"LegacyFeederLineArt", "TR3970", "",
                 descriptor(req(Source::Feeder, ImageComp::LineArt, 1, 300, 2000, 300), 58, true)}),
    [](const ::testing::TestParamInfo<ScanCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace tovarin::emulator

namespace tovarin::emulator {
namespace {

// A host that leaves out one step of the processing gets a visibly wrong page.
struct FaultyHostCase {
    // Says which step goes wrong and becomes the end of the test's name, under the same naming
    // rules as in ScanCase.
    const char* name;
    const char* profile;
    // A sound request except for a single changed flag, so that a difference in the page can be
    // put down to that step.
    ScanRequest request;
};

class FaultyHostTest : public ::testing::TestWithParam<FaultyHostCase> {};

TEST_P(FaultyHostTest, MissingStepShowsInThePicture) {
    const FaultyHostCase& c = GetParam();
    // No sheets are loaded here, unlike in ScanTest, so the feeder cases scan what a new
    // VirtualScanner already holds.
    VirtualScanner scanner(*findProfile(c.profile));
    const testing::ScanResult result = testing::scanPages(scanner, c.request);
    // The scan itself must still succeed. The spoiled step may only damage the picture; a command
    // error would prove nothing about the pixels.
    ASSERT_EQ(result.error, "");
    const Image expected = scanner.expectedPage(testing::pageGeometry(scanner, c.request), Side::Front, 0);
    // More than a rounding slip: at least a tenth of the bytes differ.
    EXPECT_GT(testing::differences(result.pages.at(0), expected), expected.data.size() / 10);
}

// spoil is a plain function pointer, so only lambdas without captures can be passed. It changes
// the local copy, and the caller's request stays as it was.
ScanRequest faulty(ScanRequest r, void (*spoil)(ScanRequest&)) {
    spoil(r);
    return r;
}

// Each step is paired with a profile and source that need it, such as the mirrored flatbed lines
// of PELVAq18 or the bottom-up page of TVB4Wide. On a device without that need, leaving the step
// out would change nothing and the test would fail. The mirror and reverse cases use grey, which
// keeps colour plane handling out of the result, while repacking and realigning are tried in
// colour.
INSTANTIATE_TEST_SUITE_P(
    Steps, FaultyHostTest,
    ::testing::Values(FaultyHostCase{"NoShading", "TR5200D",
                                     faulty(req(Source::Feeder, ImageComp::Grey, 8, 300, 2000, 300),
                                            [](ScanRequest& r) { r.shading = false; })},
                      FaultyHostCase{"ShadingTableInWrongOrder", "TR5200D",
                                     faulty(req(Source::Feeder, ImageComp::Colour, 24, 150, 1000, 300),
                                            [](ScanRequest& r) { r.interleavedShading = true; })},
                      FaultyHostCase{"LegacyNoShading", "TR3970",
                                     faulty(req(Source::Flatbed, ImageComp::Colour, 24, 150, 1000, 300),
                                            [](ScanRequest& r) { r.shading = false; })},
                      FaultyHostCase{"NoRepack", "TR5200D",
                                     faulty(req(Source::Feeder, ImageComp::Colour, 24, 150, 1000, 300),
                                            [](ScanRequest& r) { r.skipRepack = true; })},
                      FaultyHostCase{"NoRealign", "PELVAq18",
                                     faulty(req(Source::Flatbed, ImageComp::Colour, 24, 300, 2000, 400),
                                            [](ScanRequest& r) { r.skipRealign = true; })},
                      FaultyHostCase{"NoMirror", "PELVAq18",
                                     faulty(req(Source::Flatbed, ImageComp::Grey, 8, 300, 2000, 400),
                                            [](ScanRequest& r) { r.skipMirror = true; })},
                      FaultyHostCase{"NoReverse", "TVB4Wide",
                                     faulty(req(Source::Flatbed, ImageComp::Grey, 8, 300, 2000, 400),
                                            [](ScanRequest& r) { r.skipReverse = true; })}),
    [](const ::testing::TestParamInfo<FaultyHostCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace tovarin::emulator

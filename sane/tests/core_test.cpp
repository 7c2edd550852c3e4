// The backend's parts that need no scanner: capabilities from the ability records, the page the
// options describe, sample conversion and the configuration file.
#include "config.h"
#include "options.h"
#include "samples.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace tovarin::sane {
namespace {

// Runs hand-made ability records, option settings and configuration text through the backend and
// compares what comes out. feederCaps builds the records of a feeder-only scanner and turns them
// into capabilities, which a test may alter before use. frameFor gives capabilities to a fresh
// Options, applies settings by name and returns the resulting Frame, while the sample test fills
// in a Frame by hand. The configuration tests parse a string, with a lambda standing in for the
// device lookup. No state passes from one test to another, so they can run in any order.
ScannerCaps feederCaps(std::uint16_t feederLength = 4200)
{
    AbilityRecord a{};
    std::memcpy(a.ShortModelName, "TR5200D ", 8);
    a.XResolution = 600;
    a.BaseResolution = 600;
    a.Features = 0x24;
    // Lengths are in 1/300 inch: 2550 is 8.5 inches, and the default 4200 is 14 inches or 355.6
    // mm. The flatbed fields stay zero, which makes this a scanner without a flatbed.
    a.FeederWidth = 2550;
    a.FeederLength = feederLength;
    AbilityRecordEx ex{};
    std::memcpy(ex.Vendor, "TOVARIN ", 8);
    // Only seven characters are copied, without the padding space the vendor has; the names are
    // expected to come out without padding.
    std::memcpy(ex.Product, "TR5200D", 7);
    ex.AbilityFlags1 = 1u << 25;
    ex.Resolution1X = 300;
    ex.Resolution2X = 600;
    ex.BitDepths = 0xC0;
    ex.GranularityBiLevel = 32;
    return capsFromAbilities(a, &ex, 4);
}

TEST(Caps, ComeFromTheAbilityRecords)
{
    const ScannerCaps c = feederCaps();
    EXPECT_EQ(c.vendor, "TOVARIN");
    EXPECT_EQ(c.model, "TR5200D");
    EXPECT_FALSE(c.flatbed);
    EXPECT_TRUE(c.feeder);
    EXPECT_TRUE(c.duplex);
    EXPECT_TRUE(c.sixteenBit);
    EXPECT_EQ(c.resolutions, (std::vector<SANE_Word>{75, 100, 150, 200, 300, 400, 600}));
    EXPECT_EQ(c.granularityBiLevel, 32);
    EXPECT_EQ(c.granularityGrey, 1); // 0 in the record: any pixel count

    // Without the extended record: no duplex, no 16 bits, the short model name.
    AbilityRecord a{};
    std::memcpy(a.ShortModelName, "TR3970  ", 8);
    a.XResolution = 240;
    a.FlatbedWidth = 2550;
    a.FlatbedLength = 3510;
    const ScannerCaps legacy = capsFromAbilities(a, nullptr, 0);
    EXPECT_EQ(legacy.model, "TR3970");
    EXPECT_TRUE(legacy.flatbed);
    EXPECT_FALSE(legacy.feeder);
    EXPECT_FALSE(legacy.duplex);
    EXPECT_FALSE(legacy.sixteenBit);
    // The record's own maximum, 240, closes the list although it is not one of the usual steps;
    // the steps above it drop out.
    EXPECT_EQ(legacy.resolutions, (std::vector<SANE_Word>{75, 100, 150, 200, 240}));
}

// One option to set. A non-null text marks a string option, and value is then ignored.
struct Setting {
    const char* name;
    SANE_Word value;
    const char* text = nullptr;
};

// Applies the settings in the order given, which matters: threshold is inactive until mode is line
// art, so mode has to come first. The search starts at 1 because option 0 holds the option count,
// and it stops only on a match, so each name must exist. A refused setting is recorded as a
// failure, but the remaining ones are still applied.
SANE_Status frameFor(const ScannerCaps& caps, std::initializer_list<Setting> settings, Frame& f)
{
    Options o(caps, {});
    for (const Setting& s : settings) {
        SANE_Int i = 1;
        while (std::strcmp(o.descriptor(i)->name, s.name) != 0)
            ++i;
        std::vector<char> text(s.text != nullptr ? s.text : "", (s.text != nullptr ? s.text : "") + std::strlen(s.text != nullptr ? s.text : "") + 1);
        // A copy, because control writes the value it really took back through the pointer.
        SANE_Word v = s.value;
        EXPECT_EQ(o.control(i, SANE_ACTION_SET_VALUE, s.text != nullptr ? static_cast<void*>(text.data()) : &v, nullptr),
                  SANE_STATUS_GOOD)
            << s.name;
    }
    return o.frame(f);
}

// Millimetres as 16.16 fixed point: 100 becomes 6553600.
constexpr SANE_Word mm(double v) { return static_cast<SANE_Word>(v * 65536.0); }

TEST(Frame, TheOptionsDescribeTheDriversRecordAndTheFrontendsPage)
{
    const ScannerCaps caps = feederCaps();
    Frame f;
    // 100 x 50 mm of line art at 300 dpi: 1181 pixels, down to the 32-pixel granularity.
    ASSERT_EQ(frameFor(caps, {{"mode", 0, "Lineart"}, {"threshold", 90}, {"br-x", mm(100)}, {"br-y", mm(50)}}, f),
              SANE_STATUS_GOOD);
    EXPECT_EQ(f.ap.Width, 1181);
    // 1181 / 32 leaves 36 whole groups, and 36 * 32 = 1152 pixels, or 144 bytes at one bit each.
    // Width keeps the unrounded count.
    EXPECT_EQ(f.ap.PixelNum, 1152);
    // 50 / 25.4 * 300 = 590.55, rounded to the nearest line; the granularity applies to pixels
    // only.
    EXPECT_EQ(f.ap.LineNum, 591);
    EXPECT_EQ(f.ap.ScanMode, 0);
    EXPECT_EQ(f.ap.BitsPerPixel, 1);
    EXPECT_EQ(f.ap.Brightness, 90 - 128); // the scanner's threshold byte is the brightness byte
    EXPECT_EQ(f.ap.ScanMethod, 1);
    EXPECT_EQ(f.ap.ExtScanParam, 0x9000);
    EXPECT_EQ(f.params.depth, 1);
    EXPECT_EQ(f.params.bytes_per_line, 144);

    // Corners given the wrong way round describe the same area.
    Frame g;
    ASSERT_EQ(frameFor(caps, {{"mode", 0, "Lineart"}, {"threshold", 90}, {"tl-x", mm(100)}, {"br-x", 0},
                              {"tl-y", mm(50)}, {"br-y", 0}},
                       g),
              SANE_STATUS_GOOD);
    // Comparing the whole record catches a difference in any field, not just in the area.
    EXPECT_EQ(std::memcmp(&f.ap, &g.ap, sizeof f.ap), 0);

    // 16-bit colour duplex; preview takes the lowest resolution.
    ASSERT_EQ(frameFor(caps, {{"source", 0, "ADF Duplex"}, {"depth", 16}, {"preview", SANE_TRUE}}, f), SANE_STATUS_GOOD);
    EXPECT_EQ(f.ap.ScanMethod, 4);
    EXPECT_EQ(f.ap.BitsPerPixel, 48);
    EXPECT_EQ(f.ap.XResolution, 75);
    EXPECT_EQ(f.params.format, SANE_FRAME_RGB);
    // Three samples of two bytes for each pixel.
    EXPECT_EQ(f.params.bytes_per_line, f.params.pixels_per_line * 6);
    EXPECT_TRUE(f.swap16);

    // 4-bit grey reaches the frontend as 8-bit samples.
    ASSERT_EQ(frameFor(caps, {{"mode", 0, "4-bit Gray"}}, f), SANE_STATUS_GOOD);
    EXPECT_EQ(f.ap.BitsPerPixel, 4);
    EXPECT_EQ(f.params.depth, 8);
    EXPECT_EQ(f.params.bytes_per_line, f.params.pixels_per_line);
    // The driver packs two pixels into a byte, so its line is half as long as the frontend's.
    EXPECT_EQ(f.driverBytesPerLine * 2, static_cast<std::uint32_t>(f.params.bytes_per_line));

    // What the driver's 16-bit fields cannot carry is refused, as is an empty area.
    EXPECT_EQ(frameFor(feederCaps(0xFFFF), {{"source", 0, "ADF Duplex"}, {"resolution", 600}}, f), SANE_STATUS_INVAL);
    EXPECT_EQ(frameFor(caps, {{"br-x", 0}}, f), SANE_STATUS_INVAL);
    EXPECT_EQ(frameFor(caps, {{"source", 0, "ADF"}, {"resolution", 600}}, f), SANE_STATUS_GOOD);
}

TEST(Samples, ReachTheFrontendInItsLayout)
{
    Frame f;
    std::uint8_t wide[8] = {};
    std::size_t n = 0;

    f.swap16 = true;
    std::uint8_t deep[4] = {0x12, 0x34, 0xAB, 0xCD}; // big-endian 0x1234, 0xABCD
    const std::uint8_t* out = frontendSamples(f, deep, sizeof deep, wide, n);
    std::uint16_t host[2];
    // Read through the returned pointer, since the result may lie in either buffer, and copied
    // because a byte pointer need not be aligned for 16-bit access.
    std::memcpy(host, out, sizeof host);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(host[0], 0x1234);
    EXPECT_EQ(host[1], 0xABCD);

    // Starts from a clean Frame, so that swap16 from the step before does not carry over.
    f = Frame{};
    f.expandNibbles = true;
    std::uint8_t nibbles[2] = {0x0F, 0xA5};
    out = frontendSamples(f, nibbles, sizeof nibbles, wide, n);
    EXPECT_EQ(n, 4u);
    // The high nibble comes first and each is multiplied by 17, so that 15 reaches 255: 0xA5 gives
    // 10 * 17 = 170 and 5 * 17 = 85.
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), (std::vector<std::uint8_t>{0, 255, 170, 85}));

    f = Frame{};
    std::uint8_t plain[3] = {1, 2, 3};
    out = frontendSamples(f, plain, sizeof plain, wide, n);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(Config, NamesTheLibraryTheLampWaitAndFixedAddresses)
{
    std::istringstream text("# comment\n  library /opt/x/libscanlink32.so  # trailing\nlamp-wait 5\n"
                            "scsi 0 3\nscsi 1 2 # second bus\n/dev/sg3\n/dev/sg9\n"
                            "scsi TOVARIN\nscsi tovarin TR52\npaper a4\n"
                            "lamp-wait soon\nlibrary\nfrobnicate 1\nscsi 0 16\nscsi 0\n"
                            "scsi TOVARIN TR5200D processor 0 0 2 0\npaper folio\n\n");
    // /dev/sg3 is at host 4, target 5; /dev/sg9 is not there.
    const auto generic = [](const std::string& path) -> std::optional<ScsiAddress> {
        if (path == "/dev/sg3")
            return ScsiAddress{4, 5};
        return std::nullopt;
    };
    const Config c = parseConfig(text, generic);
    EXPECT_EQ(c.library, "/opt/x/libscanlink32.so");
    // The later "lamp-wait soon" is reported as a problem and leaves the 5 in place.
    EXPECT_EQ(c.lampWait, std::chrono::seconds(5));
    EXPECT_EQ(c.addresses, (std::vector<ScsiAddress>{{0, 3}, {1, 2}, {4, 5}}));
    EXPECT_EQ(c.matches, (std::vector<DeviceMatch>{{"TOVARIN", ""}, {"tovarin", "TR52"}}));
    // A4 is 297 mm: 297 / 25.4 * 300 rounds to 3508. The unknown "folio" does not disturb it.
    EXPECT_EQ(c.paperLength, 3508);
    EXPECT_EQ(c.problems, (std::vector<std::string>{"/dev/sg9", "lamp-wait soon", "library", "frobnicate 1",
                                                    "scsi 0 16", "scsi 0", "scsi TOVARIN TR5200D processor 0 0 2 0",
                                                    "paper folio"}));
}

TEST(Config, VendorAndModelLinesChooseTheScannersAndPaperSetsTheFeedersBottomEdge)
{
    Config c;
    EXPECT_TRUE(wanted(c, "TOVARIN", "TR5200D")); // no lines: every scanner
    // The vendor matches regardless of case and the model by its beginning; both must fit.
    c.matches = {{"tovarin", "TVB4"}};
    EXPECT_TRUE(wanted(c, "TOVARIN", "TVB4Wide"));
    EXPECT_FALSE(wanted(c, "TOVARIN", "TR5200D"));
    EXPECT_FALSE(wanted(c, "PELVA", "TVB4Wide"));

    c.paperLength = 3300;
    ScannerCaps caps = feederCaps(4200);
    caps.paperLength = defaultPaperLength(c);
    // A flatbed is added so that the source can change; it is also the source selected at first.
    caps.flatbed = true;
    caps.flatbedWidth = 2550;
    caps.flatbedLength = 3510;
    Options o(caps, {});
    auto index = [&o](const char* name) {
        SANE_Int i = 1;
        while (std::strcmp(o.descriptor(i)->name, name) != 0)
            ++i;
        return i;
    };
    auto bottom = [&] {
        SANE_Word v = 0;
        EXPECT_EQ(o.control(index("br-y"), SANE_ACTION_GET_VALUE, &v, nullptr), SANE_STATUS_GOOD);
        return v / 65536.0;
    };
    auto source = [&](const char* name) {
        std::vector<char> text(name, name + std::strlen(name) + 1);
        EXPECT_EQ(o.control(index("source"), SANE_ACTION_SET_VALUE, text.data(), nullptr), SANE_STATUS_GOOD);
    };
    EXPECT_NEAR(bottom(), 297.2, 0.1); // the flatbed's whole length
    source("ADF");
    EXPECT_NEAR(bottom(), 279.4, 0.1); // letter, not the feeder's 355.6 mm
    source("Flatbed");
    EXPECT_NEAR(bottom(), 297.2, 0.1);
    // Set while the flatbed is selected, yet it must survive the change of source, unlike the
    // default edge, which follows the source.
    SANE_Word mine = 100 * 65536;
    ASSERT_EQ(o.control(index("br-y"), SANE_ACTION_SET_VALUE, &mine, nullptr), SANE_STATUS_GOOD);
    source("ADF");
    EXPECT_NEAR(bottom(), 100.0, 0.1); // a bottom edge the frontend chose stays
}

} // namespace
} // namespace tovarin::sane

// Device specs: every option reaches the device; malformed specs are refused with a reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "emulator/device_factory.h"
#include "emulator/virtual_scanner.h"
#include "test_host.h"

namespace tovarin::emulator {
namespace {

// Exercises createDevice with device specs: options that must show up in the device, specs that
// must fail with a telling message, image files dealt out over feeder sheets, and the help text.
// Most checks look at the built scanner through its accessors and expectedPage, or send it single
// commands, without running a scan. asScanner gives them that access; being a dynamic_cast to a
// reference, it throws std::bad_cast for an endpoint of another type.
VirtualScanner& asScanner(const std::unique_ptr<scsi::Endpoint>& device) {
    return dynamic_cast<VirtualScanner&>(*device);
}

TEST(FactoryTest, OptionsReachTheDevice) {
    std::string error;
    auto device = createDevice(
        "TR5200D:target=5,host=1,rev=2.04,inq.94=0x60,sheets=2,duplex=0,paper=2550x1500,lamp=warm:3,"
        "buttons=5,fault=read.0x6A:2:4/0x44/0",
        error);
    ASSERT_TRUE(device) << error;
    VirtualScanner& s = asScanner(device);
    EXPECT_EQ(device->address().target, 5);
    EXPECT_EQ(device->address().host, 1);
    // The four characters of rev=2.04 occupy inquiry bytes 32 to 35, so the first and last prove
    // the placement.
    EXPECT_EQ(s.inquiry()[32], '2');
    EXPECT_EQ(s.inquiry()[35], '4');
    EXPECT_EQ(s.inquiry()[94], 0x60);
    EXPECT_EQ(s.sheetsInFeeder(), 2U);
    EXPECT_EQ(s.lamp(), LampState::WarmingUp);
    EXPECT_EQ(s.buttonMask(), 5);
    std::vector<std::uint8_t> info(40);
    // The fault is set for the second read of type 0x6A, so the first succeeds and the next one
    // reports 4/0x44/0. Another such read placed before these would shift the count.
    EXPECT_TRUE(testing::readData(s, 0x6A, 0, info).good());
    EXPECT_EQ(testing::senseOf(testing::readData(s, 0x6A, 0, info)), (SenseTriple{4, 0x44, 0}));
    // duplex=0: blank rear sides; the paper is 5 inches long.
    PageGeometry g;
    g.source = Source::Feeder;
    g.pixels = 100;
    g.lines = 1;
    g.yStart = 1200 * 5 + 12;
    EXPECT_EQ(s.expectedPage(g, Side::Front).data[0], greyOf(s.backing(Side::Front), 3));
    // Back to two inches from the top and left, well on the paper, so that the rear's 255 comes
    // from the blank side.
    g.yStart = 1200 * 2;
    g.xStart = 1200 * 2;
    const Image rear = s.expectedPage(g, Side::Rear);
    EXPECT_TRUE(std::all_of(rear.data.begin(), rear.data.end(), [](std::uint8_t v) { return v == 255; }));
}

TEST(FactoryTest, ChartAbsentAndFeederOptions) {
    std::string error;
    auto chart = createDevice("PELVAq18:chart,feeder=0", error);
    ASSERT_TRUE(chart) << error;
    // The flatbed chart's left line starts at pixel 150 (300 dpi); a broken chart is dark from 0.
    EXPECT_GT(asScanner(chart).flatbedDocument()->sample(4 * 149, 100).r, 200);
    EXPECT_LT(asScanner(chart).flatbedDocument()->sample(4 * 150, 100).r, 70);
    auto broken = createDevice("PELVAq18:chart=broken", error);
    ASSERT_TRUE(broken) << error;
    EXPECT_LT(asScanner(broken).flatbedDocument()->sample(0, 100).r, 70);
    EXPECT_FALSE(createDevice("PELVAq18:chart=upside", error));
    std::vector<std::uint8_t> accessory(8);
    ASSERT_TRUE(testing::readData(asScanner(chart), 0x64, 0, accessory).good());
    // With feeder=0 the first byte of the 0x64 reply must be 0.
    EXPECT_EQ(accessory[0], 0);
    auto absent = createDevice("disk:absent", error);
    // An absent device is still created; its absence shows only when a command comes back as
    // NoDevice.
    ASSERT_TRUE(absent);
    EXPECT_EQ(testing::simple(asScanner(absent), 0x00).transport, scsi::Transport::NoDevice);
    // Covers the grammar only: an open-ended range and two faults in one spec. No command is sent,
    // so neither fault fires.
    auto hang = createDevice("TVB4Wide:fault=scan:1-:hang,fault=any:3:nodevice", error);
    ASSERT_TRUE(hang) << error;
}

TEST(FactoryTest, MalformedSpecsAreRefused) {
    struct Row {
        const char* spec;
        const char* reason;
    };
    // Each reason need only occur somewhere in the message, but it tells which check refused the
    // spec. Fault counts start at 1, so 0 is bad, a range may not run backwards, and 256 does not
    // fit an inquiry byte.
    const Row rows[] = {
        {"TR9999", "unknown device profile"},
        {"TR5200D:colour=1", "unknown device option"},
        {"TR5200D:rev=511", "bad value for rev"},
        {"TR5200D:inq.96=1", "bad value for inq.96"},
        {"TR5200D:inq.10=256", "bad value for inq.10"},
        {"TR5200D:sheets=x", "bad value for sheets"},
        {"TR5200D:paper=10", "bad value for paper"},
        {"TR5200D:lamp=dim", "bad value for lamp"},
        {"TR5200D:fault=read:0:3/0x3a/0", "bad count in fault"},
        {"TR5200D:fault=write:1:3/0x3a/0", "unknown command in fault"},
        {"TR5200D:fault=read:1:3/0x3a", "fault effect must be"},
        {"TR5200D:fault=read:3-2:hang", "bad range in fault"},
        {"TR5200D:image=/nonexistent/page.png", "cannot read"},
    };
    for (const Row& row : rows) {
        // A fresh string for each row keeps an earlier message from satisfying the search.
        std::string error;
        EXPECT_FALSE(createDevice(row.spec, error)) << row.spec;
        EXPECT_NE(error.find(row.reason), std::string::npos) << row.spec << ": " << error;
    }
}

TEST(FactoryTest, ImageBatchesFillTheFeederSideBySide) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("emulator-batch-" + std::to_string(::getpid()));
    fs::create_directories(dir / "folder");
    fs::create_directories(dir / "none");
    // One flat grey a side, 50 x 50 pixels at 100 dpi; a folder holds the same in other names.
    const std::uint8_t greys[] = {10, 20, 30};
    for (int i = 0; i < 3; ++i) {
        // Each grey goes to two places: for i = 1, the value 20 lands in b.pgm and in
        // folder/side1.pgm.
        for (const fs::path& path : {dir / (std::string(1, static_cast<char>('a' + i)) + ".pgm"),
                                     dir / "folder" / ("side" + std::to_string(i) + ".pgm")}) {
            std::ofstream pgm(path, std::ios::binary);
            pgm << "P5 50 50 255\n" << std::string(2500, static_cast<char>(greys[i]));
        }
    }
    // The text file must be passed over in the first folder, and leaves the second without a
    // single usable image.
    std::ofstream(dir / "folder" / "notes.txt") << "not a side";
    std::ofstream(dir / "none" / "notes.txt") << "not a side";
    const std::string a = (dir / "a.pgm").string(), b = (dir / "b.pgm").string(), c = (dir / "c.pgm").string();

    PageGeometry g;
    g.source = Source::Feeder;
    g.comp = ImageComp::Grey;
    g.pixels = 1;
    g.lines = 1;
    // Fifty pixels at 100 dpi span 600 units, so position 120 lies inside the image. As each side
    // is one flat grey, a single pixel identifies it.
    g.xStart = 120;
    g.yStart = 120;
    auto grey = [&](const VirtualScanner& s, Side side, unsigned sheet) { return s.expectedPage(g, side, sheet).data[0]; };
    // Three images fill two duplex sheets, 10 with 20 and 30 with a blank rear of 255. With
    // duplex=0 each image gets a sheet of its own. The second row puts dpi before images, so the
    // order of options must not matter.
    const struct {
        std::string spec;
        unsigned sheets;
        std::vector<std::uint8_t> sides; // front, rear of each sheet in turn
    } rows[] = {
        {"TR5200D:images=" + a + "," + b + "," + c + ",dpi=100", 2, {10, 20, 30, 255}},
        {"TR5200D:dpi=100,images=" + (dir / "folder").string(), 2, {10, 20, 30, 255}},
        {"TR5200D:images=" + a + "," + b + "," + c + ",duplex=0,dpi=100", 3, {10, 255, 20, 255, 30, 255}},
    };
    for (const auto& row : rows) {
        std::string error;
        auto device = createDevice(row.spec, error);
        ASSERT_TRUE(device) << row.spec << ": " << error;
        const VirtualScanner& s = asScanner(device);
        EXPECT_EQ(s.sheetsInFeeder(), row.sheets) << row.spec;
        // Side i belongs to sheet i / 2, and odd ones are rears: side 3 is the rear of sheet 1.
        for (unsigned i = 0; i < row.sides.size(); ++i)
            EXPECT_EQ(grey(s, i % 2 ? Side::Rear : Side::Front, i / 2), row.sides[i]) << row.spec << " side " << i;
    }
    for (const auto& [spec, reason] : std::vector<std::pair<std::string, std::string>>{
             {"TR5200D:images=", "bad value for images"},
             {"TR5200D:images=" + a + "," + (dir / "missing.png").string(), "cannot read"},
             {"TR5200D:images=" + (dir / "none").string(), "no PNG or PNM files"}}) {
        std::string error;
        EXPECT_FALSE(createDevice(spec, error)) << spec;
        EXPECT_NE(error.find(reason), std::string::npos) << spec << ": " << error;
    }
    fs::remove_all(dir);
}

TEST(FactoryTest, HelpNamesEveryProfile) {
    const std::string help = describeDeviceSpecs();
    for (const std::string& name : profileNames()) {
        // The spaces around the name demand a whole entry, so a name that merely begins a longer
        // one does not count. A bare profile name must also be a complete spec.
        EXPECT_NE(help.find("  " + name + " "), std::string::npos) << name;
        std::string error;
        EXPECT_TRUE(createDevice(name, error)) << error;
    }
}

} // namespace
} // namespace tovarin::emulator

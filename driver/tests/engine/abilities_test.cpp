// Model identification, both capability records, the flag words and the accessory check.
#include "driver_fixture.h"

#include "link/state.h"
#include "platform/ini_file.h"
#include "platform/locations.h"
#include "platform/registry.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace tovarin::engine::testing {
namespace {

using emulator::CommandKind;
using link::g;

// Checks what the driver works out about a scanner from its inquiry data: the model number, the
// firmware revision, the short and extended capability records and the flag words. Each test
// attaches an emulated scanner profile over a chosen transport, alters single inquiry bytes or
// adds faults where needed, and then calls GetScannerAbility or GetScannerAbilityEx. The results
// are read both from the returned record and from the shared state in g, so the checks must follow
// the call they belong to and come before the next one.
std::uint32_t bits(std::initializer_list<unsigned> set)
{
    std::uint32_t v = 0;
    for (unsigned b : set)
        v |= 1u << b;
    return v;
}

// Bits that the third flag word has in each profile listed in FlagWordsOfEachProfile; a case adds
// its own with OR. Bit 30 is already in here, so naming it again for the TR5200D changes nothing.
constexpr std::uint32_t kFlags3Base = 0x42403BF7;

class Abilities : public DriverTest {};

TEST_F(Abilities, ModelTableRowsAndAlias)
{
    struct Case {
        const char* product;
        const char* alias; // tvdrv.ini [SCSI] product=alias, or null
        std::int16_t model;
    };
    // The rows cover exact names, prefixes and aliases. TR5200D and TR5200 share six characters,
    // so the longer prefix has to win: TR5200DXYZ is 31, while TR5200K falls back to 28.
    const Case cases[] = {
        {"TR3970K", nullptr, 13},       // exact row, blank padded
        {"TR3970", nullptr, 13},
        {"TR3970X", nullptr, 0},        // exact rows do not match a longer name
        {"", nullptr, 0},               // all blanks
        {"TR5200D", nullptr, 31},       // prefix 7
        {"TR5200DXYZ", nullptr, 31},
        {"TR5200", nullptr, 28},        // prefix 6, not followed by D
        {"TR5200K", nullptr, 28},
        {"TR520", nullptr, 0},
        {"TVB4", nullptr, 8},
        {"TVB4Wide", nullptr, 9},
        {"PELVA q18 Pro", nullptr, 32},
        {"PageCrafter 7", nullptr, 3},
        {"PageCrafter 9K", nullptr, 14},
        {"Mystery 1", "TR1150", 7},     // the alias replaces the name
        {"TR1150", "Nothing", 0},       // the alias is looked up instead of the name
    };
    // One attach serves the whole table. Only the product name changes between passes, so each
    // GetScannerAbility call has to work out the model again.
    attach("TR5200D", Via::StillImage);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        const auto ini = platform::windowsDir() / "tvdrv.ini";
        // Deletes the file on each pass, so an alias written for one case cannot affect a later
        // one and the cases without an alias run with no ini file at all.
        std::filesystem::remove(ini);
        if (c.alias != nullptr) {
            ASSERT_TRUE(platform::iniWriteString(ini, "SCSI", c.product, c.alias));
        }
        scanner_->setProductId(c.product);
        AbilityRecord record{};
        ASSERT_EQ(GetScannerAbility(&record), 1);
        EXPECT_EQ(g.ScannerModel, c.model);
    }
}

TEST_F(Abilities, RevisionNumber)
{
    attach("TR5200D", Via::StillImage);
    // The number is the three digits without the point, so 1.50 gives 150 and 0.07 gives 7. A text
    // with no point in second place, such as 150 followed by a blank or 1-50, gives 0.
    for (const auto& [text, value] : std::initializer_list<std::pair<const char*, int>>{
             {"1.50", 150}, {"5.11", 511}, {"0.07", 7}, {"150 ", 0}, {"1-50", 0}}) {
        scanner_->setFirmwareRevision("1.00");
        // The revision text occupies inquiry bytes 32 to 35, one character each.
        scanner_->setInquiryByte(32, static_cast<std::uint8_t>(text[0]));
        scanner_->setInquiryByte(33, static_cast<std::uint8_t>(text[1]));
        scanner_->setInquiryByte(34, static_cast<std::uint8_t>(text[2]));
        scanner_->setInquiryByte(35, static_cast<std::uint8_t>(text[3]));
        AbilityRecord record{};
        ASSERT_EQ(GetScannerAbility(&record), 1);
        EXPECT_EQ(g.FirmwareRevision, value) << text;
        // The record carries the four characters as sent, even where the number came out as 0.
        EXPECT_EQ(std::memcmp(record.FirmwareRevision, text, 4), 0);
    }
}

TEST_F(Abilities, ShortRecordOfAnExtendedScanner)
{
    attach("TR5200D", Via::Aspi);
    AbilityRecord r;
    // Fills the record with a recognisable value, so a byte the call does not write can be told
    // from one it sets to zero. The check of byte 30 below depends on this.
    std::memset(&r, 0x77, sizeof r);
    ASSERT_EQ(GetScannerAbility(&r), 1);
    // The field is padded with a blank and compared by length, so no terminating zero is expected
    // within its eight characters.
    EXPECT_EQ(std::string(r.ShortModelName, 8), "TR5200D ");
    EXPECT_EQ(std::string(r.FirmwareRevision, 4), "1.32");
    // The unary plus makes an int copy of the field, which gtest then prints as a number even
    // where the field is a single byte.
    EXPECT_EQ(+r.BaseResolution, 600);
    EXPECT_EQ(+r.XResolution, 600);
    EXPECT_EQ(+r.YResolution, 600);
    EXPECT_EQ(+r.Marker, 0xAD);
    EXPECT_EQ(+r.ExtendedAvailable, 1);
    EXPECT_EQ(+r.ImageTypes, 0xE0);
    EXPECT_EQ(+r.Features, 0x24);
    EXPECT_EQ(+r.FlatbedWidth, 0);
    EXPECT_EQ(+r.FeederWidth, 2550);
    EXPECT_EQ(+r.FeederLength, 4200);
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&r)[30], 0x77); // never written
    EXPECT_EQ(+r.HalftoneCount, 4);
    EXPECT_EQ(+r.HostGammaA, 0);
    EXPECT_EQ(+r.HostGammaB, 0);
    EXPECT_EQ(g.gBaseResolution, 600);
    EXPECT_EQ(g.gHalftoneCount, 4);
    EXPECT_EQ(g.gADFConnect, 1);
    EXPECT_EQ(g.gWindowData[8 + 40], 0xFF);
    EXPECT_EQ(g.gWindowData[8 + 41], 20);
}

TEST_F(Abilities, ShortRecordOfALegacyScanner)
{
    attach("TR3970", Via::Aspi);
    // Keeps the inquiry data of the TR3970 profile and changes only the name, which selects model
    // 14 and the shortened name PC 450K.
    scanner_->setProductId("PageCrafter 450K");
    AbilityRecord r{};
    ASSERT_EQ(GetScannerAbility(&r), 1);
    EXPECT_EQ(g.ScannerModel, 14);
    EXPECT_EQ(std::string(r.ShortModelName, 8), "PC 450K ");
    EXPECT_EQ(+r.BaseResolution, 300); // byte 37 x 100
    EXPECT_EQ(+r.XResolution, 600);    // byte 38 x 100
    EXPECT_EQ(+r.ImageTypes, 0xE0);    // models 14 and 18
    EXPECT_EQ(+r.Features, 0xA0);      // 0x80 (byte 36 bit 3 clear) with the model's feeder bit
    EXPECT_EQ(+r.FlatbedWidth, 2550);
    EXPECT_EQ(+r.FlatbedLength, 3510);
    EXPECT_EQ(+r.FeederLength, 4200);
    EXPECT_EQ(+r.HalftoneCount, 6);
    EXPECT_EQ(+r.HostGammaA, 1); // model 14 has no scanner gamma
    EXPECT_EQ(g.gInquiryData[91], 1);
    EXPECT_EQ(g.gWindowData[8 + 41], 9);
}

TEST_F(Abilities, ExtendedRecordOfBothKinds)
{
    attach("TR5200D", Via::StillImage);
    AbilityRecordEx x;
    std::memset(&x, 0x55, sizeof x);
    ASSERT_EQ(GetScannerAbilityEx(&x), 1);
    // Gives access to the record by byte offset. It stays valid for the second half of the test,
    // which reuses x for the other scanner.
    const auto* b = reinterpret_cast<const std::uint8_t*>(&x);
    EXPECT_STREQ(reinterpret_cast<const char*>(b), "TOVARIN "); // vendor field as sent
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 12), "TR5200D");
    EXPECT_EQ(std::memcmp(b + 32, "1.32", 4), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 40), "SCSI");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 52), "2");
    EXPECT_EQ(std::vector<std::uint8_t>(b + 60, b + 68), (std::vector<std::uint8_t>{0, 1, 2, 3, 0, 0, 0, 0}));
    // Only agreement with the shared words is tested here; their exact values are covered by
    // FlagWordsOfEachProfile.
    EXPECT_EQ(+x.AbilityFlags1, g.gAbilityFlags1);
    EXPECT_EQ(+x.AbilityFlags3, g.gAbilityFlags3);
    EXPECT_EQ(+x.AbilityFlags2, g.gAbilityFlags2);
    EXPECT_EQ(+x.AbilityFlags4, g.gAbilityFlags4);
    EXPECT_EQ(+x.BaseResolution, 600);
    EXPECT_EQ(+x.Resolution1X, 300);
    EXPECT_EQ(+x.Resolution1Y, 300);
    EXPECT_EQ(+x.Resolution2X, 600);
    EXPECT_EQ(+x.Resolution2Y, 600);
    EXPECT_EQ(+x.ImageTypes, 0xE0);
    EXPECT_EQ(+x.Features, 0x24);
    EXPECT_EQ(std::vector<std::uint8_t>(b + 104, b + 114),
              (std::vector<std::uint8_t>{0xC0, 0, 4, 0, 8, 1, 1, 8, 8, 0}));
    // Has force because of the 0x55 fill above: the zeros can only have been written by the call.
    EXPECT_TRUE(std::all_of(b + 122, b + 142, [](std::uint8_t v) { return v == 0; })); // cleared tail

    attach("TR3970", Via::Aspi);
    ASSERT_EQ(GetScannerAbilityEx(&x), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 12), "TR3970");
    EXPECT_EQ(+x.BaseResolution, 300);
    EXPECT_EQ(std::vector<std::uint8_t>(b + 60, b + 68), (std::vector<std::uint8_t>{3, 4, 5, 6, 0, 0, 0, 0}));
    // bit depths 0x80 + 0x40 (image types have bit 5), count 5, extra flag 1, granularity of model 13
    // at revision 1.20.
    EXPECT_EQ(std::vector<std::uint8_t>(b + 104, b + 114),
              (std::vector<std::uint8_t>{0xC0, 0, 5, 1, 8, 1, 4, 8, 8, 0}));
    EXPECT_EQ(g.gHalftoneCount, 5);
}

TEST_F(Abilities, FlagWordsOfEachProfile)
{
    // The expected words follow in the order f1, f2, f3, f4 and driver, each compared as a whole,
    // so an extra bit fails a case just as a missing one does.
    struct Case {
        const char* profile;
        Via via;
        std::uint32_t f1, f2, f3, f4, driver;
    };
    // A bit list stands for its sum, so bits({0, 2}) is 5. Driver bit 22, set here for the TR5200D
    // alone, is the one that makes the PRNU analysis check the lamp first. TR3970 is listed twice
    // because its words depend on the transport: bit 26 of the first word appears over ASPI, bits
    // 18, 19 and 22 over still image.
    const Case cases[] = {
        {"TR5200D", Via::StillImage, bits({0, 1, 2, 4, 14, 16, 20, 21, 23, 25, 28, 29}), bits({18}),
         kFlags3Base | bits({3, 20, 21, 24, 27, 28, 29, 30, 31}), bits({0, 2}), bits({0, 7, 8, 11, 17, 22, 23})},
        {"TVB4Wide", Via::Aspi, bits({1, 16, 18, 19, 21, 22, 28}), 0, kFlags3Base | bits({20, 21}), bits({0}),
         bits({8})},
        {"PELVAq18", Via::Aspi, bits({0, 1, 2, 14, 16, 21, 28, 29}), bits({17}),
         kFlags3Base | bits({3, 20, 21, 24, 31}), bits({0, 2, 7, 14}), bits({0, 8, 10, 15, 16, 25})},
        // Legacy bytes: the built-in branch over ASPI...
        {"TR3970", Via::Aspi, bits({0, 2, 16, 21, 26}), 0, kFlags3Base | bits({24}), 0, bits({0, 3, 8})},
        // A legacy model without scanner gamma: the three host-gamma bits, as in the extended branch.
        {"TR3640", Via::Aspi, bits({0, 2, 16, 18, 19, 21, 22, 26}), 0, kFlags3Base | bits({24}), 0, bits({8})},
        // ...but the still-image transport always takes the extended branch.
        {"TR3970", Via::StillImage, bits({0, 2, 16, 18, 19, 21, 22}), 0, kFlags3Base | bits({24}), bits({0}),
         bits({0, 8})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + viaName(c.via));
        // The flag words live in the shared state, so each profile is attached after a restart and
        // not on top of the one before.
        restart();
        attach(c.profile, c.via);
        AbilityRecord r{};
        ASSERT_EQ(GetScannerAbility(&r), 1);
        EXPECT_EQ(g.gAbilityFlags1, c.f1);
        EXPECT_EQ(g.gAbilityFlags2, c.f2);
        EXPECT_EQ(g.gAbilityFlags3, c.f3);
        EXPECT_EQ(g.gAbilityFlags4, c.f4);
        EXPECT_EQ(g.gDriverFlags, c.driver);
    }
}

TEST_F(Abilities, FeederLengthWithoutEndAndSoftwareCalibrationValue)
{
    platform::Registry registry;
    ASSERT_EQ(registry.createKey("Software\\Brimvale\\TWAIN"), platform::RegStatus::Ok);
    attach("TR5200D", Via::Aspi);
    // Bytes 87 and 88 together form the feeder length. Both at 0xFF give 65535 in place of the
    // profile's 4200, and bit 10 of the first flag word goes on, which the plain TR5200D does not
    // have.
    scanner_->setInquiryByte(87, 0xFF);
    scanner_->setInquiryByte(88, 0xFF);
    AbilityRecord r{};
    ASSERT_EQ(GetScannerAbility(&r), 1);
    EXPECT_EQ(+r.FeederLength, 65535);
    EXPECT_TRUE(g.gAbilityFlags1 & (1u << 10));
    platform::RegValue value;
    ASSERT_EQ(registry.queryValue("Software\\Brimvale\\TWAIN", "SUPPORTSWCALI", value), platform::RegStatus::Ok);
    EXPECT_EQ(value.type, platform::RegType::Dword);
    EXPECT_EQ(value.dword, 1u);

    scanner_->setInquiryByte(50, 0xCA); // without the host shading bit
    // The registry value is 1 from the first call, so reading 0 afterwards shows that the second
    // call wrote it again and did not just leave it alone.
    ASSERT_EQ(GetScannerAbility(&r), 1);
    ASSERT_EQ(registry.queryValue("Software\\Brimvale\\TWAIN", "SUPPORTSWCALI", value), platform::RegStatus::Ok);
    EXPECT_EQ(value.dword, 0u);
}

TEST_F(Abilities, AccessoryCheckWithoutFeeder)
{
    for (Via via : {Via::StillImage, Via::Aspi}) {
        SCOPED_TRACE(viaName(via));
        attach("TR5200D", via);
        // Has to come after attach and before the ability call, which is where the feeder is
        // looked for. With it attached the same profile reports Features 0x24.
        scanner_->setFeederAttached(false);
        AbilityRecord r{};
        ASSERT_EQ(GetScannerAbility(&r), 1);
        EXPECT_EQ(+r.Features, 0x00); // feeder and duplex bits cleared
        EXPECT_EQ(g.gADFConnect, 0);
        // Counted before the extended call below, so the figure leaves out whatever that call
        // reads.
        EXPECT_EQ(scanner_->logOf(CommandKind::Read, 0x64).size(), 1u);
        AbilityRecordEx x{};
        ASSERT_EQ(GetScannerAbilityEx(&x), 1);
        EXPECT_EQ(+x.Features, 0x00);
    }
}

TEST_F(Abilities, FailuresLeaveTheReason)
{
    attach("TR5200D", Via::StillImage);
    emulator::Fault fault;
    // Aims at the read of data type 0x64, the one AccessoryCheckWithoutFeeder counts, so the call
    // fails at the accessory check with sense 4/44/00, expected back as status code 109.
    fault.kind = CommandKind::Read;
    fault.dataType = 0x64;
    fault.sense = {4, 0x44, 0};
    scanner_->addFault(fault);
    AbilityRecord r;
    std::memset(&r, 0x77, sizeof r);
    EXPECT_EQ(GetScannerAbility(&r), 0);
    EXPECT_EQ(+r.ExtendedAvailable, 0x77); // not written on failure
    std::uint32_t code = 0;
    ASSERT_EQ(GetScannerStatusEx(0, 0, 0, &code), 1);
    EXPECT_EQ(code, 109u);

    // A device that is not ready: the still-image call stops; the extended record stays all zero.
    scanner_->clearFaults();
    // Resets the whole fault, including the data type 0x64 left from the first half, before it is
    // used for a different command.
    fault = {};
    fault.kind = CommandKind::TestUnitReady;
    fault.sense = {2, 0x04, 0x01};
    scanner_->addFault(fault);
    AbilityRecordEx x;
    std::memset(&x, 0x55, sizeof x);
    EXPECT_EQ(GetScannerAbilityEx(&x), 0);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&x);
    // The extended record is cleared even though the call fails, so none of the 0x55 fill remains.
    // The short record above differs: its ExtendedAvailable keeps the old value.
    EXPECT_TRUE(std::all_of(b, b + sizeof x, [](std::uint8_t v) { return v == 0; }));
    ASSERT_EQ(GetScannerStatusEx(0, 0, 0, &code), 1);
    EXPECT_EQ(code, 101u);
}

} // namespace
} // namespace tovarin::engine::testing

// What the scanner can do: the two capability records and the flag words every later call tests.
#include "scanlink32.h"
#include "abilities.h"

#include "engine_state.h"
#include "models.h"

#include "link/commands.h"
#include "link/lock.h"
#include "link/model.h"
#include "link/state.h"
#include "link/trace.h"
#include "link/transport.h"
#include "platform/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace tovarin::engine {

using link::g;

namespace {

// Turns the scanner's INQUIRY reply into a short and a long capability record, and into the flag
// words kept in the shared link state. Both exports reject a null record, take the lock, refresh
// and identify the scanner, and fill the record by byte offset. Scanners without the extended
// INQUIRY bytes get their values from the per-model tables instead. DeriveCapabilityFlags has to
// run before AccessoryCheck, which tests a driver flag that it sets, and the feature bits are
// stored only after that check has had its chance to clear some.
constexpr std::uint32_t bit(unsigned n) { return 1u << n; }

std::uint8_t inq(std::size_t at) { return g.gInquiryData[at]; }
// INQUIRY words are big-endian, while put16 writes the records little-endian: 02 58 is read as 600
// and stored as 58 02.
std::uint16_t inq16(std::size_t at)
{
    return static_cast<std::uint16_t>((g.gInquiryData[at] << 8) | g.gInquiryData[at + 1]);
}
bool inqBit(std::size_t at, unsigned n) { return (g.gInquiryData[at] >> n) & 1u; }

void put16(std::uint8_t* record, std::size_t at, std::uint16_t v)
{
    record[at] = static_cast<std::uint8_t>(v);
    record[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* record, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        record[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool isOneOf(int v, std::initializer_list<int> set) { return std::find(set.begin(), set.end(), v) != set.end(); }

// Positions in gWindowData, 40 and 41 bytes past the window header. getScannerAbility writes the
// code 0xFF to the first and the length, 20 or 9, to the second.
constexpr std::size_t kVendorBlockCode = link::kWindowHeaderLength + 40;
constexpr std::size_t kVendorBlockLength = link::kWindowHeaderLength + 41;

const char* const kTwainKey = "Software\\Brimvale\\TWAIN";

// TEST UNIT READY and INQUIRY. Still-image: a failure records the sense and ends the call (false).
// ASPI: the INQUIRY result is reported in `inquiryOk` and the call goes on.
bool refreshInquiry(bool& inquiryOk)
{
    if (g.gTransport == link::TransportKind::ScsiScan) {
        // The order matters: a failed TEST UNIT READY short-circuits, so no INQUIRY is sent and
        // the sense saved is that of the command that failed.
        if (link::TestUnitReady() == 0 || link::Inquiry() == 0) {
            link::SaveSenseTriple();
            inquiryOk = false;
            return false;
        }
        inquiryOk = true;
        return true;
    }
    (void)link::TestUnitReady();
    inquiryOk = link::Inquiry() == 1;
    return true;
}

void identify()
{
    const auto* inquiry = reinterpret_cast<const char*>(g.gInquiryData.data());
    g.ScannerModel = link::IdentifyModel(std::string_view(inquiry + 16, 16));
    g.FirmwareRevision = link::ParseFirmwareRevision(g.gInquiryData.data() + 32);
}

// Legacy gamma test: scanners with their own tone curve take downloaded tables; the others get
// the same three host-gamma bits as an extended scanner without scanner gamma.
void legacyGammaFlags(int model)
{
    // This only sets bits, so it changes nothing when both an ability routine and
    // DeriveCapabilityFlags call it for the same model.
    if (LegacyScannerGamma(model))
        g.gDriverFlags |= bit(0);
    else
        g.gAbilityFlags1 |= bit(18) | bit(19) | bit(22);
}

void resolutionPair(std::size_t xAt, std::size_t yAt, std::uint16_t& x, std::uint16_t& y)
{
    if (inqBit(39, 5)) {
        x = inq16(xAt);
        y = inq16(yAt);
    } else {
        // Without 16-bit values, byte 38 holds hundreds and serves both axes: 6 gives 600 by 600.
        x = static_cast<std::uint16_t>(inq(38) * 100);
        y = x;
    }
}

} // namespace

// The mask 5 is bits 0 and 2, and both must be set: 0x05 passes, 0x01 does not.
bool ExtendedInquiryBoth() { return (inq(39) & 5) == 5; }

// Callers clear gAbilityFlags1 and gDriverFlags first and may already have added bits, such as bit
// 10 for the feeder length. These words must therefore be added to here, not assigned.
void DeriveCapabilityFlags(int m, int r)
{
    std::uint32_t& f1 = g.gAbilityFlags1;
    std::uint32_t& f2 = g.gAbilityFlags2;
    std::uint32_t& f3 = g.gAbilityFlags3;
    std::uint32_t& f4 = g.gAbilityFlags4;
    std::uint32_t& d = g.gDriverFlags;

    // Bits 3, 20, 21, 24, 27 to 29 and 31 start clear and are added by the tests below; bit 30 is
    // already set.
    f3 = 0x42403BF7u;
    f4 = 0;
    // Model 7 below revision 150 never gets bit 0, from 150 to 299 it depends on INQUIRY byte 39,
    // and from 300 it always does. The model 9 test comes last so that it overrides the others.
    if (!inqBit(39, 7) && (m != 7 || r >= 150))
        f1 |= bit(0);
    if (m == 7 && r >= 300)
        f1 |= bit(0);
    if (m == 9)
        f1 &= ~bit(0);

    // The ScsiScan transport takes the extended path even when byte 39 lacks the bits, although
    // getScannerAbility picks its record fields by those bits alone.
    const bool extended = ExtendedInquiryBoth() || g.gTransport == link::TransportKind::ScsiScan;
    if (extended) {
        if (inq(62) & 0x70)
            f3 |= bit(3);
        if (inqBit(51, 7))
            f1 |= bit(1);
        if (inqBit(51, 3))
            f1 |= bit(3);
        if (inqBit(50, 7))
            f1 |= bit(28);
        // The same either-or as legacyGammaFlags, decided by an INQUIRY bit instead of the model.
        if (inqBit(50, 3))
            d |= bit(0);
        else
            f1 |= bit(18) | bit(19) | bit(22);
        if (inqBit(50, 4))
            d |= bit(7);

        // Needs bit 7 of the driver flags, decided just above. A 0 is written as well as a 1, so a
        // value stored for another scanner does not linger. The key is not created when absent,
        // and a failed write does not affect the flags.
        platform::Registry registry;
        if (registry.keyExists(kTwainKey)) {
            platform::RegValue value;
            value.type = platform::RegType::Dword;
            value.dword = (d & bit(7)) ? 1 : 0;
            (void)registry.setValue(kTwainKey, "SUPPORTSWCALI", value);
        }

        if (inqBit(50, 6)) {
            f1 |= bit(23);
            f3 |= bit(27) | bit(28) | bit(29) | bit(30);
        }
        if (inqBit(50, 2))
            f1 |= bit(24);
        if (inqBit(50, 1))
            f1 |= bit(25);
        if (inqBit(50, 0))
            f1 |= bit(26);
        if (inqBit(50, 7)) {
            f1 |= bit(28);
            f3 |= bit(20) | bit(21);
        }
        if (inqBit(50, 5) && inq(53) != 0)
            d |= bit(25);

        if (inqBit(51, 4))
            f1 |= bit(29) | bit(16);
        if (inqBit(51, 5))
            f1 |= bit(8);
        if (inqBit(51, 6))
            f1 |= bit(9);
        // Set without a test, so this bit records that the extended path was taken.
        f4 |= bit(0);
        if (inqBit(51, 0))
            d |= bit(10);

        if (inqBit(52, 7))
            f1 |= bit(4);
        if (inqBit(52, 6))
            f1 |= bit(6);
        if (inqBit(52, 5))
            f1 |= bit(7);
        if (inqBit(52, 4))
            f1 |= bit(12);
        if (inqBit(52, 3))
            f1 |= bit(13);
        if (inqBit(52, 2))
            f1 |= bit(5);
        if (inqBit(52, 1)) {
            f3 |= bit(31);
            f1 |= bit(14);
        }
        if (inqBit(52, 0))
            f4 |= bit(2);

        if (inqBit(93, 0))
            d |= bit(15);
        if (inqBit(93, 2))
            d |= bit(22);
        // AccessoryCheck reads the accessory status only when this bit is set. The legacy path
        // does not set it, so there the check succeeds without a command.
        if (inqBit(93, 7))
            d |= bit(11);

        if (inqBit(94, 7))
            d |= bit(16);
        if (inqBit(94, 6))
            d |= bit(17);
        if (inqBit(94, 4))
            d |= bit(23);
        if (inqBit(94, 3))
            f1 |= bit(30);
        if (inqBit(94, 2))
            f4 |= bit(7);
        if (inqBit(94, 1))
            f4 |= bit(8);

        // Byte 95 bits 6 and 5 count only for these three models. Bit 17 of the driver flags can
        // also come from byte 94 above.
        if (isOneOf(m, {29, 30, 32})) {
            if (inqBit(95, 6))
                f4 |= bit(14);
            if (inqBit(95, 5))
                d |= bit(17);
            f2 |= bit(17);
        }
        if (inqBit(95, 2)) {
            f2 |= bit(18);
            link::DebugLog("Can Do Read BcakGround Data");
        }
    } else {
        // Overwrites the byte in the shared INQUIRY copy, so later readers see 1 whatever the
        // scanner sent.
        g.gInquiryData[91] = 1;
        if (m == 7 && r >= 300)
            f1 |= bit(1);
        if (m == 11)
            f1 |= bit(24);
        legacyGammaFlags(m);
        // The revision limits differ: model 7 qualifies up to 299, model 15 up to 100.
        if (isOneOf(m, {1, 2, 5}) || (m == 7 && r < 300) || (m == 15 && r <= 100))
            d |= bit(1);
        if (inqBit(39, 4))
            d |= bit(3);
        f1 |= bit(26);
    }

    if (inqBit(39, 6))
        f1 |= bit(20);
    // Follows the final value of bit 0, so it must stay after the model tests that set and clear
    // it.
    if (f1 & bit(0)) {
        f1 |= bit(2);
        f3 |= bit(24);
    }
    // Both paths end with these two bits set, so they do not tell scanners apart.
    f1 |= bit(16) | bit(21);
    if (m == 8)
        d |= bit(4);
    if (m != 19)
        d |= bit(8);
}

int AccessoryCheck(std::uint16_t& featureBits)
{
    // A feeder is assumed until a successful read says otherwise. At 0, GetADFStatus normally
    // answers "no document" without a command, so the value also stays 1 when the read is not
    // offered or fails.
    g.gADFConnect = 1;
    if ((g.gDriverFlags & bit(11)) == 0)
        return 1;
    std::uint8_t status[8] = {};
    if (link::ReadData(0x64, 0, status, sizeof status, link::kTimeoutData) == 0) {
        if (g.gTransport == link::TransportKind::ScsiScan)
            link::SaveSenseTriple();
        return 0;
    }
    // A zero status counts only if bit 5 claimed a feeder. The mask then drops bits 5 and 2: 0x27
    // becomes 0x03.
    if ((featureBits & 0x20u) && status[0] == 0) {
        g.gADFConnect = 0;
        featureBits &= static_cast<std::uint16_t>(~0x24u);
    }
    return 1;
}

namespace {

int getScannerAbility(std::uint8_t* record)
{
    link::SysControl lock("GetScannerAbility");
    if (!lock.held())
        return 0;
    // Cleared before the scanner is asked, so a refresh that fails leaves no flags from an earlier
    // call in these two words.
    g.gAbilityFlags1 = 0;
    g.gDriverFlags = 0;
    link::PrepareCommandTemplates();
    g.gWindowData[kVendorBlockCode] = 0xFF;

    bool inquiryOk = false;
    if (!refreshInquiry(inquiryOk)) {
        link::DebugLog("Returned from GetScannerAbility", 0, 1);
        return 0;
    }
    // Over ASPI a failed INQUIRY still gets here: the record is filled from what gInquiryData
    // holds and the accessory check runs, but the return value stays 0.
    int result = inquiryOk ? 1 : 0;

    identify();
    const int model = g.ScannerModel;
    const int revision = g.FirmwareRevision;
    const std::string product(reinterpret_cast<const char*>(g.gInquiryData.data() + 16), 16);
    // The name is 11 characters of the 16-byte product field, so the 5 copied after it end exactly
    // at the field's end. "PageCrafter 1200" becomes "PC 1200 ".
    if (product.rfind("PageCrafter", 0) == 0) {
        record[0] = 'P';
        record[1] = 'C';
        std::memcpy(record + 2, g.gInquiryData.data() + 16 + 11, 5);
        record[7] = ' ';
    } else {
        std::memcpy(record, g.gInquiryData.data() + 16, 8);
    }
    std::memcpy(record + 8, g.gInquiryData.data() + 32, 4);

    std::uint16_t x = 0;
    std::uint16_t y = 0;
    resolutionPair(44, 46, x, y);
    const std::uint8_t imageType = ImageTypeBits(model, inq(36));
    record[20] = imageType;

    const bool extended = ExtendedInquiryBoth();
    g.gWindowData[kVendorBlockLength] = extended ? 20 : 9;
    std::uint16_t base = 0;
    std::uint16_t features = 0;
    std::uint8_t halftones = 0;
    Area area;
    std::uint8_t hostGamma = 1;
    if (extended) {
        base = inq16(89);
        features = inq(62);
        area = {inq16(81), inq16(83), inq16(85), inq16(87)};
        halftones = inq(63);
        hostGamma = inqBit(50, 3) ? 0 : 1;
        // 0xFFFF sets the flag and is still copied to the record unchanged.
        if (area.feederLength == 0xFFFF)
            g.gAbilityFlags1 |= bit(10);
    } else {
        base = static_cast<std::uint16_t>(inq(37) * 100);
        const LegacyResolutions res = LegacyResolutionTable(model, revision);
        // The table replaces all three resolutions together or none; otherwise byte 37 in hundreds
        // gives the base, so 3 means 300.
        if (res.overrides) {
            base = res.base;
            x = res.x;
            y = res.y;
        }
        features = LegacyFeatureBits(model, inq(36));
        area = LegacyAreas(model);
        halftones = LegacyHalftoneRule(model).shortCount;
        hostGamma = LegacyScannerGamma(model) ? 0 : 1;
        legacyGammaFlags(model);
    }
    put16(record, 12, base);
    put16(record, 14, x);
    put16(record, 16, y);
    put16(record, 22, area.flatbedWidth);
    put16(record, 24, area.flatbedLength);
    put16(record, 26, area.feederWidth);
    put16(record, 28, area.feederLength);
    record[31] = halftones;
    record[32] = hostGamma;
    record[33] = hostGamma;
    g.gBaseResolution = base;
    g.gHalftoneCount = halftones;
    record[18] = 0xAD;

    DeriveCapabilityFlags(model, revision);
    // Added before AccessoryCheck so that a missing feeder can clear it again.
    if (inqBit(94, 5) || model == 25)
        features |= 0x04;
    // Success does not raise the result, so a failed INQUIRY still returns 0.
    if (AccessoryCheck(features) == 1)
        record[19] = 1;
    else
        result = 0;
    record[21] = static_cast<std::uint8_t>(features);

    link::DebugLog("Returned from GetScannerAbility", result, 1);
    return result;
}

int getScannerAbilityEx(std::uint8_t* record)
{
    link::SysControl lock("GetScannerAbilityEx");
    if (!lock.held())
        return 0;
    g.gAbilityFlags1 = 0;
    g.gDriverFlags = 0;
    // Clears the whole record, so a failed refresh leaves zeros and the text fields end in a zero
    // byte.
    std::memset(record, 0, 142);

    bool inquiryOk = false;
    // Unlike the short record, a failed INQUIRY ends the call on either transport.
    if (!refreshInquiry(inquiryOk) || !inquiryOk) {
        link::DebugLog("Returned from GetScannerAbilityEx", 0, 1);
        return 0;
    }

    identify();
    const int model = g.ScannerModel;
    const int revision = g.FirmwareRevision;
    const std::uint8_t* inquiry = g.gInquiryData.data();

    std::memcpy(record, inquiry + 8, 8);
    record[8] = 0;
    std::memcpy(record + 12, inquiry + 16, 16);
    record[28] = 0;
    // Trims trailing blanks and zeros from the product name. Blanks inside it stay, and the first
    // two characters are kept whatever they are.
    for (int i = 15; i >= 2; --i) {
        std::uint8_t& c = record[12 + i];
        if (c != ' ' && c != 0)
            break;
        c = 0;
    }
    std::memcpy(record + 32, inquiry + 32, 4);
    std::memcpy(record + 40, "SCSI", 5);
    // Over ASPI the stored index has to be translated to a target id; otherwise it is used as it
    // stands.
    const int targetId =
        g.gTransport == link::TransportKind::Aspi ? link::TargetIdOfIndex(g.gTargetIndex) : g.gTargetIndex;
    std::snprintf(reinterpret_cast<char*>(record + 52), 8, "%d", targetId);

    // Either bit is enough here, while the short record asks for both. A byte 39 of 0x01 takes the
    // extended fields in this record only.
    const bool extended = (inq(39) & 5) != 0;
    const std::uint8_t imageType = ImageTypeBits(model, inq(36));
    std::uint16_t base = static_cast<std::uint16_t>(inq(37) * 100);
    std::uint16_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    // Two pairs are reported here; the short record has just the second. Without 16-bit values
    // both pairs come from byte 38 and are equal.
    resolutionPair(40, 42, x1, y1);
    resolutionPair(44, 46, x2, y2);
    std::uint16_t features = 0;
    Area area;
    if (extended) {
        base = inq16(89);
        features = inq(62);
        area = {inq16(81), inq16(83), inq16(85), inq16(87)};
        if (area.feederLength == 0xFFFF)
            g.gAbilityFlags1 |= bit(10);
        record[104] = inq(60);
        record[105] = inq(61);
        if (std::memcmp(inquiry + 8, "TOVARIN", 7) == 0 && isOneOf(model, {3, 6, 11}))
            record[105] &= static_cast<std::uint8_t>(~0x40u);
        // The limit of 8 keeps the copy within record bytes 60 to 67; the flag words start at 68.
        const std::uint8_t count = std::min<std::uint8_t>(inq(63), 8);
        record[106] = count;
        record[107] = inq(64);
        std::memcpy(record + 60, inquiry + 65, count);
        record[108] = inq(57);
        record[109] = inq(55);
        record[110] = inq(54);
        record[111] = inq(58);
        record[112] = inq(59);
        record[113] = inq(56);
    } else {
        const LegacyResolutions res = LegacyResolutionTable(model, revision);
        if (res.overrides) {
            base = res.base;
            x1 = x2 = res.x;
            y1 = y2 = res.y;
        }
        features = LegacyFeatureBits(model, inq(36));
        area = LegacyAreas(model);
        // Bit 7 is always set and bit 6 follows image type bit 5, giving 0xC0 or 0x80.
        record[104] = static_cast<std::uint8_t>(0x80u | ((imageType & 0x20u) ? 0x40u : 0u));
        record[105] = inq(61);
        const LegacyHalftone h = LegacyHalftoneRule(model);
        record[106] = h.count;
        record[107] = h.extraFlag;
        std::memcpy(record + 60, h.patterns.data(), h.patterns.size());
        const Granularity gr = LegacyGranularity(model, revision);
        record[108] = gr.biLevel;
        record[109] = gr.grey;
        record[110] = gr.colour;
        record[111] = gr.biLevelFirst;
        record[112] = gr.biLevelSecond;
        legacyGammaFlags(model);
    }
    put16(record, 80, area.flatbedWidth);
    put16(record, 82, area.flatbedLength);
    put16(record, 84, area.feederWidth);
    put16(record, 86, area.feederLength);
    put16(record, 88, base);
    put16(record, 90, x1);
    put16(record, 92, y1);
    put16(record, 94, x2);
    put16(record, 96, y2);
    put16(record, 98, imageType);
    g.gBaseResolution = base;

    DeriveCapabilityFlags(model, revision);
    if (inqBit(94, 5) || model == 25)
        features |= 0x04;
    int result = AccessoryCheck(features);
    put16(record, 100, features);

    // Stored only now, because DeriveCapabilityFlags has just completed the words. They are not in
    // numerical order: 1 and 3 are adjacent, 2 and 4 come much later.
    put32(record, 68, g.gAbilityFlags1);
    put32(record, 72, g.gAbilityFlags3);
    put32(record, 114, g.gAbilityFlags2);
    put32(record, 118, g.gAbilityFlags4);
    g.gHalftoneCount = record[106];

    link::DebugLog("Returned from GetScannerAbilityEx", result, 1);
    return result;
}

} // namespace

} // namespace tovarin::engine

int GetScannerAbility(AbilityRecord* record)
{
    if (record == nullptr)
        return 0;
    // Fields are written by byte offset up to byte 33, so the layout of AbilityRecord must match
    // those positions.
    return tovarin::engine::getScannerAbility(reinterpret_cast<std::uint8_t*>(record));
}

int GetScannerAbilityEx(AbilityRecordEx* record)
{
    if (record == nullptr)
        return 0;
    // The record must span at least 142 bytes, the length cleared at the start.
    return tovarin::engine::getScannerAbilityEx(reinterpret_cast<std::uint8_t*>(record));
}

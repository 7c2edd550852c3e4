// Scanner behaviour from INQUIRY bytes, and the model table the host identifies products with.
#include "behaviour.h"

#include <array>
#include <string>

namespace tovarin::emulator {
namespace {

// Turns the INQUIRY bytes into a set of behaviour flags that steer how data is shaped.
// deriveBehaviour first looks up the product text in the model table and parses the firmware
// revision, then reads flag bits from the extended bytes, or falls back to a few older bytes and
// the model code when those are not announced. colourPlaneOffset works on the finished result.
// Nothing is kept between calls, so a changed INQUIRY byte takes effect at the next derivation.
struct ModelRow {
    const char* name;
    std::size_t prefix; // 0: the whole name must match
    int code;
};

// The size must equal the number of rows, because a spare row would have a null name that the
// lookup would read. Order matters for prefix rows: "TR5200D" has to stand before "TR5200", or a
// TR5200D would get code 28 instead of 31.
constexpr std::array<ModelRow, 49> kModels{{
    {"TR1150", 0, 7},
    {"TR2470DX", 0, 15},
    {"TR2590DX", 0, 23},
    {"TR2850DX", 0, 20},
    {"TR2870DX", 0, 20},
    {"TR4790DX", 0, 17},
    {"TR4750DX", 0, 17},
    {"Norvik 95", 0, 17},
    {"Varda Scan 7700", 0, 17},
    {"TR2030DX", 0, 10},
    {"TR4790DXL", 0, 22},
    {"Helio 310", 0, 22},
    {"Ormand Desk", 0, 10},
    {"TR3640K", 0, 11},
    {"Ketter 40", 0, 11},
    {"TR3590K", 0, 11},
    {"DeskRunner", 0, 12},
    {"TR3970", 0, 13},
    {"TR3970K", 0, 13},
    {"TVB4", 0, 8},
    {"Lumeo Pro Wide", 0, 8},
    {"Helio 410", 0, 8},
    {"TVB4Wide", 0, 9},
    {"TR2030MkDX", 0, 16},
    {"PageCrafter 7K", 0, 3},
    {"PageCrafter 450K", 0, 14},
    {"PageCrafter 250K", 0, 18},
    {"Ostra 5F", 0, 11},
    {"Kemble 4K", 0, 10},
    {"Kemble 9K", 0, 7},
    {"Kemble FK", 0, 11},
    {"TR1140", 0, 5},
    {"TR3640", 0, 6},
    {"TR1370D", 0, 1},
    {"TR1390D", 0, 2},
    {"TR1520D", 0, 3},
    {"TR2030D", 0, 4},
    {"TR2290DK", 0, 19},
    {"PageCrafter 7", 0, 3},
    {"PageCrafter Mini", 0, 4},
    {"PageCrafter 9K", 0, 14},
    {"PELVA q15", 9, 24},
    {"PELVA q16", 9, 25},
    {"TR6410K", 7, 26},
    {"TR5200D", 7, 31},
    {"TR5200", 6, 28},
    {"TR6590", 6, 29},
    {"PELVA q18", 9, 32},
    {"TR6470", 6, 30},
}};

constexpr bool bit(std::uint8_t value, unsigned n) {
    return ((value >> n) & 1U) != 0;
}

// Legacy models whose tone curves are downloaded into the scanner.
constexpr bool legacyScannerGamma(int model) {
    switch (model) {
    case 7:
    case 8:
    case 10:
    case 13:
    case 15:
    case 16:
    case 17:
    case 20:
    case 21:
    case 22:
    case 23:
        return true;
    default:
        return false;
    }
}

} // namespace

int identifyModel(std::string_view product) {
    // The INQUIRY field is padded to 16 characters, so the padding has to go before an exact name
    // can match.
    std::string name(product.substr(0, 16));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) {
        name.pop_back();
    }
    for (const ModelRow& row : kModels) {
        const std::string_view rowName(row.name);
        // A prefix row compares the first `prefix` characters with the whole row name, so `prefix`
        // must equal the length of that name.
        if (row.prefix == 0 ? name == rowName
                            : name.size() >= row.prefix && name.compare(0, row.prefix, rowName) == 0) {
            return row.code;
        }
    }
    return 0;
}

int firmwareRevision(std::span<const std::uint8_t, kInquirySize> inquiry) {
    if (inquiry[33] != '.') {
        return 0;
    }
    return 100 * (inquiry[32] - '0') + 10 * (inquiry[34] - '0') + (inquiry[35] - '0');
}

Behaviour deriveBehaviour(std::span<const std::uint8_t, kInquirySize> q) {
    Behaviour b;
    b.model = identifyModel(std::string_view(reinterpret_cast<const char*>(q.data()) + 16, 16));
    b.revision = firmwareRevision(q);
    // Both bits are required: 0x05 or 0x15 passes, 0x04 does not.
    b.extended = (q[39] & 5) == 5;
    const int m = b.model;
    const bool lengthModel = m == 29 || m == 30 || m == 32;
    if (b.extended) {
        b.planar = bit(q[94], 6) || (lengthModel && bit(q[95], 5));
        b.endOfPaper = b.planar && bit(q[94], 4);
        b.alternateDuplex = b.endOfPaper;
        // Mirrored lines go through the ordinary reader only.
        b.mirrorFeeder = !b.endOfPaper && bit(q[51], 0);
        b.mirrorFlatbed = !b.endOfPaper && bit(q[93], 0);
        // Excluded together with end-of-paper reporting, so at most one of the two is set.
        b.leadingLine = bit(q[50], 5) && q[53] != 0 && !b.endOfPaper;
        b.hostShading = bit(q[50], 4);
        b.shortCalibrationInfo = false;
        b.toneTables = bit(q[50], 3);
        b.toneIndexBits = (q[91] == 3 || q[91] == 0x80) ? 12 : 11;
        b.invertedLineArtTone = !(q[91] == 0x80 || q[91] == 0x81);
        b.background = bit(q[95], 2);
        b.shadingBase = q[91] == 3 ? 1024 : 2048;
        b.baseResolution = static_cast<std::uint16_t>(q[89] << 8 | q[90]);
        b.nvm = bit(q[52], 0);
    } else {
        // A scanner without extended bytes: the host treats its controller type as 1.
        b.hostShading = bit(q[39], 4);
        b.shortCalibrationInfo = b.hostShading;
        b.toneTables = legacyScannerGamma(m);
        b.toneIndexBits = 11;
        b.invertedLineArtTone = true;
        b.shadingBase = 2048;
        b.baseResolution = static_cast<std::uint16_t>(q[37] * 100);
    }
    b.lineDif = q[53];
    // leadingLine already implies bit 5 and a nonzero byte 53, so the case that differs is a
    // spacing of 1: an extra line is sent but the planes are not delayed.
    b.lineDifference = bit(q[50], 5) && q[53] > 1 && b.leadingLine;
    b.noDelayOnFeeder = b.extended && bit(q[94], 7);
    // Revision "5.11" gives 511, the first one that sends the page upside down.
    b.bottomUp = m == 9 && b.revision >= 511;
    b.paperLengthField = lengthModel;
    const std::uint16_t target = static_cast<std::uint16_t>(q[75] << 8 | q[76]);
    b.maxShadingTarget = target != 0 ? target : 4095;
    return b;
}

unsigned colourPlaneOffset(const Behaviour& b, std::uint16_t yRes) {
    if (!b.lineDifference || b.baseResolution == 0 || b.lineDif == 0) {
        return 0;
    }
    const unsigned base = b.baseResolution;
    // Base 600 and lineDif 8 give a quantum of 75, so 300 dpi yields 300 / 75 * 2 = 8 lines. With
    // lineDif 16 the division leaves a remainder, so half of it is used: 600 / 8 = 75.
    // lineDifference guarantees lineDif is at least 2, so the halved divisor is never 0.
    const unsigned quantum = base % b.lineDif != 0 ? base / (b.lineDif / 2U) : base / b.lineDif;
    return quantum == 0 ? 0 : (yRes / quantum) * 2U;
}

} // namespace tovarin::emulator

// Decoding the ability records.
#include "abilities/scanner_abilities.h"

namespace tovarin::abilities {

namespace {
constexpr std::uint16_t kFlatbedBit = 0x80;
constexpr std::uint16_t kFeederBits = 0x70;
} // namespace

PaperPaths DecodePaperPaths(std::uint16_t features, std::uint16_t flatbedWidth, std::uint16_t flatbedLength,
                            std::uint16_t feederWidth, std::uint16_t feederLength) {
    PaperPaths paths;
    paths.flatbed = (features & kFlatbedBit) != 0 && flatbedWidth != 0 && flatbedLength != 0;
    // Any one of the three feeder bits is enough, so 0x10 and 0x40 count alike. Bits 0xA0 with a
    // feeder width of 0 leave just the flatbed.
    paths.feeder = (features & kFeederBits) != 0 && feederWidth != 0 && feederLength != 0;
    return paths;
}

// Both masks lie in the low byte, so a feature value cut to eight bits decodes the same as the
// wide one.
PaperPaths DecodePaperPaths(const AbilityRecord& r) {
    return DecodePaperPaths(r.Features, r.FlatbedWidth, r.FlatbedLength, r.FeederWidth, r.FeederLength);
}

PaperPaths DecodePaperPaths(const AbilityRecordEx& r) {
    return DecodePaperPaths(r.Features, r.FlatbedWidth, r.FlatbedLength, r.FeederWidth, r.FeederLength);
}

FeederKind KindOf(PaperPaths paths) {
    if (paths.feeder) return paths.flatbed ? FeederKind::FlatbedAndFeeder : FeederKind::FeederOnly;
    return paths.flatbed ? FeederKind::FlatbedOnly : FeederKind::None;
}

unsigned PixelGranularity(const AbilityRecordEx& a, unsigned mode, bool mixed) {
    unsigned g;
    switch (mode) {
    case 0:
    case 1:
        g = mixed ? a.GranularityBiLevel2 : a.GranularityBiLevel1;
        // The two specific fields may be 0 while the general one is set: with 0 in
        // GranularityBiLevel2 and 8 here, a mixed halftone gets 8.
        if (g == 0) g = a.GranularityBiLevel;
        break;
    case 2:
        g = a.GranularityGrey;
        break;
    // Colour, and also every mode above 3, since no mode is rejected.
    default:
        g = a.GranularityColour;
        break;
    }
    // The result is at least 1, so callers can divide by it.
    return g == 0 ? 1 : g;
}

} // namespace tovarin::abilities

// The paper paths of the feature bits the scanner models report, and the granularity fallbacks.
#include "abilities/scanner_abilities.h"

#include <gtest/gtest.h>

namespace tovarin::abilities {
namespace {

TEST(PaperPaths, FeatureBitsAndAreasTogether) {
    const struct {
        std::uint16_t features;
        std::uint16_t flatbedArea; // width and length alike
        std::uint16_t feederArea;
        FeederKind kind;
    } cases[] = {
        {0x24, 0, 2550, FeederKind::FeederOnly},        // duplex sheet feeder: bit 5 without a flatbed
        {0x40, 0, 2550, FeederKind::FeederOnly},        // legacy feeder-only models
        {0x10, 0, 2550, FeederKind::FeederOnly},        // the model whose bits are replaced by 0x10
        {0xA0, 3510, 2550, FeederKind::FlatbedAndFeeder},
        {0x80, 3510, 0, FeederKind::FlatbedOnly},
        {0x80, 3510, 2550, FeederKind::FlatbedOnly},    // an area alone is no feeder
        {0xA0, 3510, 0, FeederKind::FlatbedOnly},       // a feeder without an area is not there
        {0x20, 0, 0, FeederKind::None},
        {0x04, 3510, 2550, FeederKind::None},
    };
    for (const auto& c : cases) {
        AbilityRecordEx ex{};
        ex.Features = c.features;
        ex.FlatbedWidth = ex.FlatbedLength = c.flatbedArea;
        ex.FeederWidth = ex.FeederLength = c.feederArea;
        EXPECT_EQ(KindOf(DecodePaperPaths(ex)), c.kind) << std::hex << c.features;
        AbilityRecord shortRecord{};
        shortRecord.Features = static_cast<std::uint8_t>(c.features);
        shortRecord.FlatbedWidth = shortRecord.FlatbedLength = c.flatbedArea;
        shortRecord.FeederWidth = shortRecord.FeederLength = c.feederArea;
        EXPECT_EQ(KindOf(DecodePaperPaths(shortRecord)), c.kind) << "short record " << std::hex << c.features;
    }
}

TEST(PixelGranularity, ModesAndFallbacks) {
    AbilityRecordEx ex{};
    EXPECT_EQ(PixelGranularity(ex, 3, false), 1u) << "short-record scanners give none: any count goes";
    ex.GranularityBiLevel = 8;
    ex.GranularityGrey = 2;
    ex.GranularityColour = 4;
    EXPECT_EQ(PixelGranularity(ex, 0, false), 8u);
    EXPECT_EQ(PixelGranularity(ex, 1, true), 8u) << "the mixed halftone falls back to bi-level";
    ex.GranularityBiLevel2 = 16;
    EXPECT_EQ(PixelGranularity(ex, 1, true), 16u);
    EXPECT_EQ(PixelGranularity(ex, 2, false), 2u);
    EXPECT_EQ(PixelGranularity(ex, 3, false), 4u);
}

} // namespace
} // namespace tovarin::abilities

// The built-in capability tables of the older models (codes 1 to 23) and the image-type rule.
#pragma once

#include <array>
#include <cstdint>

namespace tovarin::engine {

// Image-type bits of the capability records.
std::uint8_t ImageTypeBits(int model, std::uint8_t inquiry36);

// Feature bits of a scanner without extended INQUIRY bytes.
std::uint8_t LegacyFeatureBits(int model, std::uint8_t inquiry36);

struct LegacyResolutions {
    bool overrides = false;
    std::uint16_t base = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};
LegacyResolutions LegacyResolutionTable(int model, int revision);

struct Area {
    std::uint16_t flatbedWidth = 0;
    std::uint16_t flatbedLength = 0;
    std::uint16_t feederWidth = 0;
    std::uint16_t feederLength = 0;
};
Area LegacyAreas(int model);

struct LegacyHalftone {
    std::uint8_t count = 0;        // extended record
    std::uint8_t extraFlag = 0;
    std::uint8_t shortCount = 0;   // short record
    std::array<std::uint8_t, 8> patterns{};
};
LegacyHalftone LegacyHalftoneRule(int model);

// Models whose tone curve is applied by the scanner from a downloaded table.
bool LegacyScannerGamma(int model);

struct Granularity {
    std::uint8_t biLevel = 0;
    std::uint8_t grey = 0;
    std::uint8_t colour = 0;
    std::uint8_t biLevelFirst = 0;
    std::uint8_t biLevelSecond = 0;
};
Granularity LegacyGranularity(int model, int revision);

} // namespace tovarin::engine

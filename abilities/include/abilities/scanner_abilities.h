// What a scanner's ability records say, decoded once for every program that reads them: which
// paper paths it has (flatbed, document feeder) and the pixel granularity of a scan line.
#pragma once

#include "scanlink32.h"

#include <cstdint>

namespace tovarin::abilities {

// The paper paths of a scanner. A path counts only when the feature bits announce it and the
// scanner gives it an area: bit 7 is the flatbed, bits 4 to 6 the feeder (bit 5 on scanners that
// also have a flatbed, bit 6 or bit 4 on feeder-only ones).
struct PaperPaths {
    bool flatbed = false;
    bool feeder = false;
};
[[nodiscard]] PaperPaths DecodePaperPaths(std::uint16_t features, std::uint16_t flatbedWidth,
                                          std::uint16_t flatbedLength, std::uint16_t feederWidth,
                                          std::uint16_t feederLength);
[[nodiscard]] PaperPaths DecodePaperPaths(const AbilityRecord& record);
[[nodiscard]] PaperPaths DecodePaperPaths(const AbilityRecordEx& record);

enum class FeederKind { FeederOnly, FlatbedAndFeeder, FlatbedOnly, None };
[[nodiscard]] FeederKind KindOf(PaperPaths paths);

// Pixels a line's pixel count must be a multiple of for `mode` (0 line art, 1 halftone, 2 grey,
// 3 colour); `mixed` for the mixed text-and-graphics halftone. A granularity of 0 (scanners that
// report only the short record) counts as 1.
[[nodiscard]] unsigned PixelGranularity(const AbilityRecordEx& record, unsigned mode, bool mixed);

} // namespace tovarin::abilities

// Paper path services: edge offsets, scan length truncation and tuning, strips and housekeeping.
#pragma once

#include <cstdint>

namespace tovarin::services {

// NVM offsets of the edge pairs a side selects: flatbed 16/18, feeder front 20/22, rear 24/26.
inline constexpr int kNvmEdgeFlatbed = 16;
inline constexpr int kNvmEdgeFront = 20;
inline constexpr int kNvmEdgeRear = 24;

// A distance in 1/2540 inch as a pixel count at `xResolution` dots per inch, truncated.
std::int16_t EdgeDistanceToPixels(std::int16_t distance, std::uint16_t xResolution);

} // namespace tovarin::services

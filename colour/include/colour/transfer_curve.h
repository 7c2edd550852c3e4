// Transfer curves that callers hand to the engine as its output curves.
#pragma once

#include <array>
#include <cstdint>

namespace tovarin::colour {

// The sRGB encoding of linear values k / 255, as 256 byte entries: what turns the engine's linear RGB into
// display-ready sRGB when given to SetOutputCurves (TV_Icc_Adjust).
std::array<std::uint8_t, 256> SrgbOutputCurve();

} // namespace tovarin::colour

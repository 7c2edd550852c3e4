// The sRGB transfer curve in the byte form that the engine's output curves take.
#include "colour/transfer_curve.h"

#include <cmath>

namespace tovarin::colour {

std::array<std::uint8_t, 256> SrgbOutputCurve() {
    std::array<std::uint8_t, 256> curve{};
    for (int k = 0; k < 256; ++k) {
        const double linear = k / 255.0;
        const double encoded = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
        curve[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(std::lround(encoded * 255.0));
    }
    return curve;
}

} // namespace tovarin::colour

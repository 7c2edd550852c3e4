// The RGB space a conformant colour table converts into: a matrix from connection-space XYZ (D50) to linear
// RGB and one tone curve per channel, from the built-in sRGB or from an RGB display profile's matrix and
// curves.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovarin::colour {

// One channel's tone curve (linear -> encoded is its inverse): an ICC parametric curve or a sampled one.
struct ToneCurve {
    // Parametric: Y = (aX + b)^g + e for X >= d, cX + f below (the ICC function types 0..4 all fit).
    double g = 1, a = 1, b = 0, c = 0, d = 0, e = 0, f = 0;
    std::vector<double> samples; // sampled curve of encoded X in 0..1 giving linear Y; used when not empty

    double Linear(double encoded) const;
    // The encoded value whose linear value is y, for y in 0..1.
    double Encoded(double y) const;
};

struct OutputSpace {
    std::string name;                                  // "sRGB" or the profile's path
    std::array<std::array<double, 3>, 3> fromXyz{};     // XYZ (D50) -> linear RGB
    std::array<ToneCurve, 3> curves;
    std::vector<std::uint8_t> profileBytes;            // the display profile as read (empty for sRGB)
    // Version 4 spaces (the built-in sRGB is one, as in colour-managed programs) take perceptual and
    // saturation renderings with the input's black point scaled to their own.
    bool blackPointScaling = false;

    // sRGB as its standard defines it (D65 primaries adapted to D50 with Bradford), the encoding the
    // built-in sRGB profiles of colour-managed programs use.
    static OutputSpace Srgb();
    // "sRGB" in any letter case, or a readable RGB display profile with rXYZ/gXYZ/bXYZ and rTRC/gTRC/bTRC;
    // nothing for anything else (callers then keep their historical arithmetic).
    static std::optional<OutputSpace> FromName(const char* name);
    static std::optional<OutputSpace> FromProfile(std::span<const std::uint8_t> bytes);
};

} // namespace tovarin::colour

// Node encodings and the Lab / LCh / RGB arithmetic used while the colour stage is built.
#include "colour/engine.h"

#include <cmath>
#include <cstdint>

namespace tovarin::colour {

// Saturates because casting NaN or an out-of-range double to an integer is undefined in C++.
// Fractions drop toward zero, so -1.9 becomes -1.
std::int32_t Trunc(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

// The factor is 100/65535, so 0xFFFF decodes to 100.
double DecodeL16(std::uint16_t v) { return v * 0.0015259021896696422; }

// 0x8000 is the zero point and each step is 1/256: 0x8180 gives 1.5 and 0 gives -128.
double DecodeAb16(std::uint16_t v) {
    if (v >= 0x8000) return (v - 0x8000) * 0.00390625;
    return (0x8000 - v) * -0.00390625;
}

std::uint16_t EncodeL16(double L) {
    if (L < 0) return 0;
    const std::int32_t i = Trunc(L);
    const std::int32_t high = (i * 255) / 100;
    const std::int32_t low = Trunc((L - i) * 256 + 0.5);
    return static_cast<std::uint16_t>(((high & 0xFF) << 8) | (low & 0xFF));
}

// Reverses DecodeAb16, dropping fractions of a step toward zero. Values above 127 are pinned to
// 0xFF00, which decodes to exactly 127; NaN fails every comparison and ends at 0x8000 through
// Trunc.
std::uint16_t EncodeAb16(double x) {
    std::int32_t v;
    if (x > 0)
        v = x > 127 ? 0xFF00 : 0x8000 + Trunc(x * 256);
    else
        v = x < -128 ? 0 : 0x8000 - Trunc(x * -256);
    return static_cast<std::uint16_t>(v);
}

void LchColor::SetLab(double l, double aa, double bb) {
    L = l;
    a = aa;
    b = bb;
    chroma = std::sqrt(a * a + b * b);
    hue = std::atan2(b, a) * 57.2958;
    if (hue < 0) hue += 360;
    ToRgb();
}

// a and b are rebuilt from the clamped chroma and hue, so even a zero shift pulls a chroma of 120
// down to 100.
void LchColor::Shift(double dL, double dC, double dH) {
    L += dL;
    if (L > 100) L = 100;
    if (L < 0) L = 0;
    chroma += dC;
    if (chroma > 100) chroma = 100;
    if (chroma < 0) chroma = 0;
    // One correction each way: a shift beyond a full turn leaves the hue outside 0..360.
    hue += dH;
    if (hue > 360) hue -= 360;
    if (hue < 0) hue += 360;
    a = chroma * std::cos(hue * 0.0174533);
    b = chroma * std::sin(hue * 0.0174533);
    ToRgb();
}

void LchColor::ToRgb() {
    double X, Y, Z, fy;
    if (L > 7.9996) {
        fy = (L + 16) * 0.008620689655172414;
        Y = fy * fy * fy;
    } else {
        Y = L * 0.0011070519207350825;
        fy = Y * 7.787 + 0.137931;
    }
    const double fx = a * 0.002 + fy;
    X = fx > 0.2069 ? fx * fx * fx : (fx - 0.137931) * 0.1284191601386927;
    const double fz = fy - b * 0.005;
    Z = fz > 0.2069 ? fz * fz * fz : (fz - 0.137931) * 0.1284191601386927;
    X = X * 0.9643;
    Z = Z * 0.8251;
    // Results stay doubles with 0.5 already added: black comes out as 0.5, and white reaches about
    // 255.5 before the clamp.
    R = (3.1336 * X - 1.6168 * Y - 0.4907 * Z) * 255 + 0.5;
    G = (-0.9787 * X + 1.9161 * Y + 0.0335 * Z) * 255 + 0.5;
    B = (0.0721 * X - 0.2291 * Y + 1.4054 * Z) * 255 + 0.5;
    for (double* c : {&R, &G, &B}) {
        if (*c > 255) *c = 255;
        if (*c < 0) *c = 0;
    }
}

} // namespace tovarin::colour

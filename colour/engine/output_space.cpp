// Output RGB spaces for conformant tables: built-in sRGB, or the matrix and curves of a display profile.
#include "colour/output_space.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <strings.h>

namespace tovarin::colour {
namespace {

using Matrix = std::array<std::array<double, 3>, 3>;

Matrix multiply(const Matrix& x, const Matrix& y) {
    Matrix r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[i][j] += x[i][k] * y[k][j];
    return r;
}

// Divides the adjugate by the determinant. The negated comparison turns away a NaN determinant as
// well as a near-zero one, so callers with data from a file must test the result.
std::optional<Matrix> invert(const Matrix& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (!(std::abs(det) > 1e-12)) return std::nullopt;
    Matrix r;
    r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

// Turns chromaticity into XYZ with Y fixed at 1; y must not be zero.
std::array<double, 3> xyzOf(double x, double y) { return {x / y, 1.0, (1 - x - y) / y}; }

// Bradford adaptation from one white to another.
Matrix bradford(const std::array<double, 3>& from, const std::array<double, 3>& to) {
    const Matrix b{{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
    const Matrix bi = *invert(b);
    std::array<double, 3> s{}, d{};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) {
            s[i] += b[i][k] * from[k];
            d[i] += b[i][k] * to[k];
        }
    Matrix scale{};
    // Each white is expressed in the Bradford cone space, and the ratio of the two responses
    // scales each axis. Multiplying by b, then the scale, then b's inverse therefore carries the
    // source white exactly onto the target white.
    for (int i = 0; i < 3; ++i) scale[i][i] = d[i] / s[i];
    return multiply(bi, multiply(scale, b));
}

// The readers below do no bounds checks; callers must have proved that the bytes at the offset
// exist.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
// Signed 16.16 fixed point: 0x00018000 reads as 1.5 and 0xFFFF0000 as -1.
double s15(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::int32_t>(be32(b, at)) / 65536.0;
}

// Packs four characters in the same big-endian order as be32, so a signature can be compared as
// one integer.
constexpr std::uint32_t sig(const char (&s)[5]) {
    return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
           std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint8_t(s[3]);
}

// The bytes of the first tag with this signature, inside the file, or nothing.
std::optional<std::span<const std::uint8_t>> tagBytes(std::span<const std::uint8_t> p, std::uint32_t signature) {
    const std::uint32_t count = be32(p, 128);
    // Dividing the room left, rather than multiplying the count, keeps a huge count from
    // overflowing. A 156-byte profile has space for two 12-byte entries, so a count of 3 is
    // rejected. The caller must already have ensured 132 bytes.
    if (count > (p.size() - 132) / 12) return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t e = 132 + 12 * std::size_t{i};
        if (be32(p, e) != signature) continue;
        // The 64-bit sum of two 32-bit values cannot wrap. The 12-byte minimum is what lets
        // readCurve read its type and count fields without a check of its own. The returned span
        // points into p and must not outlive it.
        const std::uint64_t offset = be32(p, e + 4), size = be32(p, e + 8);
        if (size < 12 || offset + size > p.size()) return std::nullopt;
        return p.subspan(offset, size);
    }
    return std::nullopt;
}

std::optional<ToneCurve> readCurve(std::span<const std::uint8_t> t) {
    ToneCurve curve;
    if (be32(t, 0) == sig("curv")) {
        const std::uint64_t n = be32(t, 8);
        if (12 + 2 * n > t.size()) return std::nullopt;
        // A single entry is a gamma in 8.8 fixed point, so 0x0233 (563) gives about 2.2. With no
        // entries, the curve is returned as default-constructed.
        if (n == 1) curve.g = be16(t, 12) / 256.0;
        else if (n >= 2) {
            // A curve must rise for its inverse to exist; a falling one is not a display's tone curve.
            for (std::size_t k = 0; k < n; ++k) curve.samples.push_back(be16(t, 12 + 2 * k) / 65535.0);
            if (curve.samples.back() <= curve.samples.front()) return std::nullopt;
        }
        return curve;
    }
    if (be32(t, 0) != sig("para") || t.size() < 16) return std::nullopt;
    static constexpr int kParameters[5] = {1, 3, 4, 5, 7};
    const std::uint16_t type = be16(t, 8);
    // The type indexes kParameters, so its range is tested first. Type 3, with five parameters,
    // needs 12 + 4 * 5 = 32 bytes.
    if (type > 4 || t.size() < 12 + 4 * std::size_t(kParameters[type])) return std::nullopt;
    double v[7] = {};
    for (int k = 0; k < kParameters[type]; ++k) v[k] = s15(t, 12 + 4 * std::size_t(k));
    curve.g = v[0];
    switch (type) {
    case 0: break;
    // Types 1 and 2 store no breakpoint; it is where a * x + b reaches zero. With a = 2 and b =
    // -0.5, d becomes 0.25. A zero a skips the division here and is rejected after the switch.
    case 1: curve.a = v[1], curve.b = v[2], curve.d = v[1] != 0 ? -v[2] / v[1] : 0; break;
    // The fourth value is an offset added on both sides of the breakpoint, hence it goes into both
    // e and f.
    case 2: curve.a = v[1], curve.b = v[2], curve.d = v[1] != 0 ? -v[2] / v[1] : 0, curve.e = curve.f = v[3]; break;
    case 3: curve.a = v[1], curve.b = v[2], curve.c = v[3], curve.d = v[4]; break;
    case 4: curve.a = v[1], curve.b = v[2], curve.c = v[3], curve.d = v[4], curve.e = v[5], curve.f = v[6]; break;
    }
    // Encoded divides by both g and a, so neither may be zero; negative values are refused too.
    if (!(curve.g > 0) || !(curve.a > 0)) return std::nullopt;
    return curve;
}

} // namespace

double ToneCurve::Linear(double x) const {
    x = std::clamp(x, 0.0, 1.0);
    if (!samples.empty()) {
        const double at = x * static_cast<double>(samples.size() - 1);
        // Capping the index at the second-last sample keeps i + 1 valid when x is 1. With three
        // samples, x = 1 gives at = 2, i = 1 and a weight of 1, which yields the last sample.
        const std::size_t i = std::min(static_cast<std::size_t>(at), samples.size() - 2);
        return samples[i] + (at - static_cast<double>(i)) * (samples[i + 1] - samples[i]);
    }
    if (x >= d) {
        const double base = a * x + b;
        // A negative base raised to a fractional power would be NaN, so a base at or below zero
        // contributes nothing but e.
        return (base > 0 ? std::pow(base, g) : 0.0) + e;
    }
    return c * x + f;
}

double ToneCurve::Encoded(double y) const {
    y = std::clamp(y, 0.0, 1.0);
    if (!samples.empty()) {
        // A rising sampled curve: find the segment holding y and solve it.
        if (y <= samples.front()) return 0.0;
        if (y >= samples.back()) return 1.0;
        // The two returns above leave y strictly between the end samples, so a segment surrounds
        // it. Taking the first sample greater than y steps past a flat run: for samples 0, 0.2,
        // 0.2, 1 and y = 0.2, i is 2 and the result is 2/3.
        const auto upper = std::upper_bound(samples.begin(), samples.end(), y);
        const auto i = static_cast<std::size_t>(upper - samples.begin()) - 1;
        const double span = samples[i + 1] - samples[i];
        const double within = span > 0 ? (y - samples[i]) / span : 0.0;
        return (static_cast<double>(i) + within) / static_cast<double>(samples.size() - 1);
    }
    // The parametric branches solved for X.
    if (y >= Linear(d)) return std::clamp((std::pow(std::max(y - e, 0.0), 1 / g) - b) / a, 0.0, 1.0);
    // With c at zero the lower segment is flat and has no single inverse, so the breakpoint stands
    // in for it.
    return c != 0 ? std::clamp((y - f) / c, 0.0, 1.0) : std::clamp(d, 0.0, 1.0);
}

OutputSpace OutputSpace::Srgb() {
    OutputSpace s;
    s.name = "sRGB";
    s.blackPointScaling = true;
    const std::array<double, 3> white = xyzOf(0.3127, 0.3290), d50{0.9642, 1.0, 0.8249};
    const std::array<double, 3> primaries[3] = {xyzOf(0.64, 0.33), xyzOf(0.30, 0.60), xyzOf(0.15, 0.06)};
    Matrix p{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) p[i][j] = primaries[j][i];
    // Scale the primaries so that RGB (1, 1, 1) is the white, then adapt to the connection space's D50.
    const Matrix pi = *invert(p);
    Matrix toXyz{};
    for (int i = 0; i < 3; ++i) {
        double scale = 0;
        // Solves for the amount of each primary whose sum is the white; scaling column i by its
        // amount makes the rows of toXyz add up to that white.
        for (int k = 0; k < 3; ++k) scale += pi[i][k] * white[k];
        for (int r = 0; r < 3; ++r) toXyz[r][i] = p[r][i] * scale;
    }
    // Stored inverted, so it takes D50 XYZ to linear RGB. The inputs are fixed, non-singular
    // constants, which is why invert's result is dereferenced without a test.
    s.fromXyz = *invert(multiply(bradford(white, d50), toXyz));
    for (auto& c : s.curves) {
        // The curve runs from encoded to linear: below 0.04045 it divides by 12.92, above it
        // computes ((x + 0.055) / 1.055) to the power 2.4.
        c.g = 2.4, c.a = 1 / 1.055, c.b = 0.055 / 1.055, c.c = 1 / 12.92, c.d = 0.04045;
    }
    return s;
}

std::optional<OutputSpace> OutputSpace::FromProfile(std::span<const std::uint8_t> p) {
    // The size test must come first: it covers the 128-byte header and the tag count that tagBytes
    // reads. Only display-class RGB profiles with an XYZ connection space pass.
    if (p.size() < 132 || be32(p, 36) != sig("acsp") || be32(p, 16) != sig("RGB ") ||
        be32(p, 20) != sig("XYZ ") || be32(p, 12) != sig("mntr"))
        return std::nullopt;
    OutputSpace s;
    Matrix toXyz{};
    static constexpr std::uint32_t kColorants[3] = {sig("rXYZ"), sig("gXYZ"), sig("bXYZ")};
    static constexpr std::uint32_t kCurves[3] = {sig("rTRC"), sig("gTRC"), sig("bTRC")};
    for (int c = 0; c < 3; ++c) {
        const auto xyz = tagBytes(p, kColorants[c]);
        // 20 bytes are an 8-byte tag header and three 4-byte numbers. They fill one column of
        // toXyz, so the matrix maps linear RGB to XYZ until it is inverted below.
        if (!xyz || xyz->size() < 20 || be32(*xyz, 0) != sig("XYZ ")) return std::nullopt;
        for (int r = 0; r < 3; ++r) toXyz[r][c] = s15(*xyz, 8 + 4 * std::size_t(r));
        const auto trc = tagBytes(p, kCurves[c]);
        if (!trc) return std::nullopt;
        const auto curve = readCurve(*trc);
        if (!curve) return std::nullopt;
        s.curves[c] = *curve;
    }
    // The colorants of a display profile are relative to the connection space's D50 already.
    const auto inverse = invert(toXyz);
    if (!inverse) return std::nullopt;
    s.fromXyz = *inverse;
    s.profileBytes.assign(p.begin(), p.end());
    // Byte 8 of an ICC header is the major version, so the flag is set from version 4 onward.
    s.blackPointScaling = p[8] >= 4;
    return s;
}

std::optional<OutputSpace> OutputSpace::FromName(const char* name) {
    if (name == nullptr || *name == '\0') return std::nullopt;
    // The built-in name is matched in any letter case and wins over a file called the same; every
    // other name is opened as a path.
    if (strcasecmp(name, "sRGB") == 0) return Srgb();
    std::ifstream in(name, std::ios::binary);
    if (!in) return std::nullopt;
    // Display profiles are small; anything far larger is not one.
    constexpr std::size_t kLargest = 16 << 20;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(4096);
    char chunk[65536];
    // The last, short read fails yet still delivers bytes, so gcount keeps the loop going for
    // them. A 70000-byte file arrives as 65536 and then 4464 bytes, and the next read, returning
    // none, ends it.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
        if (bytes.size() > kLargest) return std::nullopt;
    }
    auto space = FromProfile(bytes);
    if (space) space->name = name;
    return space;
}

} // namespace tovarin::colour

// Conformant table build: ICC connection-space encodings, output curves in the connection space, every node
// computed in double precision up to the output space's encoded value.
#include "conformant_tables.h"

#include <algorithm>
#include <cmath>

namespace tovarin::colour::detail {
namespace {

constexpr int kN = kConformantPoints;

double throughCurve(const std::vector<double>& curve, double x) {
    x = std::clamp(x, 0.0, 1.0);
    if (curve.size() < 2) return x;
    const double at = x * static_cast<double>(curve.size() - 1);
    const std::size_t i = std::min(static_cast<std::size_t>(at), curve.size() - 2);
    return curve[i] + (at - static_cast<double>(i)) * (curve[i + 1] - curve[i]);
}

template <class T> std::vector<double> scaled(const T* from, std::size_t count, double top) {
    std::vector<double> v(count);
    for (std::size_t k = 0; k < count; ++k) v[k] = from[k] / top;
    return v;
}

// Tetrahedral interpolation of the profile's own table at grid coordinates (0..grid-1 each).
void interpolate(const LutView& lut, const double at[3], double out[3]) {
    const int g = lut.grid;
    int cell[3];
    double f[3];
    for (int k = 0; k < 3; ++k) {
        cell[k] = std::min(static_cast<int>(at[k]), g - 2);
        f[k] = at[k] - cell[k];
    }
    const std::size_t strides[3] = {std::size_t(g) * g * 3, std::size_t(g) * 3, 3};
    const std::size_t base = cell[0] * strides[0] + cell[1] * strides[1] + cell[2] * strides[2];
    int order[3] = {0, 1, 2};
    std::sort(order, order + 3, [&](int p, int q) { return f[p] > f[q]; });
    const double* t = lut.table.data();
    for (int c = 0; c < 3; ++c) {
        std::size_t at0 = base;
        double v = t[at0 + c];
        for (int s = 0; s < 3; ++s) {
            const std::size_t at1 = at0 + strides[order[s]];
            v += (t[at1 + c] - t[at0 + c]) * f[order[s]];
            at0 = at1;
        }
        out[c] = v;
    }
}

// The connection-space value of a node as XYZ relative to D50, after an optional LCh shift.
void toXyz(LutView::Pcs pcs, const double e[3], double dL, double dC, double dH, double xyz[3]) {
    constexpr double kD50[3] = {0.9642, 1.0, 0.8249};
    if (pcs == LutView::Pcs::Xyz && dL == 0 && dC == 0 && dH == 0) {
        for (int k = 0; k < 3; ++k) xyz[k] = e[k] * 65535.0 / 32768.0;
        return;
    }
    double L, a, b;
    if (pcs == LutView::Pcs::Xyz) {
        auto f = [](double t) {
            return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0;
        };
        double fx[3];
        for (int k = 0; k < 3; ++k) fx[k] = f(e[k] * 65535.0 / 32768.0 / kD50[k]);
        L = 116 * fx[1] - 16, a = 500 * (fx[0] - fx[1]), b = 200 * (fx[1] - fx[2]);
    } else if (pcs == LutView::Pcs::Lab16) {
        // Legacy 16-bit Lab: L* 100 at 0xFF00, a* and b* 0 at 0x8000.
        L = e[0] * 65535.0 / 65280.0 * 100.0;
        a = e[1] * 65535.0 / 256.0 - 128.0;
        b = e[2] * 65535.0 / 256.0 - 128.0;
    } else {
        L = e[0] * 100.0;
        a = e[1] * 255.0 - 128.0;
        b = e[2] * 255.0 - 128.0;
    }
    if (dL != 0 || dC != 0 || dH != 0) {
        const double chroma = std::max(0.0, std::hypot(a, b) + dC);
        const double hue = std::atan2(b, a) + dH * M_PI / 180.0;
        L = std::clamp(L + dL, 0.0, 100.0);
        a = chroma * std::cos(hue);
        b = chroma * std::sin(hue);
    }
    const double fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
    auto finv = [](double t) { return t > 6.0 / 29.0 ? t * t * t : 108.0 / 841.0 * (t - 4.0 / 29.0); };
    xyz[0] = kD50[0] * finv(fx);
    xyz[1] = kD50[1] * finv(fy);
    xyz[2] = kD50[2] * finv(fz);
}

} // namespace

std::optional<LutView> LutView::Of(const TV_CObject& tag, std::uint32_t pcsSignature) {
    LutView v;
    const bool lab = pcsSignature == fourCc("Lab "), xyz = pcsSignature == fourCc("XYZ ");
    if (!lab && !xyz) return std::nullopt;
    if (const auto* t16 = dynamic_cast<const CLut16Type*>(&tag)) {
        if (t16->inputChannels != 3 || t16->outputChannels != 3 || t16->gridPoints < 2) return std::nullopt;
        const std::size_t n = t16->inputEntries, m = t16->outputEntries, g = t16->gridPoints;
        if (t16->inputTables.size() < 3 * n || t16->outputTables.size() < 3 * m || t16->colorTable.size() < g * g * g * 3)
            return std::nullopt;
        v.pcs = lab ? Pcs::Lab16 : Pcs::Xyz;
        v.grid = static_cast<int>(g);
        for (std::size_t c = 0; c < 3; ++c) {
            if (n >= 2) v.input[c] = scaled(&t16->inputTables[c * n], n, 65535.0);
            if (m >= 2) v.output[c] = scaled(&t16->outputTables[c * m], m, 65535.0);
        }
        v.table = scaled(t16->colorTable.data(), g * g * g * 3, 65535.0);
        return v;
    }
    if (const auto* t8 = dynamic_cast<const CLut8Type*>(&tag)) {
        const std::size_t g = t8->gridPoints;
        if (t8->inputChannels != 3 || t8->outputChannels != 3 || g < 2 || t8->inputTables.size() < 3 * 256 ||
            t8->outputTables.size() < 3 * 256 || t8->colorTable.size() < g * g * g * 3)
            return std::nullopt;
        v.pcs = lab ? Pcs::Lab8 : Pcs::Xyz;
        v.grid = static_cast<int>(g);
        for (std::size_t c = 0; c < 3; ++c) {
            v.input[c] = scaled(&t8->inputTables[c * 256], 256, 255.0);
            v.output[c] = scaled(&t8->outputTables[c * 256], 256, 255.0);
        }
        v.table = scaled(t8->colorTable.data(), g * g * g * 3, 255.0);
        // 8-bit XYZ has no ICC encoding of its own; read as the fraction of u1Fixed15's range.
        if (v.pcs == Pcs::Xyz)
            for (auto& x : v.table) x *= 255.0 / 257.0;
        return v;
    }
    return std::nullopt;
}

ConformantInput BuildConformantInput(const LutView& lut, bool words) {
    const std::size_t size = words ? 65536 : 256;
    const double top = 255.0;
    constexpr std::uint32_t kStrides[3] = {kN * kN, kN, 1};
    ConformantInput in;
    in.entries.resize(3 * size);
    for (auto& s : in.stages) s.resize(size);
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t v = 0; v < size; ++v) {
            // 16-bit values in runs of 16 share one entry (see ConformantFormat): the run's position is read
            // so that the first run lands on the first node and the last on the last.
            const double x = words ? static_cast<double>(v >> 4) / 4095.0 : static_cast<double>(v) / top;
            const double position = throughCurve(lut.input[c], x) * (kN - 1);
            const auto steps = static_cast<std::uint32_t>(std::lround(position * kConformantSteps));
            // The top value lands on the last node with fraction 0; its far corner lies in the grid's padding.
            const std::uint32_t cell = steps / kConformantSteps, fraction = steps % kConformantSteps;
            in.stages[2 * c][v] = static_cast<std::int32_t>(cell);
            in.stages[2 * c + 1][v] = static_cast<std::int32_t>(fraction);
            in.entries[c * size + v] = cell * kStrides[c] << 16 | fraction << 11 | kStrides[c];
        }
    return in;
}

std::vector<std::uint64_t> BuildConformantGrid(const LutView& lut, const OutputSpace& space, bool words, double dL,
                                               double dC, double dH, bool scaleBlack) {
    constexpr double kD50[3] = {0.9642, 1.0, 0.8249};
    // XYZ' = scale * (XYZ - black) per component: the black point goes to zero and D50 stays.
    double black[3] = {0, 0, 0}, blackScale[3] = {1, 1, 1};
    if (scaleBlack) {
        double pcs[3], xyz[3];
        const double origin[3] = {0, 0, 0};
        double at[3];
        for (int k = 0; k < 3; ++k) at[k] = throughCurve(lut.input[static_cast<std::size_t>(k)], origin[k]) * (lut.grid - 1);
        interpolate(lut, at, pcs);
        for (int k = 0; k < 3; ++k) pcs[k] = throughCurve(lut.output[static_cast<std::size_t>(k)], pcs[k]);
        toXyz(lut.pcs, pcs, 0, 0, 0, xyz);
        // Neutral, with the lightness of that colour (at most L* 50).
        const double y = std::min(xyz[1], 0.18418651851244416);
        for (int k = 0; k < 3; ++k) {
            black[k] = kD50[k] * y;
            blackScale[k] = kD50[k] / (kD50[k] - black[k]);
        }
    }
    // A cell at the top edge with fraction 0 steps one node past the last along each axis.
    std::vector<std::uint64_t> grid(std::size_t{kN} * kN * kN + kN * kN + kN + 1, 0);
    const double scale = words ? 65535.0 : 255.0 * 256.0;
    const double toGrid = static_cast<double>(lut.grid - 1) / (kN - 1);
    for (int x = 0; x < kN; ++x)
        for (int y = 0; y < kN; ++y)
            for (int z = 0; z < kN; ++z) {
                const double at[3] = {x * toGrid, y * toGrid, z * toGrid};
                double pcs[3], xyz[3];
                interpolate(lut, at, pcs);
                for (int k = 0; k < 3; ++k) pcs[k] = throughCurve(lut.output[static_cast<std::size_t>(k)], pcs[k]);
                toXyz(lut.pcs, pcs, dL, dC, dH, xyz);
                for (int k = 0; k < 3; ++k) xyz[k] = blackScale[k] * (xyz[k] - black[k]);
                std::uint64_t packed = 0;
                for (int c = 0; c < 3; ++c) {
                    const auto& row = space.fromXyz[static_cast<std::size_t>(c)];
                    // Outside the gamut each channel is clipped on its own, as matrix-shaper outputs do.
                    const double linear = std::clamp(row[0] * xyz[0] + row[1] * xyz[1] + row[2] * xyz[2], 0.0, 1.0);
                    const double encoded = space.curves[static_cast<std::size_t>(c)].Encoded(linear);
                    packed |= static_cast<std::uint64_t>(std::lround(encoded * scale)) << (21 * c);
                }
                grid[static_cast<std::size_t>((x * kN + y) * kN + z)] = packed;
            }
    return grid;
}

} // namespace tovarin::colour::detail

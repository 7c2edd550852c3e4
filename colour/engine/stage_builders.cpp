// The three builders of the engine's tables: input curves, colour grid and output curves.
#include "colour/engine.h"

#include <algorithm>
#include <cmath>

namespace tovarin::colour {
namespace {

// 65535 / 4095: the step of the 4096-entry identity curves that replace tables of one or two entries.
constexpr double kIdentityStep = 65535.0 / 4095.0;

// The shift is log2 of the node spacing 65536 / (points - 1): 8192 is 2^13 for 9 points, 4096 is
// 2^12 for 17 and 2048 is 2^11 for 33. Other sizes also get 11, which fits only once the grid has
// been resampled to 33 points.
std::int32_t gridShiftFor(int points) {
    if (points == 9) return 13;
    if (points == 17) return 12;
    return 11;
}

} // namespace

CIccEngineInputTable33::CIccEngineInputTable33() : curves(3 * 4096), mapped(3 * 65536) {}

// Fills the sparse curves first, then expands them into one mapped value for each 16-bit input, so
// later lookups need no interpolation. The tag's curves must fit the 4096 entries reserved per
// channel.
void CIccEngineInputTable33::Build(const CLut16Type& tag, std::int32_t dataType) {
    const int n = tag.inputEntries;
    const int channels = std::min<int>(tag.inputChannels, 3);
    if (n <= 2) {
        // The mapped values are written directly: the identity curve ends at 16 * 4095 = 65520, so
        // interpolating it would fall slightly short of x.
        step = kIdentityStep;
        for (int c = 0; c < channels; ++c) {
            for (int k = 0; k < 4096; ++k) Curve(c)[k] = 16 * k;
            for (int x = 0; x < 65536; ++x) Mapped(c)[x] = x;
        }
    } else {
        step = 65535.0 / (n - 1);
        for (int c = 0; c < channels; ++c)
            for (int k = 0; k < n; ++k) Curve(c)[k] = tag.inputTables[static_cast<std::size_t>(c) * n + k];
        std::int32_t out[3];
        // Stops before 65535, which falls on the last curve entry and would make the interpolation
        // read one entry beyond it.
        for (int x = 0; x < 65535; ++x) {
            InterpolateCurves(x, x, x, out);
            for (int c = 0; c < 3; ++c) Mapped(c)[x] = out[c] & 0xFFFF;
        }
        for (int c = 0; c < 3; ++c) Mapped(c)[65535] = 65535;
    }
    if (dataType == kDataType8) {
        // The 8-bit value k reads the curve at k * 256; 255 reads it at 65535.
        for (int c = 0; c < 3; ++c) {
            // Compacting in place works because writes stay within the first 256 entries while the
            // sources, from k = 1 on, lie at 256 or above. Entries from 256 up keep their 16-bit
            // meaning.
            for (int k = 0; k < 255; ++k) Mapped(c)[k] = Mapped(c)[k * 256];
            Mapped(c)[255] = Mapped(c)[65535];
        }
    }
}

// Each input goes through its own channel's curve, linearly and rounded to nearest. With 256
// entries the step is 257, so x = 300 gives cell 1 and fraction 43 / 257. The entry after the cell
// is read even at fraction 0, so callers must stay below the last entry.
void CIccEngineInputTable33::InterpolateCurves(std::int32_t x0, std::int32_t x1, std::int32_t x2,
                                               std::int32_t out[3]) const {
    const std::int32_t xs[3] = {x0, x1, x2};
    for (int c = 0; c < 3; ++c) {
        const double x = xs[c];
        const std::int32_t cell = Trunc(x / step);
        const double f = (x - step * cell) / step;
        const std::int32_t* e = &curves[static_cast<std::size_t>(c) * 4096];
        out[c] = Trunc(e[cell] * (1 - f) + f * e[cell + 1] + 0.5);
    }
}

CIccEngineColorTable33::CIccEngineColorTable33() : grid(static_cast<std::size_t>(kStride) * kStride * kStride * 4) {}

// Needs at least two grid points, since the spacing divides by points - 1. The order matters:
// nodes are stored, then turned into Lab if they hold XYZ, and only then resampled, so that the
// interpolation runs on Lab values.
void CIccEngineColorTable33::Load(const CLut16Type& tag) {
    const int n = tag.gridPoints;
    points = n;
    outputChannels = tag.outputChannels;
    const double spacing = 65535.0 / (n - 1);
    positions.resize(static_cast<std::size_t>(n));
    // These positions end exactly at 65535, while step is the integer quotient: 21 points give a
    // spacing of 3276.75 but a step of 3276.
    for (int k = 0; k < n; ++k) positions[static_cast<std::size_t>(k)] = Trunc(k * spacing);
    step = static_cast<double>(65536 / (n - 1));
    gridShift = gridShiftFor(n);
    const int channels = std::min(outputChannels, 4);
    std::size_t index = 0;
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b)
            for (int c = 0; c < n; ++c) {
                std::uint16_t* node = Node(a, b, c);
                // The index advances even for output channels beyond the fourth, which are
                // dropped; otherwise the following nodes would read from the wrong place in the
                // tag.
                for (int k = 0; k < outputChannels; ++k, ++index)
                    if (k < channels) node[k] = tag.colorTable[index];
            }
    if (xyzConnection) ConvertXyzNodesToLab(tag);
    // Only these three sizes have a power-of-two spacing that gridShift can express.
    if (n != 9 && n != 17 && n != 33) Resample(33);
}

// Tetrahedral interpolation: walks from the cell's base corner to the opposite one, an axis at a
// time in order of falling fraction, so four of the eight corners are read.
void CIccEngineColorTable33::InterpolateAt(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t out[3]) const {
    // On grids whose spacing does not divide 65536 the last input lands on the last node with fraction 0;
    // the neighbour one node further then only enters with weight 0 (it lies inside the 33-point storage).
    const int last = points - 1;
    const int ix = std::min(Trunc(x / step), last);
    const int iy = std::min(Trunc(y / step), last);
    const int iz = std::min(Trunc(z / step), last);
    const double fx = (x - positions[static_cast<std::size_t>(ix)]) / step;
    const double fy = (y - positions[static_cast<std::size_t>(iy)]) / step;
    const double fz = (z - positions[static_cast<std::size_t>(iz)]) / step;

    // Axis order of the path through the cell: 0 = x, 1 = y, 2 = z.
    int path[3];
    // Ties may fall either way: with equal fractions the vertex between the two steps cancels out,
    // so both orders give the same value.
    if (fx > fy) {
        if (fx > fz) {
            if (fy > fz) path[0] = 0, path[1] = 1, path[2] = 2;
            else path[0] = 0, path[1] = 2, path[2] = 1;
        } else {
            path[0] = 2, path[1] = 0, path[2] = 1;
        }
    } else {
        if (fy > fz) {
            if (fx > fz) path[0] = 1, path[1] = 0, path[2] = 2;
            else path[0] = 1, path[1] = 2, path[2] = 0;
        } else {
            path[0] = 2, path[1] = 1, path[2] = 0;
        }
    }
    const double fractions[3] = {fx, fy, fz};
    const std::uint16_t* vertex[4];
    int at[3] = {ix, iy, iz};
    vertex[0] = Node(at[0], at[1], at[2]);
    for (int s = 0; s < 3; ++s) {
        ++at[path[s]];
        vertex[s + 1] = Node(at[0], at[1], at[2]);
    }
    // Adding each step's difference times its fraction equals weighting the four vertices.
    // Fractions 0.5, 0.25 and 0 give weights 0.5, 0.25, 0.25 and 0. The result is truncated, not
    // rounded as in the curves.
    for (int k = 0; k < 3; ++k) {
        double v = vertex[0][k];
        for (int s = 0; s < 3; ++s)
            v += (static_cast<std::int32_t>(vertex[s + 1][k]) - static_cast<std::int32_t>(vertex[s][k])) *
                 fractions[path[s]];
        out[k] = Trunc(v);
    }
}

// The new nodes go to a separate buffer because InterpolateAt still reads the old grid, positions
// and step, all of which StoreGrid replaces.
void CIccEngineColorTable33::Resample(int m) {
    const double d = 65535.0 / (m - 1);
    std::vector<std::int32_t> nodes(static_cast<std::size_t>(m) * m * m * 3);
    std::size_t index = 0;
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j)
            for (int k = 0; k < m; ++k, index += 3)
                InterpolateAt(Trunc(i * d), Trunc(j * d), Trunc(k * d), &nodes[index]);
    StoreGrid(m, nodes);
}

// Replaces the geometry together with the first three values of each node. Unlike in Load,
// positions are multiples of the integer step, so for 33 points the last one is 65536.
void CIccEngineColorTable33::StoreGrid(int m, const std::vector<std::int32_t>& nodes) {
    points = m;
    step = static_cast<double>(65536 / (m - 1));
    positions.resize(static_cast<std::size_t>(m));
    for (int k = 0; k < m; ++k) positions[static_cast<std::size_t>(k)] = Trunc(k * step);
    gridShift = gridShiftFor(m);
    std::size_t index = 0;
    for (int a = 0; a < m; ++a)
        for (int b = 0; b < m; ++b)
            for (int c = 0; c < m; ++c, index += 3) {
                std::uint16_t* node = Node(a, b, c);
                for (int k = 0; k < 3; ++k) node[k] = static_cast<std::uint16_t>(nodes[index + k]);
            }
}

// Works in place on nodes that must still hold encoded Lab, so it has to run before
// ConvertNodesToRgb. Repeated calls add up, each starting from the already shifted and re-encoded
// values.
void CIccEngineColorTable33::AdjustLch(double dL, double dC, double dH) {
    LchColor colour;
    for (int a = 0; a < points; ++a)
        for (int b = 0; b < points; ++b)
            for (int c = 0; c < points; ++c) {
                std::uint16_t* node = Node(a, b, c);
                colour.SetLab(DecodeL16(node[0]), DecodeAb16(node[1]), DecodeAb16(node[2]));
                colour.Shift(dL, dC, dH);
                node[0] = EncodeL16(colour.L);
                node[1] = EncodeAb16(colour.a);
                node[2] = EncodeAb16(colour.b);
            }
}

// The tag's output curves are applied to the nodes here, because XYZ is only meaningful after
// them; applying them again to the result would count them twice.
void CIccEngineColorTable33::ConvertXyzNodesToLab(const CLut16Type& tag) {
    // D50 as the profile connection space defines it.
    constexpr double white[3] = {0.9642, 1.0, 0.8249};
    const int m = tag.outputEntries;
    auto throughCurve = [&](int channel, std::uint16_t v) {
        if (m < 2) return static_cast<double>(v);
        const std::uint16_t* e = &tag.outputTables[static_cast<std::size_t>(channel) * static_cast<std::size_t>(m)];
        const double at = v * (m - 1) / 65535.0;
        // Capping the cell at m - 2 lets 65535 reach the last entry with fraction 1 instead of
        // reading past it.
        const int i = std::min(static_cast<int>(at), m - 2);
        return e[i] + (at - i) * (e[i + 1] - e[i]);
    };
    // The CIE Lab function: a cube root with a straight line near black. The two meet at t = e,
    // where both give 24 / 116.
    auto f = [](double t) {
        constexpr double e = 216.0 / 24389.0, k = 24389.0 / 27.0;
        return t > e ? std::cbrt(t) : (k * t + 16.0) / 116.0;
    };
    // The inverses of DecodeL16 and DecodeAb16, rounded and kept inside 16 bits.
    auto encode = [](double v) { return static_cast<std::uint16_t>(std::clamp(std::lround(v), 0L, 65535L)); };
    for (int a = 0; a < points; ++a)
        for (int b = 0; b < points; ++b)
            for (int c = 0; c < points; ++c) {
                std::uint16_t* node = Node(a, b, c);
                double fxyz[3];
                // In the 16-bit XYZ encoding 32768 stands for 1.0.
                for (int k = 0; k < 3; ++k) fxyz[k] = f(throughCurve(k, node[k]) / 32768.0 / white[k]);
                const double L = 116.0 * fxyz[1] - 16.0;
                node[0] = encode(L * 655.35);
                node[1] = encode(500.0 * (fxyz[0] - fxyz[1]) * 256.0 + 32768.0);
                node[2] = encode(200.0 * (fxyz[1] - fxyz[2]) * 256.0 + 32768.0);
            }
}

// Overwrites Lab with RGB, so Lab operations no longer apply afterwards. Each component is cut to
// a whole number and moved to the high byte: 200.7 becomes 200, stored as 51200.
void CIccEngineColorTable33::ConvertNodesToRgb() {
    LchColor colour;
    for (int a = 0; a < points; ++a)
        for (int b = 0; b < points; ++b)
            for (int c = 0; c < points; ++c) {
                std::uint16_t* node = Node(a, b, c);
                colour.SetLab(DecodeL16(node[0]), DecodeAb16(node[1]), DecodeAb16(node[2]));
                node[0] = static_cast<std::uint16_t>(Trunc(colour.R) << 8);
                node[1] = static_cast<std::uint16_t>(Trunc(colour.G) << 8);
                node[2] = static_cast<std::uint16_t>(Trunc(colour.B) << 8);
            }
}

CIccEngineOutputTable33::CIccEngineOutputTable33() : curves(4 * 4096), outputs(4 * 65536) {
    for (int c = 0; c < 4; ++c) {
        for (int k = 0; k < 4096; ++k) Curve(c)[k] = k;
        for (int x = 0; x < 65536; ++x) Output(c)[x] = x;
    }
}

// Expands the curves into a full 65536-entry table per channel, as the input table does. The step1
// value finds the cell and step2 scales the fraction within it.
void CIccEngineOutputTable33::Load(const CLut16Type& tag) {
    channels = std::min<int>(tag.outputChannels, 4);
    int m = tag.outputEntries;
    if (m <= 2 || identityCurves) {
        m = 4096;
        // For x = 100 the cell is 6 and the fraction (100 - 96.02) / 15 = 0.265, giving 96 + 16 *
        // 0.265, which rounds to 100.
        step1 = kIdentityStep;
        step2 = 15.0; // 65535 div 4096, as the identity curves have always been read
        for (int c = 0; c < channels; ++c)
            for (int k = 0; k < 4096; ++k) Curve(c)[k] = 16 * k;
    } else {
        step1 = 65535.0 / (m - 1);
        // With 256 entries this is 256 against a step1 of 257, so the fraction already reaches 1
        // at the last input of a cell.
        step2 = 65536.0 / m;
        for (int c = 0; c < channels; ++c)
            for (int k = 0; k < m; ++k)
                Curve(c)[k] = tag.outputTables[static_cast<std::size_t>(c) * tag.outputEntries + k];
    }
    entries = m;
    std::int32_t out[4];
    // The last input is left out because its cell would be the last entry, with nothing after it
    // to interpolate towards.
    for (int x = 0; x < 65535; ++x) {
        InterpolateCurves(x, out);
        for (int c = 0; c < 4; ++c) Output(c)[x] = out[c];
    }
    for (int c = 0; c < 4; ++c) Output(c)[65535] = 65535;
}

void CIccEngineOutputTable33::InterpolateCurves(std::int32_t x, std::int32_t out[4]) const {
    const std::int32_t cell = Trunc(x / step1);
    const double f = (x - step1 * cell) / step2;
    for (int c = 0; c < 4; ++c) {
        const std::int32_t* e = &curves[static_cast<std::size_t>(c) * 4096];
        // With step2 shorter than step1 the fraction passes 1 and the value overshoots the curve's range.
        out[c] = std::clamp(Trunc(e[cell] * (1 - f) + f * e[cell + 1] + 0.5), 0, 65535);
    }
}

// Builds the outputs from caller curves of 8-bit values. The fixed step of 257 reads entries 0 to
// 255, so with a smaller count the remaining entries keep what an earlier call left there.
void CIccEngineOutputTable33::SetCurves8(const std::uint8_t* c0, const std::uint8_t* c1, const std::uint8_t* c2,
                                         int count) {
    // The upper bound keeps the writes inside each channel's 4096 entries.
    count = std::clamp(count, 0, 4096);
    for (int k = 0; k < count; ++k) {
        Curve(0)[k] = c0[k] * 256;
        Curve(1)[k] = c1[k] * 256;
        Curve(2)[k] = c2[k] * 256;
    }
    step1 = 257.0;
    step2 = 256.0;
    std::int32_t out[4];
    for (int x = 0; x < 65535; ++x) {
        InterpolateCurves(x, out);
        for (int c = 0; c < 3; ++c) Output(c)[x] = out[c];
        Output(3)[x] = 0;
    }
    for (int c = 0; c < 3; ++c) Output(c)[65535] = 65535;
    Output(3)[65535] = 0;
}

// Turns the 16-bit outputs into bytes in place, 65280 becoming 255. Run it once after the outputs
// are built: a second call would shift every value to 0. The fourth channel is left as it is.
void CIccEngineOutputTable33::ReduceTo8Bit() {
    for (int c = 0; c < 3; ++c)
        for (int x = 0; x < 65536; ++x) Output(c)[x] >>= 8;
}

} // namespace tovarin::colour

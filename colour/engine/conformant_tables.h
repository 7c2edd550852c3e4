// The table build that follows the ICC encodings: a profile's A2B LUT and an output RGB space evaluated in
// double precision at every node of a 33-point grid, into the compact tables the pixel paths read.
#pragma once

#include "colour/icc_file.h"
#include "colour/output_space.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tovarin::colour::detail {

// Grid points per axis of a conformant table, and the fraction steps per cell (the weights of the four
// tetrahedron vertices sum to this). Nodes hold 16 bits, so one node times the weights fits 21 bits and a
// pixel's three channels fit one 64-bit word.
inline constexpr int kConformantPoints = 33;
inline constexpr int kConformantSteps = 32;

// A lut16 or lut8 A2B table with its values scaled to 0..1, and how its connection space is encoded.
struct LutView {
    enum class Pcs { Lab16, Lab8, Xyz };
    Pcs pcs = Pcs::Lab16;
    int grid = 0;
    std::array<std::vector<double>, 3> input, output; // curves, 0..1 in and out; fewer than 2 entries: identity
    std::vector<double> table;                         // grid^3 nodes of 3 values, first input slowest

    // Nothing when the tag is not a three-in, three-out LUT of a Lab or XYZ connection space.
    static std::optional<LutView> Of(const TV_CObject& tag, std::uint32_t pcsSignature);
};

// The input stage: channel c's value v at c * size + v as (the cell's node offset) << 16 | fraction << 11 |
// the channel's node stride, for 256 (8-bit) or 65536 (16-bit) values; cell and fraction alone in cells and
// fractions (for inspection).
struct ConformantInput {
    std::vector<std::uint32_t> entries;
    std::array<std::vector<std::int32_t>, 6> stages; // cell and fraction of channel 0, 1, 2
};
ConformantInput BuildConformantInput(const LutView& lut, bool words);

// The grid: node (x, y, z) at (x * 33 + y) * 33 + z with its three output values in 21-bit lanes (8-bit
// output: value * 256, 16-bit: value), padded so that a cell at the top edge reads inside. Lightness,
// chroma and hue shifts act on each node's Lab. With scaleBlack the input's black point (its device black,
// made neutral and no lighter than L* 50) is mapped to the output's (zero) in XYZ, the white kept.
std::vector<std::uint64_t> BuildConformantGrid(const LutView& lut, const OutputSpace& space, bool words, double dL,
                                               double dC, double dH, bool scaleBlack);

} // namespace tovarin::colour::detail

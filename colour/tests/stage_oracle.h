// The conversion as the engine's inspection tables describe it, one pixel at a time: cell and fraction per
// channel, the tetrahedron's coefficients {base, kx, ky, kz}, the clamped sum into the full output arrays.
// The fast pixel path reads none of these tables, so agreeing with this is agreeing with the stages.
#pragma once

#include "colour/engine.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace tovarin::colour::test {

// The tetrahedron whose path follows the largest fraction first: 0 x,y,z  1 x,z,y  2 z,x,y  3 y,x,z
// 4 y,z,x  5 z,y,x. On ties either neighbour gives the same value.
inline int tetrahedronOf(std::int32_t f0, std::int32_t f1, std::int32_t f2) {
    if (f0 >= f1 && f1 >= f2) return 0;
    if (f0 >= f2 && f2 >= f1) return 1;
    if (f2 >= f0 && f0 >= f1) return 2;
    if (f1 >= f0 && f0 >= f2) return 3;
    if (f1 >= f2 && f2 >= f0) return 4;
    return 5;
}

template <class Sample> std::array<Sample, 3> oraclePixel(const CIccEngineS& engine, const Sample in[3]) {
    std::int32_t cell[3], f[3];
    for (int c = 0; c < 3; ++c) {
        cell[c] = engine.InputArray(2 * c)[in[c]];
        f[c] = engine.InputArray(2 * c + 1)[in[c]];
    }
    const std::size_t block = static_cast<std::size_t>((cell[0] * 16 + cell[1]) * 16 + cell[2]) * 72 +
                              static_cast<std::size_t>(tetrahedronOf(f[0], f[1], f[2])) * 12;
    std::array<Sample, 3> out{};
    for (int k = 0; k < 3; ++k) {
        const std::int32_t* g = &engine.Coefficients()[block + static_cast<std::size_t>(k) * 4];
        const std::int32_t v = std::clamp(g[0] + g[1] * f[0] + g[2] * f[1] + g[3] * f[2], 0, 65535);
        out[static_cast<std::size_t>(k)] = static_cast<Sample>(engine.OutputArray(k)[static_cast<std::size_t>(v)]);
    }
    return out;
}

} // namespace tovarin::colour::test

// The wide pixel paths of the colour engine, next to its portable loop in engine.cpp. Each reads the same
// compact tables and must give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovarin::colour::detail {

// The compact stage tables the per-pixel paths read; see the members of CIccEngineS that own them.
struct PixelTables {
    const std::uint32_t* input; // channel c's value v at c * (256 or 65536) + v
    // 16-bit data only: channel c's value v as cell << 7 | fraction at c * 65536 + v, and the input entry of
    // each such code at c * 2048 + code (the smaller table keeps more of the values in the cache).
    const std::uint16_t* inputCodes;
    const std::uint32_t* codeEntries;
    const std::uint64_t* grid;   // 17^3 nodes, three bytes in 16-bit lanes
    const std::uint8_t* output8; // folded output tables, channel c at c * foldedOutputs
    const std::uint16_t* output16;
    std::size_t foldedOutputs;
};

// True when this processor runs the AVX2 path (always false where it is not built).
bool Avx2Available();

// Defined on x86-64 only; callers check Avx2Available() first.
void ConvertAvx2Bytes(const PixelTables& tables, std::uint8_t* pixels, std::size_t count);
void ConvertAvx2Words(const PixelTables& tables, std::uint8_t* pixels, std::size_t count);

} // namespace tovarin::colour::detail

// The wide pixel paths of the colour engine, next to its portable loop in engine.cpp. Each reads the same
// compact tables and must give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovarin::colour::detail {

// The two layouts of grid and input entries. Both pack a node's three values in lanes of one 64-bit word and
// weight the four vertices of the pixel's tetrahedron with integers that sum to kWeights, so one multiply
// weights all three channels without carries; an input entry's low half is fraction << kFractionShift | the
// channel's node stride. The output index of a channel is (lane + output bias) >> output shift.
struct PartsFormat {
    // 17-point grid of whole bytes, fractions 0..64, lanes read as the folded output tables' index.
    static constexpr unsigned kLaneBits = 16;
    static constexpr std::uint32_t kWeights = 64, kFractionShift = 9, kStrideMask = 0x1FF, kFarCorner = 307;
    static constexpr unsigned kOutShift8 = 0, kOutShift16 = 0;
    static constexpr std::uint64_t kOutBias8 = 0, kOutBias16 = 0;
    static constexpr unsigned kWordShift = 0; // 16-bit values per input code: 1 << kWordShift
};
struct ConformantFormat {
    // 33-point grid of 16-bit values (8-bit output: value * 256), fractions 0..31, lanes rounded to the value.
    static constexpr unsigned kLaneBits = 21;
    static constexpr std::uint32_t kWeights = 32, kFractionShift = 11, kStrideMask = 0x7FF,
                                   kFarCorner = 33 * 33 + 33 + 1;
    static constexpr unsigned kOutShift8 = 13, kOutShift16 = 5;
    static constexpr std::uint64_t kOutBias8 = 1 << 12, kOutBias16 = 1 << 4;
    // Runs of 16 neighbouring 16-bit values share one input entry: a 4096-entry code table per channel stays
    // in the cache on random pixels, and 1/4096 of the range is finer than the fraction steps of a cell.
    static constexpr unsigned kWordShift = 4;
};

template <class Format, class Sample> constexpr unsigned outShift() {
    return sizeof(Sample) == 1 ? Format::kOutShift8 : Format::kOutShift16;
}
template <class Format, class Sample> constexpr std::uint64_t outBias() {
    return sizeof(Sample) == 1 ? Format::kOutBias8 : Format::kOutBias16;
}
// Channel c's output value from a packed sum.
template <class Format, class Sample>
inline Sample outValue(const Sample* out, std::size_t folded, bool identity, std::uint64_t sum, unsigned c);

// Channel c's output index from a packed sum.
template <class Format, class Sample> inline std::size_t outIndex(std::uint64_t sum, unsigned c) {
    constexpr std::uint64_t kLane = (std::uint64_t{1} << Format::kLaneBits) - 1;
    return static_cast<std::size_t>((((sum >> (Format::kLaneBits * c)) & kLane) + outBias<Format, Sample>()) >>
                                    outShift<Format, Sample>());
}

// The compact stage tables the per-pixel paths read; see the members of CIccEngineS that own them.
struct PixelTables {
    const std::uint32_t* input; // channel c's value v at c * (256 or 65536) + v
    // 16-bit data on PartsFormat: channel c's value v as its cell and fraction code at c * (65536 >> kWordShift) +
    // (v >> kWordShift), and the input entry of each such code at c * 2048 + code (the smaller table keeps
    // more of the values in the cache).
    const std::uint16_t* inputCodes;
    const std::uint32_t* codeEntries;
    // 16-bit data on ConformantFormat: the input entry of channel c's values v at c * (65536 >> kWordShift) +
    // (v >> kWordShift), one read a channel from a table that stays in the cache on random pixels.
    const std::uint32_t* wordEntries;
    const std::uint64_t* grid;   // nodes in the lanes of the format
    bool conformant;             // ConformantFormat, else PartsFormat
    const std::uint8_t* output8; // folded output tables, channel c at c * foldedOutputs
    const std::uint16_t* output16;
    std::size_t foldedOutputs;
    // Conformant tables whose output stage is the identity (no caller curves): the output index is the
    // value, without the table reads.
    bool identityOutput;
};

// True when this processor runs the AVX2 path (always false where it is not built).
bool Avx2Available();

// Defined on x86-64 only; callers check Avx2Available() first.
void ConvertAvx2Bytes(const PixelTables& tables, std::uint8_t* pixels, std::size_t count);
void ConvertAvx2Words(const PixelTables& tables, std::uint8_t* pixels, std::size_t count);

template <class Format, class Sample>
inline Sample outValue(const Sample* out, std::size_t folded, bool identity, std::uint64_t sum, unsigned c) {
    const std::size_t i = outIndex<Format, Sample>(sum, c);
    if constexpr (Format::kWordShift != 0)
        if (identity) return static_cast<Sample>(i);
    return out[c * folded + i];
}

} // namespace tovarin::colour::detail

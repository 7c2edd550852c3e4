// The AVX2 pixel path: the tetrahedron choice and weights of 8 pixels at once in AVX2 registers, the grid
// loads scalar (gathers were slower on the processors measured), the 8-bit input entries gathered. Only
// functions marked for AVX2 use it, so the library still runs on any x86-64; the engine calls them only
// after Avx2Available().
#include "pixel_paths.h"

#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tovarin::colour::detail {

#if defined(__x86_64__)

bool Avx2Available() {
    // Every processor with AVX2 in use also has BMI2, which the path is compiled for.
    static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
    return available;
}

namespace {

// Pixels per chunk: the chunk's entries, run numbers and results stay in the first-level cache.
constexpr std::size_t kChunk = 512;

// For each mask of 8 lanes: the set lanes in order, and for every lane how many set lanes are at or before
// it.
struct LaneTables {
    std::uint8_t order[256][8];
    std::uint8_t upTo[256][8];
};

constexpr LaneTables makeLaneTables() {
    LaneTables t{};
    for (unsigned m = 0; m < 256; ++m) {
        std::uint8_t count = 0;
        for (std::uint8_t lane = 0; lane < 8; ++lane) {
            if ((m >> lane & 1) != 0) t.order[m][count++] = lane;
            t.upTo[m][lane] = count;
        }
    }
    return t;
}

constexpr LaneTables kLanes = makeLaneTables();

// How a chunk's packed sums become output samples: through the output tables, or, where the output stage is
// the identity, by bit extraction or by shifts.
enum class Output { Tables, Extract, Shift };

// BMI2's bit extraction is microcoded, and far slower than a few shifts, on the AMD families before 19h.
bool extractIsFast() {
    static const bool fast = !__builtin_cpu_is("amdfam15h") && !__builtin_cpu_is("amdfam17h");
    return fast;
}

// The three output values of a packed sum where the output stage is the identity, side by side in the low
// bytes of one word: every lane plus its rounding bias (which never carries into the next lane, see
// ConformantFormat), then each lane's value bits moved into place, all three by one bit extraction or
// each by a shift and a mask.
template <class Format, class Sample, class Packed, Output How>
__attribute__((target("avx2,bmi2"))) inline Packed identityOutput(std::uint64_t sum) {
    constexpr unsigned kShift = outShift<Format, Sample>(), kLane = Format::kLaneBits;
    constexpr unsigned kBits = 8 * sizeof(Sample);
    constexpr std::uint64_t kBias = outBias<Format, Sample>(), kValue = (std::uint64_t{1} << kBits) - 1;
    const std::uint64_t t = sum + (kBias | kBias << kLane | kBias << (2 * kLane));
    if constexpr (How == Output::Extract) {
        constexpr std::uint64_t kBitsOf =
            kValue << kShift | kValue << (kShift + kLane) | kValue << (kShift + 2 * kLane);
        return static_cast<Packed>(_pext_u64(t, kBitsOf));
    }
    return static_cast<Packed>((t >> kShift & kValue) | (t >> (kShift + kLane - kBits) & kValue << kBits) |
                               (t >> (kShift + 2 * kLane - 2 * kBits) & kValue << (2 * kBits)));
}

// A chunk in three passes. First the pixels that differ from their left neighbour (runs on smooth images
// are computed once). Then their results 8 at a time. Then each pixel gets its run's result.
template <class Format, class Sample, Output How>
__attribute__((target("avx2,bmi2"))) void convertChunk(const PixelTables& t, std::uint8_t* p, std::size_t n) {
    constexpr std::size_t kSize = std::size_t{1} << (8 * sizeof(Sample));
    constexpr std::size_t kPixel = 3 * sizeof(Sample);
    constexpr unsigned kBits = 8 * sizeof(Sample);
    // A result is the pixel's three samples in the low bytes of one word, so it is stored with one write
    // that reaches into the next pixel (which that pixel's own write then replaces).
    using Packed = std::conditional_t<sizeof(Sample) == 1, std::uint32_t, std::uint64_t>;
    const std::uint32_t* in = t.input;
    const std::uint64_t* grid = t.grid;
    const std::size_t folded = t.foldedOutputs;
    const bool identity = t.identityOutput;
    const Sample* out;
    if constexpr (sizeof(Sample) == 1)
        out = t.output8;
    else
        out = t.output16;

    alignas(32) std::uint32_t entries[3][kChunk + 8];
    alignas(32) Packed results[kChunk + 8];
    std::uint16_t runs[kChunk];

    std::size_t distinct = 0;
    if constexpr (sizeof(Sample) == 1) {
        // Bytes: the raw pixel is the cheaper key (few byte values share an entry).
        std::uint32_t last = ~std::uint32_t{0};
        std::size_t i = 0;
        // 8 pixels at a time while a 32-byte read stays inside the chunk: keys from the 24 bytes, compared
        // with their left neighbours; the input entries of all 8 gathered, and those of the differing pixels
        // packed to the front by a table of lane orders. (Reading the entries of the distinct keys in a
        // pass of their own waited on the keys' wide stores.)
        const __m256i halves = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
        const __m256i toKeys = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2,
                                                -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
        const __m256i leftNeighbour = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
        const __m256i byte = _mm256_set1_epi32(0xFF);
        const auto* in0 = reinterpret_cast<const int*>(in);
        const auto* in1 = reinterpret_cast<const int*>(in + kSize);
        const auto* in2 = reinterpret_cast<const int*>(in + 2 * kSize);
        for (; i + 11 <= n; i += 8) {
            const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i * kPixel));
            const __m256i key = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(raw, halves), toKeys);
            const __m256i left = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(key, leftNeighbour),
                                                    _mm256_set1_epi32(static_cast<int>(last)), 1);
            const unsigned changed = ~static_cast<unsigned>(_mm256_movemask_ps(
                                         _mm256_castsi256_ps(_mm256_cmpeq_epi32(key, left)))) &
                                     0xFF;
            const __m256i order = _mm256_cvtepu8_epi32(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kLanes.order[changed])));
            const __m256i e0 = _mm256_i32gather_epi32(in0, _mm256_and_si256(key, byte), 4);
            const __m256i e1 =
                _mm256_i32gather_epi32(in1, _mm256_and_si256(_mm256_srli_epi32(key, 8), byte), 4);
            const __m256i e2 = _mm256_i32gather_epi32(in2, _mm256_srli_epi32(key, 16), 4);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(&entries[0][distinct]),
                                _mm256_permutevar8x32_epi32(e0, order));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(&entries[1][distinct]),
                                _mm256_permutevar8x32_epi32(e1, order));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(&entries[2][distinct]),
                                _mm256_permutevar8x32_epi32(e2, order));
            const __m128i before =
                _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kLanes.upTo[changed])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&runs[i]),
                             _mm_add_epi16(before, _mm_set1_epi16(static_cast<short>(distinct - 1))));
            distinct += static_cast<std::size_t>(__builtin_popcount(changed));
            last = static_cast<std::uint32_t>(_mm256_extract_epi32(key, 7));
        }
        for (; i < n; ++i) {
            std::uint32_t key;
            if (i + 1 < n) {
                std::memcpy(&key, p + i * kPixel, sizeof key); // reaches into the next pixel, masked off
                key &= 0xFFFFFF;
            } else {
                key = p[i * kPixel] | std::uint32_t{p[i * kPixel + 1]} << 8 |
                      std::uint32_t{p[i * kPixel + 2]} << 16;
            }
            // Written unconditionally (no branch to mispredict); kept by counting it only when it differs.
            entries[0][distinct] = in[key & 0xFF];
            entries[1][distinct] = in[kSize + ((key >> 8) & 0xFF)];
            entries[2][distinct] = in[2 * kSize + (key >> 16)];
            distinct += key != last;
            runs[i] = static_cast<std::uint16_t>(distinct - 1);
            last = key;
        }
    } else if constexpr (Format::kWordShift != 0) {
        // Words of the conformant tables: runs of 16 neighbouring values share an entry, read straight from
        // a table that stays in the cache; neighbours on a smooth image that differ in their raw values but
        // meet the same three entries are computed once.
        const std::uint32_t* words = t.wordEntries;
        constexpr std::size_t kEntries = kSize >> Format::kWordShift;
        std::uint32_t l0 = ~std::uint32_t{0}, l1 = 0, l2 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            Sample v[3];
            std::memcpy(v, p + i * kPixel, sizeof v);
            const std::uint32_t e0 = words[v[0] >> Format::kWordShift],
                                e1 = words[kEntries + (v[1] >> Format::kWordShift)],
                                e2 = words[2 * kEntries + (v[2] >> Format::kWordShift)];
            entries[0][distinct] = e0;
            entries[1][distinct] = e1;
            entries[2][distinct] = e2;
            distinct += ((e0 ^ l0) | (e1 ^ l1) | (e2 ^ l2)) != 0;
            runs[i] = static_cast<std::uint16_t>(distinct - 1);
            l0 = e0;
            l1 = e1;
            l2 = e2;
        }
    } else {
        // Words of the historical tables: about 64 neighbouring values share an entry, so the entries' codes
        // are the key and neighbours on a smooth image that differ in their raw values are still computed
        // once.
        alignas(32) std::uint64_t keys[kChunk + 8];
        const std::uint16_t* codes = t.inputCodes;
        std::uint64_t last = ~std::uint64_t{0};
        for (std::size_t i = 0; i < n; ++i) {
            Sample v[3];
            std::memcpy(v, p + i * kPixel, sizeof v);
            constexpr unsigned kShift = Format::kWordShift;
            constexpr std::size_t kCodes = kSize >> kShift;
            const std::uint64_t key = codes[v[0] >> kShift] | std::uint64_t{codes[kCodes + (v[1] >> kShift)]} << 16 |
                                      std::uint64_t{codes[2 * kCodes + (v[2] >> kShift)]} << 32;
            keys[distinct] = key;
            distinct += key != last;
            runs[i] = static_cast<std::uint16_t>(distinct - 1);
            last = key;
        }
        const std::uint32_t* codeEntries = t.codeEntries;
        for (std::size_t k = 0; k < distinct; ++k) {
            entries[0][k] = codeEntries[keys[k] & 0xFFFF];
            entries[1][k] = codeEntries[2048 + ((keys[k] >> 16) & 0xFFFF)];
            entries[2][k] = codeEntries[2 * 2048 + (keys[k] >> 32)];
        }
    }
    // The last group of 8 is filled with entry 0 (cell 0, fractions 0), which reads inside the tables.
    for (std::size_t k = distinct; k < (distinct + 7) / 8 * 8; ++k)
        entries[0][k] = entries[1][k] = entries[2][k] = 0;

    const __m256i lowHalf = _mm256_set1_epi32(0xFFFF), strideBits = _mm256_set1_epi32(Format::kStrideMask);
    const __m256i weights = _mm256_set1_epi32(Format::kWeights),
                  farCorner = _mm256_set1_epi32(Format::kFarCorner);
    for (std::size_t j = 0; j < distinct; j += 8) {
        const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(&entries[0][j]));
        const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(&entries[1][j]));
        const __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(&entries[2][j]));
        const __m256i base = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_srli_epi32(a, 16), _mm256_srli_epi32(b, 16)), _mm256_srli_epi32(c, 16));
        // The same sort of fraction << 9 | stride as the portable path: the axis of the largest fraction
        // first.
        const __m256i ka = _mm256_and_si256(a, lowHalf), kb = _mm256_and_si256(b, lowHalf),
                      kc = _mm256_and_si256(c, lowHalf);
        const __m256i hi1 = _mm256_max_epu32(ka, kb), mid1 = _mm256_min_epu32(ka, kb);
        const __m256i mid2 = _mm256_max_epu32(mid1, kc), lo = _mm256_min_epu32(mid1, kc);
        const __m256i hi = _mm256_max_epu32(hi1, mid2), mid = _mm256_min_epu32(hi1, mid2);
        const __m256i inner1 = _mm256_and_si256(hi, strideBits);
        const __m256i inner2 = _mm256_add_epi32(inner1, _mm256_and_si256(mid, strideBits));
        const __m256i fHi = _mm256_srli_epi32(hi, Format::kFractionShift),
                      fMid = _mm256_srli_epi32(mid, Format::kFractionShift),
                      fLo = _mm256_srli_epi32(lo, Format::kFractionShift);

        alignas(32) std::uint32_t node[4][8], weight[4][8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(node[0]), base);
        _mm256_store_si256(reinterpret_cast<__m256i*>(node[1]), _mm256_add_epi32(base, inner1));
        _mm256_store_si256(reinterpret_cast<__m256i*>(node[2]), _mm256_add_epi32(base, inner2));
        _mm256_store_si256(reinterpret_cast<__m256i*>(node[3]), _mm256_add_epi32(base, farCorner));
        _mm256_store_si256(reinterpret_cast<__m256i*>(weight[0]), _mm256_sub_epi32(weights, fHi));
        _mm256_store_si256(reinterpret_cast<__m256i*>(weight[1]), _mm256_sub_epi32(fHi, fMid));
        _mm256_store_si256(reinterpret_cast<__m256i*>(weight[2]), _mm256_sub_epi32(fMid, fLo));
        _mm256_store_si256(reinterpret_cast<__m256i*>(weight[3]), fLo);
        for (std::size_t k = 0; k < 8; ++k) {
            // Weights >= 0 summing to kWeights: the three lanes never carry into each other.
            const std::uint64_t sum = grid[node[0][k]] * weight[0][k] + grid[node[1][k]] * weight[1][k] +
                                      grid[node[2][k]] * weight[2][k] + grid[node[3][k]] * weight[3][k];
            if constexpr (How != Output::Tables) {
                results[j + k] = identityOutput<Format, Sample, Packed, How>(sum);
                continue;
            }
            results[j + k] = Packed{outValue<Format, Sample>(out, folded, identity, sum, 0)} |
                             Packed{outValue<Format, Sample>(out, folded, identity, sum, 1)} << kBits |
                             Packed{outValue<Format, Sample>(out, folded, identity, sum, 2)} << (2 * kBits);
        }
    }

    for (std::size_t i = 0; i + 1 < n; ++i)
        std::memcpy(p + i * kPixel, &results[runs[i]], sizeof(Packed));
    if (n > 0) std::memcpy(p + (n - 1) * kPixel, &results[runs[n - 1]], kPixel);
}

template <class Format, class Sample, Output How>
void convertFormat(const PixelTables& t, std::uint8_t* p, std::size_t count) {
    for (std::size_t done = 0; done < count; done += kChunk) {
        const std::size_t n = count - done < kChunk ? count - done : kChunk;
        convertChunk<Format, Sample, How>(t, p + done * 3 * sizeof(Sample), n);
    }
}

template <class Sample> void convertAll(const PixelTables& t, std::uint8_t* p, std::size_t count) {
    if (!t.conformant) convertFormat<PartsFormat, Sample, Output::Tables>(t, p, count);
    else if (!t.identityOutput) convertFormat<ConformantFormat, Sample, Output::Tables>(t, p, count);
    else if (extractIsFast()) convertFormat<ConformantFormat, Sample, Output::Extract>(t, p, count);
    else convertFormat<ConformantFormat, Sample, Output::Shift>(t, p, count);
}

} // namespace

void ConvertAvx2Bytes(const PixelTables& tables, std::uint8_t* pixels, std::size_t count) {
    convertAll<std::uint8_t>(tables, pixels, count);
}

void ConvertAvx2Words(const PixelTables& tables, std::uint8_t* pixels, std::size_t count) {
    convertAll<std::uint16_t>(tables, pixels, count);
}

#else

bool Avx2Available() {
    return false;
}

#endif

} // namespace tovarin::colour::detail

// Per-line transforms of the read path: planar re-pack, mirroring, 1-bit reduction and padding.
#include "read_pipeline.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovarin::engine {

namespace {

constexpr std::array<std::uint8_t, 256> makeBitReversal()
{
    std::array<std::uint8_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned r = 0;
        for (unsigned b = 0; b < 8; ++b)
            r |= ((v >> b) & 1u) << (7 - b);
        t[v] = static_cast<std::uint8_t>(r);
    }
    return t;
}
constexpr std::array<std::uint8_t, 256> kBitReversal = makeBitReversal();

std::uint64_t load64(const std::uint8_t* at)
{
    std::uint64_t v;
    std::memcpy(&v, at, 8);
    return v;
}

void store64(std::uint8_t* at, std::uint64_t v) { std::memcpy(at, &v, 8); }

// The bits of each byte in reverse order, three mask-and-shift steps for all eight bytes at once.
std::uint64_t reverseBitsInBytes(std::uint64_t x)
{
    x = (x >> 4 & 0x0F0F0F0F0F0F0F0Full) | (x & 0x0F0F0F0F0F0F0F0Full) << 4;
    x = (x >> 2 & 0x3333333333333333ull) | (x & 0x3333333333333333ull) << 2;
    return (x >> 1 & 0x5555555555555555ull) | (x & 0x5555555555555555ull) << 1;
}

// Reverses the bytes of a line eight at a time from both ends (and their bits too when asked); the
// middle left over is done byte by byte.
template <bool kBits> void reverseLine(std::uint8_t* line, std::uint32_t bytes)
{
    std::uint8_t* a = line;
    std::uint8_t* z = line + bytes;
    while (z - a >= 16) {
        std::uint64_t front = __builtin_bswap64(load64(a)), back = __builtin_bswap64(load64(z - 8));
        if constexpr (kBits) {
            front = reverseBitsInBytes(front);
            back = reverseBitsInBytes(back);
        }
        store64(a, back);
        store64(z - 8, front);
        a += 8;
        z -= 8;
    }
    std::reverse(a, z);
    if constexpr (kBits)
        for (; a != z; ++a)
            *a = kBitReversal[*a];
}

// Byte b of mask p is all ones when byte b of a line belongs to plane p (b % 3 == p).
struct PlaneBytes {
    alignas(32) std::uint8_t mask[3][96];
};
constexpr PlaneBytes makePlaneBytes()
{
    PlaneBytes t{};
    for (unsigned p = 0; p < 3; ++p)
        for (unsigned b = 0; b < 96; ++b)
            t.mask[p][b] = b % 3 == p ? 0xFF : 0;
    return t;
}
constexpr PlaneBytes kPlaneBytes = makePlaneBytes();

#if defined(__x86_64__) && defined(__GNUC__)
// 96 bytes a step (three 32-byte vectors, a whole number of pixels), each vector two byte blends.
// Returns the bytes done.
__attribute__((target("avx2"))) std::size_t mergeAvx2(const std::uint8_t* red, const std::uint8_t* green,
                                                       const std::uint8_t* blue, std::size_t bytes, std::uint8_t* out)
{
    __m256i toGreen[3], toBlue[3];
    for (unsigned v = 0; v < 3; ++v) {
        toGreen[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPlaneBytes.mask[1] + 32 * v));
        toBlue[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPlaneBytes.mask[2] + 32 * v));
    }
    std::size_t i = 0;
    for (; i + 96 <= bytes; i += 96)
        for (unsigned v = 0; v < 3; ++v) {
            const std::size_t k = i + 32 * v;
            const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(red + k));
            const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(green + k));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blue + k));
            const __m256i rg = _mm256_blendv_epi8(r, g, toGreen[v]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_blendv_epi8(rg, b, toBlue[v]));
        }
    return i;
}

// 192 bytes a step (three 64-byte vectors), each vector two byte blends under bit masks.
__attribute__((target("avx512bw"))) std::size_t mergeAvx512(const std::uint8_t* red, const std::uint8_t* green,
                                                             const std::uint8_t* blue, std::size_t bytes,
                                                             std::uint8_t* out)
{
    // Bit k of vector v's mask: byte 64 v + k belongs to that plane.
    static constexpr auto kBits = [] {
        std::array<std::array<std::uint64_t, 3>, 3> m{};
        for (unsigned v = 0; v < 3; ++v)
            for (unsigned k = 0; k < 64; ++k)
                m[(64 * v + k) % 3][v] |= std::uint64_t{1} << k;
        return m;
    }();
    const __mmask64 toGreen[3] = {kBits[1][0], kBits[1][1], kBits[1][2]};
    const __mmask64 toBlue[3] = {kBits[2][0], kBits[2][1], kBits[2][2]};
    std::size_t i = 0;
    for (; i + 192 <= bytes; i += 192)
        for (unsigned v = 0; v < 3; ++v) {
            const std::size_t k = i + 64 * v;
            const __m512i r = _mm512_loadu_si512(red + k);
            const __m512i g = _mm512_loadu_si512(green + k);
            const __m512i b = _mm512_loadu_si512(blue + k);
            _mm512_storeu_si512(out + k, _mm512_mask_blend_epi8(toBlue[v], _mm512_mask_blend_epi8(toGreen[v], r, g), b));
        }
    return i;
}

enum class Widest { Sse2, Avx2, Avx512 };

Widest widest()
{
    static const Widest w = __builtin_cpu_supports("avx512bw") ? Widest::Avx512
                            : __builtin_cpu_supports("avx2") ? Widest::Avx2
                                                             : Widest::Sse2;
    return w;
}
#endif

} // namespace

// Each output byte comes from one of three lines at the same place, so whole vectors are blended
// through masks with period three bytes (byte masks, so the same on any byte order): 192 bytes a
// step with AVX-512 or 96 with AVX2 where the processor has them, 48 in SSE2, 24 in plain words,
// the rest byte by byte.
void MergeColourPlanes(const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue,
                       std::uint32_t bytes, std::uint8_t* out)
{
    std::size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    // Each narrower step takes what the wider one left, so that short lines test every step.
    const Widest path = widest();
    if (path == Widest::Avx512)
        i = mergeAvx512(red, green, blue, bytes, out);
    if (path == Widest::Avx512 || path == Widest::Avx2)
        i += mergeAvx2(red + i, green + i, blue + i, bytes - i, out + i);
#endif
    // Every step so far was a whole number of pixels, so the masks start with red again.
#if defined(__SSE2__)
    if (i + 48 <= bytes) {
        const auto at = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        __m128i m[3][3];
        for (unsigned p = 0; p < 3; ++p)
            for (unsigned v = 0; v < 3; ++v)
                m[p][v] = at(kPlaneBytes.mask[p] + 16 * v);
        for (; i + 48 <= bytes; i += 48)
            for (unsigned v = 0; v < 3; ++v) {
                const std::size_t k = i + 16 * v;
                const __m128i rg = _mm_or_si128(_mm_and_si128(at(red + k), m[0][v]), _mm_and_si128(at(green + k), m[1][v]));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_or_si128(rg, _mm_and_si128(at(blue + k), m[2][v])));
            }
    }
#endif
    if (i + 24 <= bytes) {
        std::uint64_t m[3][3];
        for (unsigned p = 0; p < 3; ++p)
            for (unsigned w = 0; w < 3; ++w)
                m[p][w] = load64(kPlaneBytes.mask[p] + 8 * w);
        for (; i + 24 <= bytes; i += 24)
            for (unsigned w = 0; w < 3; ++w) {
                const std::size_t k = i + 8 * w;
                store64(out + k,
                        (load64(red + k) & m[0][w]) | (load64(green + k) & m[1][w]) | (load64(blue + k) & m[2][w]));
            }
    }
    const std::uint8_t* const from[3] = {red, green, blue};
    for (; i < bytes; ++i)
        out[i] = from[i % 3][i];
}

// Interleaving three planes vectorises only with byte shuffles, so the loop is also built for AVX2 and
// chosen at load time where the processor has it; the default cost model at -O2 would leave it scalar.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default"), optimize("vect-cost-model=dynamic")))
#endif
void RepackPlanarLine(std::uint8_t* line, std::uint32_t bytes, std::uint8_t* scratch)
{
    const std::uint32_t third = bytes / 3;
    std::memcpy(scratch, line, std::size_t{third} * 3);
    // The planes are a copy, so nothing the loop writes is read again: without that promise the compiler
    // keeps it byte by byte.
    const std::uint8_t* __restrict r = scratch;
    const std::uint8_t* __restrict g = scratch + third;
    const std::uint8_t* __restrict b = scratch + 2 * std::size_t{third};
    std::uint8_t* __restrict out = line;
    for (std::size_t i = 0; i < third; ++i) {
        out[3 * i] = r[i];
        out[3 * i + 1] = g[i];
        out[3 * i + 2] = b[i];
    }
}

void MirrorLine(std::uint8_t* line, std::uint32_t bytes, std::uint8_t scanMode)
{
    switch (scanMode) {
    case 4: {
        const std::uint32_t units = bytes / 3;
        for (std::uint32_t i = 0, j = units - 1; units > 0 && i < j; ++i, --j) {
            std::uint8_t* a = line + 3 * std::size_t{i};
            std::uint8_t* z = line + 3 * std::size_t{j};
            std::swap(a[0], z[0]);
            std::swap(a[1], z[1]);
            std::swap(a[2], z[2]);
        }
        break;
    }
    case 0:
    case 1:
        reverseLine<true>(line, bytes);
        break;
    default:
        reverseLine<false>(line, bytes);
        break;
    }
}

std::uint32_t ReduceToOneBit(const std::uint8_t* grey, std::uint32_t greyBytes, std::uint8_t* out)
{
    const std::uint32_t outBytes = greyBytes / 8;
    for (std::uint32_t i = 0; i < outBytes; ++i) {
        const std::uint8_t* g = grey + 8 * std::size_t{i};
        unsigned v = 0;
        for (unsigned k = 0; k < 8; ++k)
            v |= static_cast<unsigned>(g[k] >> 7) << (7 - k);
        out[i] = static_cast<std::uint8_t>(~v);
    }
    return outBytes;
}

void PadBlock(std::uint8_t* block, std::uint32_t from, std::uint32_t to, std::uint32_t bytesPerLine, bool colour,
              const std::uint8_t* values)
{
    if (from >= to)
        return;
    if (!colour || bytesPerLine < 3) {
        std::memset(block + from, values[0], to - from);
        return;
    }
    const std::uint32_t third = bytesPerLine / 3;
    // Plane boundaries of each line; the bytes past the last whole third belong to the last plane.
    std::uint32_t at = from;
    while (at < to) {
        const std::uint32_t lineStart = at / bytesPerLine * bytesPerLine;
        const std::uint32_t inLine = at - lineStart;
        const std::uint32_t plane = std::min<std::uint32_t>(inLine / third, 2);
        const std::uint32_t planeEnd = plane == 2 ? bytesPerLine : (plane + 1) * third;
        const std::uint32_t end = std::min(to, lineStart + planeEnd);
        std::memset(block + at, values[plane], end - at);
        at = end;
    }
}

void PadInterleavedLines(std::uint8_t* block, std::uint32_t from, std::uint32_t to, std::uint32_t bytesPerLine,
                         unsigned sampleBytes, const std::uint8_t* values)
{
    if (bytesPerLine == 0 || sampleBytes == 0)
        return;
    const std::uint32_t first = (from + bytesPerLine - 1) / bytesPerLine; // a line partly real keeps its pad
    const std::uint32_t end = to / bytesPerLine;
    const std::uint32_t pixelBytes = 3 * sampleBytes;
    for (std::uint32_t line = first; line < end; ++line) {
        std::uint8_t* p = block + std::size_t{line} * bytesPerLine;
        for (std::uint32_t i = 0; i < bytesPerLine; ++i)
            p[i] = values[i % pixelBytes / sampleBytes];
    }
}

} // namespace tovarin::engine

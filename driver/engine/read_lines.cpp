// Per-line transforms of the read path: planar re-pack, mirroring, 1-bit reduction and padding.
#include "read_pipeline.h"

#include <algorithm>
#include <array>
#include <cstring>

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

} // namespace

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

} // namespace tovarin::engine

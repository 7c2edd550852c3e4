// The 33 x 33 x 33 RGB table read from a ".dat" file, applied by tetrahedral interpolation and a gamma table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tovarin::colour {

class CTetraLut33 {
public:
    static constexpr std::size_t kTableBytes = 33 * 33 * 33 * 3;
    static constexpr std::size_t kHeaderBytes = 100;

    CTetraLut33();

    // 0 at once when the path holds no ".dat". Otherwise reads the whole table from a regular file, rebuilds
    // the gamma table and returns 1; a missing file fills the identity and returns 0; a file that is short,
    // a folder, a FIFO or a device returns 0 and leaves both tables as they were.
    int Load();
    // The table part of a table file held in memory (bytes after the 100-byte header), then the gamma table.
    void LoadBytes(std::span<const std::uint8_t> file);
    // Converts n three-byte pixels in place.
    void Apply(std::uint8_t* pixels, std::size_t n) const;
    void Interpolate(int r, int g, int b, int out[3]) const;
    void BuildGammaTable();
    void FillIdentity();

    const char* path = nullptr; // the caller's string, read only during Load
    std::int32_t ByteOrder = 0;
    std::uint16_t GammaPercent = 0;
    std::array<std::uint8_t, kTableBytes> table{};
    std::array<std::int32_t, 256> GammaTable{};
    std::array<std::uint8_t, 33> node{};
};

} // namespace tovarin::colour

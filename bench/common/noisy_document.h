// A colour page like a scan of a printed document, as a PPM file a virtual scanner can hold.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tovarin::bench {

// Smooth areas and edges under sensor noise of a few levels, which is what makes scans hard to
// compress.
inline void writeNoisyDocument(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height)
{
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << ' ' << height << "\n255\n";
    std::vector<std::uint8_t> row(std::size_t{width} * 3);
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const bool ink = (x / 40 + y / 60) % 7 == 0;
            const int base[3] = {ink ? 40 : 235 - static_cast<int>(x * 30 / width), ink ? 45 : 232,
                                 ink ? 60 : 220 - static_cast<int>(y * 25 / height)};
            for (int k = 0; k < 3; ++k) {
                seed = seed * 1664525u + 1013904223u;
                const int v = base[k] + static_cast<int>(seed >> 28) - 8;
                row[std::size_t{x} * 3 + k] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
            }
        }
        out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
    }
}

} // namespace tovarin::bench

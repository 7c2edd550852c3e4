// Reduction of calibration lines to shading gains.
#include "shading.h"

#include <algorithm>

namespace tovarin::engine {

// Turns white calibration lines into one gain per column. The check has to pass first, because the
// reduction divides by the channel count and gathers a column in a fixed array. Each column is
// then trimmed of its lowest third, averaged and inverted into a gain.
bool ShadingGeometryUsable(const ShadingGeometry& g)
{
    if (g.channels == 0 || g.pixels == 0 || g.bytesPerSample == 0)
        return false;
    const std::uint32_t samples = g.lines / g.channels;
    return samples >= 1 && samples <= kMaxShadingSamples;
}

std::vector<std::uint16_t> ComputeShadingGains(const ShadingGeometry& g, std::span<const std::uint8_t> data)
{
    const bool wide = g.bytesPerSample == 2;
    const std::uint32_t sampleBytes = wide ? 2 : 1;
    const std::uint32_t columns = g.pixels * g.channels;
    const std::uint32_t n = g.lines / g.channels;
    std::vector<std::uint16_t> table(columns, 0);
    std::array<std::uint32_t, kMaxShadingSamples> column{};

    for (std::uint32_t j = 0; j < columns; ++j) {
        for (std::uint32_t line = 0; line < n; ++line) {
            const std::size_t at = (std::size_t{line} * columns + j) * sampleBytes;
            // Eight-bit samples are raised to the 12-bit range, 255 becoming 4080.
            std::uint32_t v = wide ? static_cast<std::uint32_t>(data[at] | (data[at + 1] << 8))
                                   : std::uint32_t{data[at]} * 16;
            // Out-of-range samples count as darkest, so they are dropped first.
            column[line] = v > 4095 ? 0 : v;
        }
        const std::uint32_t dropped = n / 3;
        std::nth_element(column.begin(), column.begin() + dropped, column.begin() + n);
        std::uint64_t sum = 0;
        for (std::uint32_t k = dropped; k < n; ++k)
            sum += column[k];
        const std::uint32_t average = static_cast<std::uint32_t>(sum / (n - dropped));
        // With the default target and base, an average of 3000 gives 2795; 2048 or less reaches
        // the limit.
        std::uint32_t gain = average == 0 ? 4095 : g.targets[j % 3] * g.base / average;
        gain = std::min<std::uint32_t>(gain, 4095);
        // Planar order: with 100 pixels, column 4 goes to 1 + 100 = 101.
        const std::size_t index = (g.channels == 1 || g.keepInterleaved) ? j : j / 3 + (j % 3) * g.pixels;
        table[index] = static_cast<std::uint16_t>(gain * 16);
    }
    return table;
}

} // namespace tovarin::engine

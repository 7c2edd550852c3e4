// Reference area averaging for the host scaler's tests, computed from overlaps rather than walked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tovarin::engine::testing {

// Reference area averaging over a whole page: output sample j >= 1 is the overlap-weighted mean of
// the source samples covering [(j-1) S, j S) on a grid where each source sample is D wide; sample
// 0 is copied.
inline std::vector<std::uint8_t> areaAverage(const std::vector<std::uint8_t>& in, std::uint32_t inCount,
                                      std::uint32_t outCount, std::uint32_t unit, std::uint32_t repeat,
                                      std::uint32_t d, std::uint32_t s)
{
    // `unit` bytes per sample (channels averaged apart), `repeat` independent rows.
    std::vector<std::uint8_t> out(std::size_t{repeat} * outCount * unit);
    for (std::uint32_t row = 0; row < repeat; ++row) {
        for (std::uint32_t j = 0; j < outCount; ++j) {
            for (std::uint32_t k = 0; k < unit; ++k) {
                std::uint64_t value = 0;
                if (j == 0) {
                    value = in[std::size_t{row} * inCount * unit + k];
                } else {
                    std::uint64_t sum = 0;
                    const std::uint64_t lo = std::uint64_t{j - 1} * s, hi = std::uint64_t{j} * s;
                    for (std::uint32_t r = 1; r < inCount; ++r) {
                        const std::uint64_t a = std::uint64_t{r - 1} * d, b = std::uint64_t{r} * d;
                        const std::uint64_t overlap = std::min(b, hi) > std::max(a, lo) ? std::min(b, hi) - std::max(a, lo) : 0;
                        if (overlap)
                            sum += overlap * in[(std::size_t{row} * inCount + r) * unit + k];
                        if (a >= hi)
                            break;
                    }
                    value = sum / s;
                }
                out[(std::size_t{row} * outCount + j) * unit + k] = static_cast<std::uint8_t>(value);
            }
        }
    }
    return out;
}

// A page scaled as the driver does it: X over the pixels of each line (`unit` bytes a pixel), then Y over
// each byte column of the X-scaled lines.
inline std::vector<std::uint8_t> areaAveragePage(const std::vector<std::uint8_t>& page, std::uint32_t pixels,
                                                 std::uint32_t lines, std::uint32_t unit, std::uint32_t outPixels,
                                                 std::uint32_t outLines, std::uint32_t dx, std::uint32_t sx,
                                                 std::uint32_t dy, std::uint32_t sy)
{
    const auto x = areaAverage(page, pixels, outPixels, unit, lines, dx, sx);
    const std::uint32_t bpl = outPixels * unit;
    std::vector<std::uint8_t> out(std::size_t{bpl} * outLines);
    std::vector<std::uint8_t> column(lines);
    for (std::uint32_t col = 0; col < bpl; ++col) {
        for (std::uint32_t y = 0; y < lines; ++y)
            column[y] = x[std::size_t{y} * bpl + col];
        const auto scaled = areaAverage(column, lines, outLines, 1, 1, dy, sy);
        for (std::uint32_t y = 0; y < outLines; ++y)
            out[std::size_t{y} * bpl + col] = scaled[y];
    }
    return out;
}

} // namespace tovarin::engine::testing

// Host shading: per-column white-reference gains computed from the scanner's calibration lines.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tovarin::engine {

// The calibration format block (4 or 32 bytes as read; P already in host order).
struct CalibrationInfo {
    std::array<std::uint8_t, 32> raw{};

    [[nodiscard]] std::uint16_t pixels() const { return static_cast<std::uint16_t>(raw[0] | (raw[1] << 8)); }
    [[nodiscard]] std::uint8_t bytesPerSample() const { return raw[2]; }
    [[nodiscard]] std::uint8_t lines() const { return raw[3]; }
    [[nodiscard]] std::uint8_t request() const { return raw[4]; }
    [[nodiscard]] std::uint8_t flags() const { return raw[5]; }
    [[nodiscard]] std::uint16_t target(int channel) const
    {
        return static_cast<std::uint16_t>((raw[9 + 2 * channel] << 8) | raw[10 + 2 * channel]);
    }
};

// Most calibration lines one column may carry.
inline constexpr std::uint32_t kMaxShadingSamples = 50;

struct ShadingGeometry {
    std::uint32_t pixels = 0;        // P
    std::uint32_t bytesPerSample = 1; // B: 2 = 16-bit little-endian samples
    std::uint32_t lines = 0;         // L, counted per single channel
    std::uint32_t channels = 1;
    bool keepInterleaved = false;    // store gains in column order even for three channels
    std::array<std::uint32_t, 3> targets{4095, 4095, 4095};
    std::uint32_t base = 2048;
};

// Whether the data can be reduced: a sample size, and at least one and at most kMaxShadingSamples
// lines per column.
bool ShadingGeometryUsable(const ShadingGeometry& g);

// Gains x 16 for P x channels columns (planar R, G, B unless one channel or kept interleaved):
// the darkest third of each column's samples is dropped and the rest averaged; a zero average
// gives the largest gain 4095. `data` holds B x P x L bytes. Precondition: usable.
std::vector<std::uint16_t> ComputeShadingGains(const ShadingGeometry& g, std::span<const std::uint8_t> data);

} // namespace tovarin::engine

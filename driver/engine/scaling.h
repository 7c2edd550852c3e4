// Host-side area-averaging reduction of scanner lines (wide-format model below 300 dpi).
#pragma once

#include <cstdint>
#include <vector>

namespace tovarin::engine {

// Source and target geometry of host scaling, in the order the window code fills it.
struct ScaleSettingsRecord {
    std::uint8_t bitsPerChannel = 0;
    std::uint8_t channels = 0;
    std::uint8_t targetBitsPerPixel = 0;
    std::uint8_t sourceBitsPerPixel = 0;
    std::uint32_t sourcePixels = 0;
    std::uint32_t targetPixels = 0;
    std::uint32_t sourceLines = 0;
    std::uint32_t targetLines = 0;
    std::uint32_t active = 0; // set at the start of a page; the first block sets the state up
    std::uint32_t sourceXResolution = 0;
    std::uint32_t targetXResolution = 0;
    std::uint32_t sourceYResolution = 0;
    std::uint32_t targetYResolution = 0;
};

// Reduced ratio of two resolutions by repeated subtraction; gcd(0, x) is taken as x so that a zero
// never loops.
std::uint32_t ResolutionGcd(std::uint32_t a, std::uint32_t b);

// Per-page scaler state, kept across the blocks of one page.
class Scaler {
public:
    // Scales `inLines` lines of `inBytesPerLine` bytes into `out` (room for `outCapacity` bytes),
    // lines of `outBytesPerLine` bytes; `outLines` receives the lines written by this block.
    // Returns 1, or 0 when the geometry is unusable or the output would not fit.
    int scaleBlock(ScaleSettingsRecord& settings, std::uint8_t* out, std::uint32_t outCapacity,
                   std::uint32_t& outLines, std::uint32_t outBytesPerLine, const std::uint8_t* in,
                   std::uint32_t inLines, std::uint32_t inBytesPerLine);

private:
    bool scaleLineX(const ScaleSettingsRecord& s, const std::uint8_t* in, std::uint32_t inBytesPerLine,
                    std::uint8_t* out, std::uint32_t outBytesPerLine) const;
    bool scaleY(bool firstBlock, std::uint8_t* out, std::uint32_t outCapacity,
                std::uint32_t& outLines, std::uint32_t lineBytes, const std::uint8_t* in, std::uint32_t inLines);

    std::uint32_t dx_ = 1, sx_ = 1; // target : source in X
    std::uint32_t dy_ = 1, sy_ = 1; // target : source in Y
    std::vector<double> accumulators_;
    std::uint32_t weightLeft_ = 0;    // remaining weight of the output line being built
    std::uint32_t linesExpected_ = 0; // output lines the page still owes
};

} // namespace tovarin::engine

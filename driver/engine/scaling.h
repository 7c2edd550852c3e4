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

// floor(n / d) as a multiply and a shift, exact for every n up to 255 * d (the largest weighted sum).
struct ExactDivider {
    void set(std::uint32_t d);
    std::uint32_t operator()(std::uint64_t n) const
    {
        return static_cast<std::uint32_t>(wide != 0 ? (n * wide) >> 40 : n / divisor);
    }
    std::uint32_t divisor = 1;
    std::uint64_t wide = 0; // multiplier for a shift of 40; 0 for divisors too large for it
    // A 32-bit multiplier and shift that are exact too, so that line loops vectorise; 0 when none is.
    std::uint32_t narrow = 0, narrowShift = 0;
};

// Per-page scaler state, kept across the blocks of one page.
class Scaler {
public:
    // Scales `inLines` lines of `inBytesPerLine` bytes into `out` (room for `outCapacity` bytes),
    // lines of `outBytesPerLine` bytes; `outLines` receives the lines written by this block.
    // One-bit lines (dark = 1) are averaged as grey 0 / 255 and reduced back to bits; 8-bit grey
    // lines with a one-bit target are averaged and reduced the same way.
    // Returns 1, or 0 when the geometry is unusable or the output would not fit.
    int scaleBlock(ScaleSettingsRecord& settings, std::uint8_t* out, std::uint32_t outCapacity,
                   std::uint32_t& outLines, std::uint32_t outBytesPerLine, const std::uint8_t* in,
                   std::uint32_t inLines, std::uint32_t inBytesPerLine);

private:
    struct Tap {
        std::uint32_t pixel, weight;
    };
    void startPage(const ScaleSettingsRecord& s);
    void planX(std::uint32_t targetPixels);
    bool scaleLineX(const ScaleSettingsRecord& s, const std::uint8_t* in, std::uint32_t inBytesPerLine,
                    std::uint8_t* out, std::uint32_t outBytesPerLine) const;
    // The planned-weights case of scaleLineX, after its checks of the line lengths.
    bool scaleLineXByWeights(const ScaleSettingsRecord& s, const std::uint8_t* in, std::uint32_t inBytesPerLine,
                             std::uint8_t* out) const;
    bool scaleY(bool firstBlock, std::uint8_t* out, std::uint32_t outCapacity,
                std::uint32_t& outLines, std::uint32_t lineBytes, const std::uint8_t* in, std::uint32_t inLines);
    bool scaleOneBitBlock(const ScaleSettingsRecord& s, bool firstBlock, std::uint8_t* out, std::uint32_t outCapacity,
                          std::uint32_t& outLines, std::uint32_t outBytesPerLine, const std::uint8_t* in,
                          std::uint32_t inLines, std::uint32_t inBytesPerLine);

    std::uint32_t dx_ = 1, sx_ = 1; // target : source in X
    std::uint32_t dy_ = 1, sy_ = 1; // target : source in Y
    ExactDivider divideX_, divideY_;
    // Output pixel j >= 1 of a line sums taps [tapStart_[j - 1], tapStart_[j]); planned once per page.
    std::vector<Tap> taps_;
    std::vector<std::uint32_t> tapStart_;
    std::uint32_t tapsTarget_ = 0;      // target pixels the taps were planned for
    std::uint32_t tapsInputPixels_ = 0; // input pixels a line needs for them
    std::vector<std::uint32_t> accumulators_; // whole-number weighted sums of the output line being built
    std::uint32_t weightLeft_ = 0;    // remaining weight of the output line being built
    std::uint32_t linesExpected_ = 0; // output lines the page still owes
    // Block buffers, kept so that blocks do not allocate: X-scaled lines, and for one-bit data the grey
    // input and the grey output.
    std::vector<std::uint8_t> work_, greyIn_, greyOut_;
};

} // namespace tovarin::engine

// Integer colour engine: turns a 16-bit A2B LUT into cell, coefficient and output tables and converts pixels.
#pragma once

#include "colour/icc_file.h"
#include "colour/output_space.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovarin::colour {

inline constexpr std::int32_t kStatusReady = 13;
inline constexpr std::int32_t kStatusNone = 14;
inline constexpr std::int32_t kDataType8 = 0;
inline constexpr std::int32_t kDataType16 = 1;

// Conversion of a double toward zero; values outside the 32-bit range saturate and NaN gives 0.
std::int32_t Trunc(double v);

// Node encodings of the colour grid (L in 0..100, a and b in -128..127). Encoding is deliberately not the
// exact inverse of decoding: the high byte of L is (trunc(L) * 255) / 100.
double DecodeL16(std::uint16_t v);
double DecodeAb16(std::uint16_t v);
std::uint16_t EncodeL16(double L);
std::uint16_t EncodeAb16(double x);

// Lab / LCh / RGB of one node while the colour stage is built.
struct LchColor {
    double L = 0, chroma = 0, hue = 0, a = 0, b = 0;
    double R = 0, G = 0, B = 0;

    void SetLab(double l, double aa, double bb);
    void Shift(double dL, double dC, double dH);
    // Lab relative to D50 to linear RGB 0..255.
    void ToRgb();
};

class CIccEngineBase : public TV_CObject {};

// Builder of the input stage: the profile's input curves evaluated at every 16-bit value.
class CIccEngineInputTable33 : public CIccEngineBase {
public:
    CIccEngineInputTable33();
    void Build(const CLut16Type& tag, std::int32_t dataType);
    virtual void InterpolateCurves(std::int32_t x0, std::int32_t x1, std::int32_t x2, std::int32_t out[3]) const;

    double step = 0;
    std::vector<std::int32_t> curves;  // 3 x 4096
    std::vector<std::int32_t> mapped;  // 3 x 65536

    std::int32_t* Curve(int c) { return &curves[static_cast<std::size_t>(c) * 4096]; }
    std::int32_t* Mapped(int c) { return &mapped[static_cast<std::size_t>(c) * 65536]; }
};

// Builder of the colour stage: the LUT's grid, resampled and converted to RGB.
class CIccEngineColorTable33 : public CIccEngineBase {
public:
    static constexpr int kStride = 33;

    CIccEngineColorTable33();
    virtual void Load(const CLut16Type& tag);
    void AdjustLch(double dL, double dC, double dH);
    // Re-encodes every node of an XYZ-based grid as the Lab that the stage decodes: the tag's output curves
    // first (they belong to the XYZ values), then XYZ (u1Fixed15, D50) to Lab in double precision.
    void ConvertXyzNodesToLab(const CLut16Type& tag);
    void Resample(int m);
    // Tetrahedral interpolation at 16-bit input coordinates on the current grid.
    void InterpolateAt(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t out[3]) const;
    void ConvertNodesToRgb();

    std::uint16_t* Node(int a, int b, int c) {
        return &grid[((static_cast<std::size_t>(a) * kStride + b) * kStride + c) * 4];
    }
    const std::uint16_t* Node(int a, int b, int c) const {
        return &grid[((static_cast<std::size_t>(a) * kStride + b) * kStride + c) * 4];
    }

    std::vector<std::uint16_t> grid; // 33 x 33 x 33 nodes of 4 values
    std::vector<std::int32_t> positions;
    double step = 0;
    std::int32_t gridShift = 11;
    std::int32_t points = 0;
    std::int32_t outputChannels = 0;
    // Set before Load when the profile's connection space is XYZ: Load then converts the nodes to Lab first.
    bool xyzConnection = false;

private:
    void StoreGrid(int m, const std::vector<std::int32_t>& nodes);
};

// Builder of the output stage: the profile's output curves (or a caller's byte curves) at every 16-bit value.
class CIccEngineOutputTable33 : public CIccEngineBase {
public:
    CIccEngineOutputTable33();
    virtual void Load(const CLut16Type& tag);
    virtual void InterpolateCurves(std::int32_t x, std::int32_t out[4]) const;
    void SetCurves8(const std::uint8_t* c0, const std::uint8_t* c1, const std::uint8_t* c2, int count);
    void ReduceTo8Bit();

    double step1 = 0, step2 = 0;
    // Set before Load for XYZ-based profiles, whose output curves were already applied to the grid: Load
    // then builds the identity curves that replace tables of one or two entries.
    bool identityCurves = false;
    std::int32_t channels = 0;
    std::int32_t entries = 0;
    std::vector<std::int32_t> curves;  // 4 x 4096
    std::vector<std::int32_t> outputs; // 4 x 65536

    std::int32_t* Curve(int c) { return &curves[static_cast<std::size_t>(c) * 4096]; }
    std::int32_t* Output(int c) { return &outputs[static_cast<std::size_t>(c) * 65536]; }
};

// The engine: one per process, driven by the exported functions.
class CIccEngineS {
public:
    static constexpr int kCells = 16 * 16 * 16;
    static constexpr int kBlockInts = 6 * 3 * 4; // 6 tetrahedra x 3 channels x {base, kx, ky, kz}

    CIccEngineS();
    virtual ~CIccEngineS() = default;
    CIccEngineS(const CIccEngineS&) = delete;
    CIccEngineS& operator=(const CIccEngineS&) = delete;

    // With an output space the tables follow the ICC encodings and convert into that space (lut16 and lut8
    // tables, grids up to 255 points, caller curves then act on the output values); without one they are
    // built by the historical arithmetic, bit for bit.
    std::int32_t SetProfile(const char* path, std::int32_t intent, std::int32_t dataType, double dL, double dC,
                            double dH, std::optional<OutputSpace> output = std::nullopt);
    // Same as SetProfile, reading the profile from memory (no name is remembered).
    std::int32_t SetProfileFromMemory(std::span<const std::uint8_t> bytes, std::int32_t dataType,
                                      std::optional<OutputSpace> output = std::nullopt);
    // The output space of the conformant tables, nothing for the historical ones.
    const std::optional<OutputSpace>& Output() const { return outputSpace_; }
    std::int32_t SetIntent(std::int32_t intent, std::int32_t dataType);
    std::int32_t AdjustLch(double dL, double dC, double dH);
    std::int32_t SetOutputCurves(const std::uint8_t* c0, const std::uint8_t* c1, const std::uint8_t* c2, int count);
    // Converts count pixels in place; the caller checks that the status is ready first.
    std::int32_t Convert(void* pixels, std::size_t count);
    void DeleteWorkingBuffer() { workingBuffer_.clear(); workingBuffer_.shrink_to_fit(); }

    // The per-pixel loops, equal in output: a portable one, and one doing the arithmetic of 8 pixels in AVX2
    // registers. A new engine takes the faster one this processor can run.
    enum class PixelPath { Portable, Avx2 };
    static bool PathAvailable(PixelPath path);
    // For tests and the benchmark: false, and nothing changed, when this processor cannot run the path.
    bool UsePixelPath(PixelPath path);
    PixelPath CurrentPixelPath() const { return path_; }
    // Buffers of at least kPixelsPerThread pixels a thread are split over up to this many threads (1: none);
    // a new engine uses one per processor. The output does not depend on the split.
    static constexpr std::size_t kPixelsPerThread = 1 << 17;
    void UseThreads(unsigned count) { threads_ = count == 0 ? 1 : count; }

    std::int32_t Status() const { return status_; }
    std::int32_t DataType() const { return dataType_; }
    std::int32_t Intent() const { return intent_; }
    const CIccFile& Profile() const { return profile_; }
    // Stage tables, for inspection.
    const std::vector<std::int32_t>& InputArray(int k) const { return input_[static_cast<std::size_t>(k)]; }
    const std::vector<std::int32_t>& Coefficients() const { return coefficients_; }
    const std::vector<std::int32_t>& OutputArray(int k) const { return output_[static_cast<std::size_t>(k)]; }

private:
    enum class TagChoice { Usable, Missing, NotLut16 };
    TagChoice ChooseTag(const CLut16Type** tag) const;
    const TV_CObject* ChooseConformantTag() const;
    std::int32_t BuildConformant(double dL, double dC, double dH, bool keepOutputs = false);
    void IdentityConformantOutputs();
    void ResetStages();
    std::int32_t BuildAll(const CLut16Type& tag, double dL, double dC, double dH);
    void BuildInputStage(const CLut16Type& tag);
    void BuildColorStage(const CLut16Type& tag, double dL, double dC, double dH);
    void BuildOutputStage(const CLut16Type& tag);
    void CopyOutputs(CIccEngineOutputTable33& builder);
    template <class Format, class Sample> void ConvertPixels(std::uint8_t* p, std::size_t count);
    void ConvertRange(std::uint8_t* p, std::size_t count);

    PixelPath path_;
    unsigned threads_;
    std::int32_t dataType_ = kStatusNone;
    std::int32_t status_ = kStatusNone;
    std::int32_t intent_ = 0;
    std::vector<std::uint8_t> workingBuffer_;
    std::int32_t adjustL_ = 0, adjustC_ = 0, adjustH_ = 0;
    std::optional<std::string> profileName_;
    std::optional<OutputSpace> outputSpace_;
    CIccFile profile_;
    std::array<std::vector<std::int32_t>, 6> input_;
    std::vector<std::int32_t> coefficients_;
    std::array<std::vector<std::int32_t>, 3> output_;

    // Compact copies of the stages for the per-pixel path, derived after every build. The grid nodes are
    // whole bytes shifted left by 8 and the fractions run 0..64, so every interpolated value is exactly
    // 4 * (A(64-hi) + B(hi-mid) + C(mid-lo) + D lo) for the bytes A..D of the tetrahedron's vertices: never
    // outside the output arrays, and only every fourth output entry is ever read.
    void DeriveFastInput();
    void DeriveFastGrid(const CIccEngineColorTable33& grid);
    void DeriveFastOutput();
    // Channel c's value v at c * (256 or 65536) + v: the channel's share of the cell's first node offset << 16 |
    // fraction << 9 | the channel's node stride; the low half sorts by fraction and still names the axis.
    std::vector<std::uint32_t> fastInput_;
    // For 16-bit data the same as cell << 7 | fraction, and the entry of each such code (see pixel_paths.h).
    std::vector<std::uint16_t> inputCodes_;
    std::vector<std::uint32_t> codeEntries_;
    // Conformant tables, 16-bit data: the entry of each run of values sharing one (see pixel_paths.h).
    std::vector<std::uint32_t> wordEntries_;
    // Node (x, y, z) at x * 289 + y * 17 + z, its three bytes in 16-bit lanes, so one multiply weights all
    // three channels without carries (each lane stays below 64 * 255).
    std::vector<std::uint64_t> fastGrid_;
    static constexpr std::size_t kFoldedOutputs = 64 * 255 + 1;
    // Channel c's entry i at c * kFoldedOutputs + i: the low 8 or 16 bits of output entry 4i.
    std::vector<std::uint8_t> output8_;
    std::vector<std::uint16_t> output16_;
    // Entries per channel in output8_ / output16_: kFoldedOutputs, or for conformant tables one per value.
    std::size_t folded_ = kFoldedOutputs;
    bool identityOutput_ = false; // conformant tables without caller curves
};

} // namespace tovarin::colour

// Area-averaging reduction of pixels and lines, weights kept as whole numbers across blocks.
#include "scaling.h"

#include "link/trace.h"
#include "read_pipeline.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace tovarin::engine {

std::uint32_t ResolutionGcd(std::uint32_t a, std::uint32_t b)
{
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    while (a != b) {
        if (a > b)
            a -= b;
        else
            b -= a;
    }
    return a;
}

namespace {

std::uint8_t truncatedAverage(double sum, std::uint32_t weight)
{
    const double v = sum / weight;
    return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

// Eight grey bytes per byte of one-bit data, most significant bit first: dark (1) is 0, light is 255.
constexpr std::array<std::uint64_t, 256> makeBitExpansion()
{
    std::array<std::uint64_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v)
        for (unsigned k = 0; k < 8; ++k)
            if (((v >> (7 - k)) & 1u) == 0)
                t[v] |= std::uint64_t{0xFF} << (8 * k);
    return t;
}
constexpr std::array<std::uint64_t, 256> kBitExpansion = makeBitExpansion();

void expandOneBitLine(const std::uint8_t* bits, std::uint32_t bytes, std::uint8_t* grey)
{
    for (std::uint32_t i = 0; i < bytes; ++i)
        std::memcpy(grey + 8 * std::size_t{i}, &kBitExpansion[bits[i]], 8);
}

// Adds a whole line with one weight to the sums.
void accumulateLine(std::uint32_t* sums, const std::uint8_t* line, std::uint32_t bytes, std::uint32_t weight)
{
    for (std::uint32_t b = 0; b < bytes; ++b)
        sums[b] += line[b] * weight;
}

// Completes an output line with the first part of a split input line and starts the next with the rest.
void completeLine(std::uint32_t* sums, const std::uint8_t* line, std::uint32_t bytes, std::uint32_t weight,
                  std::uint32_t rest, std::uint8_t* out, const ExactDivider& divide)
{
    if (divide.narrow != 0) {
        const std::uint32_t m = divide.narrow, shift = divide.narrowShift;
        for (std::uint32_t b = 0; b < bytes; ++b) {
            out[b] = static_cast<std::uint8_t>(((sums[b] + line[b] * weight) * m) >> shift);
            sums[b] = line[b] * rest;
        }
        return;
    }
    for (std::uint32_t b = 0; b < bytes; ++b) {
        out[b] = static_cast<std::uint8_t>(divide(sums[b] + line[b] * weight));
        sums[b] = line[b] * rest;
    }
}

} // namespace

void ExactDivider::set(std::uint32_t d)
{
    divisor = std::max<std::uint32_t>(d, 1);
    // With m = floor(2^k / d) + 1 the error e = m d - 2^k lies in (0, d], and floor(n m / 2^k) = floor(n / d)
    // whenever n e < 2^k; the sums n reach 255 d.
    const std::uint64_t top = std::uint64_t{255} * divisor;
    wide = divisor < 65536 ? (std::uint64_t{1} << 40) / divisor + 1 : 0;
    narrow = narrowShift = 0;
    for (std::uint32_t k = 8; k < 32; ++k) {
        const std::uint64_t m = (std::uint64_t{1} << k) / divisor + 1;
        const std::uint64_t e = m * divisor - (std::uint64_t{1} << k);
        if (top * m < (std::uint64_t{1} << 32) && top * e < (std::uint64_t{1} << k)) {
            narrow = static_cast<std::uint32_t>(m);
            narrowShift = k;
            break;
        }
    }
}

void Scaler::startPage(const ScaleSettingsRecord& s)
{
    const std::uint32_t gx = ResolutionGcd(s.sourceXResolution, s.targetXResolution);
    dx_ = s.targetXResolution / gx;
    sx_ = s.sourceXResolution / gx;
    const std::uint32_t gy = ResolutionGcd(s.sourceYResolution, s.targetYResolution);
    dy_ = s.targetYResolution / gy;
    sy_ = s.sourceYResolution / gy;
    divideX_.set(sx_);
    divideY_.set(sy_);
    linesExpected_ = s.targetLines;
    taps_.clear();
    tapStart_.clear();
    tapsTarget_ = 0;
    tapsInputPixels_ = 0;
}

// The area weights of every output pixel after the first, walked once per page the way a line is read:
// an input pixel wholly inside the output pixel adds weight Dx, a split one adds what is left and carries
// the rest to the next output pixel. Only for Dx <= Sx, where every weight lies in 0..Sx.
void Scaler::planX(std::uint32_t targetPixels)
{
    taps_.clear();
    tapStart_.assign(1, 0);
    std::uint32_t j = 1, r = 1, p = sx_;
    tapsInputPixels_ = 0;
    while (j < targetPixels) {
        tapsInputPixels_ = r + 1;
        if (dx_ < p) {
            taps_.push_back({r, dx_});
            p -= dx_;
        } else {
            if (p != 0)
                taps_.push_back({r, p});
            tapStart_.push_back(static_cast<std::uint32_t>(taps_.size()));
            if (dx_ - p != 0 && j + 1 < targetPixels)
                taps_.push_back({r, dx_ - p});
            p += sx_ - dx_;
            ++j;
        }
        ++r;
    }
    tapsTarget_ = targetPixels;
}

bool Scaler::scaleLineXByWeights(const ScaleSettingsRecord& s, const std::uint8_t* in, std::uint32_t inBytesPerLine,
                                 std::uint8_t* out) const
{
    // scaleLineX has checked the line lengths and the pixel size.
    const std::uint32_t pixelBytes = s.sourceBitsPerPixel / 8u;
    const std::uint32_t channels = s.channels;
    if (tapsInputPixels_ > inBytesPerLine / pixelBytes)
        return false; // the source line is shorter than the ratio needs
    std::memcpy(out, in, pixelBytes);
    const std::uint32_t target = s.targetPixels;
    const ExactDivider& divide = divideX_;

    if (dx_ == 1 && sx_ == 2 && pixelBytes == 3 && channels == 3) {
        // 2:1 colour: output pixel j is the truncated mean of input pixels 2j - 1 and 2j, the six bytes at
        // 6j - 3, averaged three lanes at a time without carries between them.
        for (std::uint32_t j = 1; j < target; ++j) {
            const std::uint8_t* px = in + 6 * std::size_t{j} - 3;
            std::uint64_t w;
            if (j + 1 < target) {
                std::memcpy(&w, px, 8); // the two extra bytes belong to the next output pixel's inputs
            } else {
                std::uint32_t low;
                std::uint16_t high;
                std::memcpy(&low, px, 4);
                std::memcpy(&high, px + 4, 2);
                w = low | std::uint64_t{high} << 32;
            }
            if constexpr (std::endian::native == std::endian::big)
                w = __builtin_bswap64(w);
            const std::uint32_t a = static_cast<std::uint32_t>(w) & 0xFFFFFFu;
            const std::uint32_t b = static_cast<std::uint32_t>(w >> 24) & 0xFFFFFFu;
            const std::uint32_t mean = (a & b) + (((a ^ b) >> 1) & 0x7F7F7Fu);
            std::uint8_t* o = out + 3 * std::size_t{j};
            o[0] = static_cast<std::uint8_t>(mean);
            o[1] = static_cast<std::uint8_t>(mean >> 8);
            o[2] = static_cast<std::uint8_t>(mean >> 16);
        }
        return true;
    }
    if (dx_ == 1 && sx_ == 2 && pixelBytes == 1) {
        for (std::uint32_t j = 1; j < target; ++j)
            out[j] = static_cast<std::uint8_t>((in[2 * j - 1] + in[2 * j]) >> 1);
        return true;
    }
    const Tap* tap = taps_.data();
    if (pixelBytes == 3 && channels == 3) {
        for (std::uint32_t j = 1; j < target; ++j) {
            std::uint32_t s0 = 0, s1 = 0, s2 = 0;
            for (const Tap* end = taps_.data() + tapStart_[j]; tap != end; ++tap) {
                const std::uint8_t* px = in + 3 * std::size_t{tap->pixel};
                s0 += px[0] * tap->weight;
                s1 += px[1] * tap->weight;
                s2 += px[2] * tap->weight;
            }
            std::uint8_t* o = out + 3 * std::size_t{j};
            o[0] = static_cast<std::uint8_t>(divide(s0));
            o[1] = static_cast<std::uint8_t>(divide(s1));
            o[2] = static_cast<std::uint8_t>(divide(s2));
        }
        return true;
    }
    for (std::uint32_t j = 1; j < target; ++j) {
        std::uint32_t sums[8] = {};
        for (const Tap* end = taps_.data() + tapStart_[j]; tap != end; ++tap) {
            const std::uint8_t* px = in + std::size_t{tap->pixel} * pixelBytes;
            for (std::uint32_t k = 0; k < channels; ++k)
                sums[k] += px[k] * tap->weight;
        }
        std::uint8_t* o = out + std::size_t{j} * pixelBytes;
        for (std::uint32_t k = 0; k < channels; ++k)
            o[k] = static_cast<std::uint8_t>(divide(sums[k]));
    }
    return true;
}

bool Scaler::scaleLineX(const ScaleSettingsRecord& s, const std::uint8_t* in, std::uint32_t inBytesPerLine,
                        std::uint8_t* out, std::uint32_t outBytesPerLine) const
{
    const std::uint32_t pixelBytes = s.sourceBitsPerPixel / 8u;
    const std::uint32_t channels = s.channels;
    if (s.targetPixels == 0)
        return true;
    if (pixelBytes == 0 || channels > pixelBytes || std::uint64_t{s.targetPixels} * pixelBytes > outBytesPerLine ||
        pixelBytes > inBytesPerLine)
        return false;
    // Planned weights cover every ratio that reduces (or keeps) the width; widening keeps the sums in
    // double as it always has, since its weights can exceed the divisor.
    if (dx_ <= sx_ && s.channels <= 8 && tapsTarget_ == s.targetPixels)
        return scaleLineXByWeights(s, in, inBytesPerLine, out);
    const std::uint32_t inPixels = inBytesPerLine / pixelBytes;

    std::memcpy(out, in, pixelBytes);
    double sums[8] = {};
    std::uint32_t j = 1;
    std::uint32_t r = 1;
    std::uint32_t p = sx_;
    while (j < s.targetPixels) {
        if (r >= inPixels)
            return false; // the source line is shorter than the ratio needs
        const std::uint8_t* px = in + r * pixelBytes;
        if (dx_ < p) {
            for (std::uint32_t k = 0; k < channels; ++k)
                sums[k] += static_cast<double>(px[k]) * dx_;
            p -= dx_;
            ++r;
        } else {
            std::uint8_t* o = out + j * pixelBytes;
            for (std::uint32_t k = 0; k < channels; ++k) {
                sums[k] += static_cast<double>(px[k]) * p;
                o[k] = truncatedAverage(sums[k], sx_);
                sums[k] = static_cast<double>(px[k]) * (dx_ - p);
            }
            p += sx_ - dx_;
            ++r;
            ++j;
        }
    }
    return true;
}

bool Scaler::scaleY(bool firstBlock, std::uint8_t* out, std::uint32_t outCapacity,
                    std::uint32_t& outLines, std::uint32_t lineBytes, const std::uint8_t* in, std::uint32_t inLines)
{
    outLines = 0;
    std::uint32_t i = 0;
    std::uint32_t j = 0;
    if (firstBlock) {
        accumulators_.assign(lineBytes, 0);
        weightLeft_ = sy_;
        if (inLines == 0)
            return true;
        if (linesExpected_ == 0)
            return true;
        if (lineBytes > outCapacity)
            return false;
        std::memcpy(out, in, lineBytes);
        i = 1;
        j = 1;
        --linesExpected_;
    }
    if (accumulators_.size() != lineBytes)
        accumulators_.assign(lineBytes, 0);
    // Whole-number sums stay below 255 * Sy, so 32 bits hold them and the division is exact.
    std::uint32_t* sums = accumulators_.data();
    std::uint32_t p = weightLeft_;
    for (; i < inLines && linesExpected_ > 0; ++i) {
        const std::uint8_t* line = in + std::size_t{i} * lineBytes;
        if (dy_ < p) {
            accumulateLine(sums, line, lineBytes, dy_);
            p -= dy_;
        } else {
            if (std::uint64_t{j + 1} * lineBytes > outCapacity)
                return false;
            completeLine(sums, line, lineBytes, p, dy_ - p, out + std::size_t{j} * lineBytes, divideY_);
            p += sy_ - dy_;
            ++j;
            --linesExpected_;
        }
    }
    weightLeft_ = p;
    outLines = j;
    if (linesExpected_ == 0)
        std::vector<std::uint32_t>().swap(accumulators_);
    return true;
}

bool Scaler::scaleOneBitBlock(const ScaleSettingsRecord& s, bool firstBlock, std::uint8_t* out,
                              std::uint32_t outCapacity, std::uint32_t& outLines, std::uint32_t outBytesPerLine,
                              const std::uint8_t* in, std::uint32_t inLines, std::uint32_t inBytesPerLine)
{
    outLines = 0;
    const std::uint32_t target = s.targetPixels;
    // Bits are expanded to grey first; grey (8 bits) is scaled as it comes.
    const bool bits = s.sourceBitsPerPixel == 1;
    if (!bits && s.sourceBitsPerPixel != 8)
        return false;
    const std::uint32_t inPixels = bits ? inBytesPerLine * 8 : inBytesPerLine;
    // Grey lines hold every whole output byte's pixels; pixels past the target stay light (0 bits).
    const std::uint32_t greyLine = std::max(target, outBytesPerLine * 8);
    if (target == 0 || inBytesPerLine == 0)
        return false;
    ScaleSettingsRecord grey = s;
    grey.channels = 1;
    grey.sourceBitsPerPixel = grey.targetBitsPerPixel = 8;
    const bool reduceLines = s.targetYResolution < s.sourceYResolution;
    const bool scaleX = !reduceLines || s.targetXResolution < s.sourceXResolution;
    if (!scaleX && inPixels < target)
        return false;

    if (bits)
        greyIn_.resize(inPixels);
    work_.assign(std::size_t{greyLine} * inLines, 0xFF);
    for (std::uint32_t l = 0; l < inLines; ++l) {
        const std::uint8_t* source = in + std::size_t{l} * inBytesPerLine;
        if (bits) {
            expandOneBitLine(source, inBytesPerLine, greyIn_.data());
            source = greyIn_.data();
        }
        std::uint8_t* line = work_.data() + std::size_t{l} * greyLine;
        if (!scaleX)
            std::memcpy(line, source, target);
        else if (!scaleLineX(grey, source, inPixels, line, greyLine))
            return false;
    }
    const std::uint8_t* lines = work_.data();
    std::uint32_t count = inLines;
    if (reduceLines) {
        greyOut_.resize(std::size_t{greyLine} * std::max<std::uint32_t>(inLines, 1));
        if (!scaleY(firstBlock, greyOut_.data(), static_cast<std::uint32_t>(greyOut_.size()), count, greyLine,
                    work_.data(), inLines))
            return false;
        lines = greyOut_.data();
    }
    if (std::uint64_t{count} * outBytesPerLine > outCapacity)
        return false;
    for (std::uint32_t l = 0; l < count; ++l)
        ReduceToOneBit(lines + std::size_t{l} * greyLine, outBytesPerLine * 8, out + std::size_t{l} * outBytesPerLine);
    outLines = count;
    return true;
}

int Scaler::scaleBlock(ScaleSettingsRecord& s, std::uint8_t* out, std::uint32_t outCapacity, std::uint32_t& outLines,
                       std::uint32_t outBytesPerLine, const std::uint8_t* in, std::uint32_t inLines,
                       std::uint32_t inBytesPerLine)
{
    outLines = 0;
    if (s.targetXResolution == s.sourceXResolution && s.targetYResolution == s.sourceYResolution)
        return 1;
    if (s.sourceXResolution == 0 || s.sourceYResolution == 0 || s.targetXResolution == 0 ||
        s.targetYResolution == 0 || outBytesPerLine == 0)
        return 0;

    const bool firstBlock = s.active != 0;
    if (firstBlock)
        startPage(s);
    if (dx_ <= sx_ && tapsTarget_ != s.targetPixels)
        planX(s.targetPixels);

    bool ok = true;
    if (s.targetBitsPerPixel == 1 || s.sourceBitsPerPixel == 1) {
        ok = scaleOneBitBlock(s, firstBlock, out, outCapacity, outLines, outBytesPerLine, in, inLines, inBytesPerLine);
    } else if (s.targetYResolution < s.sourceYResolution) {
        if (s.targetXResolution < s.sourceXResolution) {
            // Bytes the X pass leaves alone (channels short of the pixel size, a longer caller line) read as
            // 0, as they always have.
            const std::size_t workBytes = std::size_t{outBytesPerLine} * inLines;
            if (s.channels * 8u < s.sourceBitsPerPixel ||
                std::uint64_t{s.targetPixels} * (s.sourceBitsPerPixel / 8u) < outBytesPerLine)
                work_.assign(workBytes, 0);
            else
                work_.resize(workBytes);
            for (std::uint32_t l = 0; ok && l < inLines; ++l)
                ok = scaleLineX(s, in + std::size_t{l} * inBytesPerLine, inBytesPerLine,
                                work_.data() + std::size_t{l} * outBytesPerLine, outBytesPerLine);
            if (ok) {
                link::DumpImage(work_.data(), static_cast<std::uint32_t>(work_.size()), "X_Scaled.raw");
                ok = scaleY(firstBlock, out, outCapacity, outLines, outBytesPerLine, work_.data(), inLines);
            }
            if (ok)
                link::DumpImage(out, outLines * outBytesPerLine, "Y_Scaled.raw");
        } else {
            // Lines keep their length here; a caller line longer than the source line would read
            // past the block.
            ok = outBytesPerLine <= inBytesPerLine &&
                 scaleY(firstBlock, out, outCapacity, outLines, outBytesPerLine, in, inLines);
        }
    } else {
        if (std::uint64_t{outBytesPerLine} * inLines > outCapacity)
            ok = false;
        for (std::uint32_t l = 0; ok && l < inLines; ++l)
            ok = scaleLineX(s, in + std::size_t{l} * inBytesPerLine, inBytesPerLine,
                            out + std::size_t{l} * outBytesPerLine, outBytesPerLine);
        if (ok)
            outLines = inLines;
    }
    s.active = 0;
    if (!ok)
        outLines = 0;
    else
        link::DumpImage(out, outLines * outBytesPerLine, "Scaled.raw");
    return ok ? 1 : 0;
}

} // namespace tovarin::engine

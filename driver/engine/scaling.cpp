// Area-averaging reduction of pixels and lines, weights kept as whole numbers across blocks.
#include "scaling.h"

#include "link/trace.h"

#include <algorithm>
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

} // namespace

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
        accumulators_.assign(lineBytes, 0.0);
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
        accumulators_.assign(lineBytes, 0.0);
    std::uint32_t p = weightLeft_;
    for (; i < inLines && linesExpected_ > 0; ++i) {
        const std::uint8_t* line = in + std::size_t{i} * lineBytes;
        if (dy_ < p) {
            for (std::uint32_t b = 0; b < lineBytes; ++b)
                accumulators_[b] += static_cast<double>(line[b]) * dy_;
            p -= dy_;
        } else {
            if (std::uint64_t{j + 1} * lineBytes > outCapacity)
                return false;
            std::uint8_t* o = out + std::size_t{j} * lineBytes;
            for (std::uint32_t b = 0; b < lineBytes; ++b) {
                accumulators_[b] += static_cast<double>(line[b]) * p;
                o[b] = truncatedAverage(accumulators_[b], sy_);
                accumulators_[b] = static_cast<double>(line[b]) * (dy_ - p);
            }
            p += sy_ - dy_;
            ++j;
            --linesExpected_;
        }
    }
    weightLeft_ = p;
    outLines = j;
    if (linesExpected_ == 0)
        std::vector<double>().swap(accumulators_);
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
    if (firstBlock) {
        const std::uint32_t gx = ResolutionGcd(s.sourceXResolution, s.targetXResolution);
        dx_ = s.targetXResolution / gx;
        sx_ = s.sourceXResolution / gx;
        const std::uint32_t gy = ResolutionGcd(s.sourceYResolution, s.targetYResolution);
        dy_ = s.targetYResolution / gy;
        sy_ = s.sourceYResolution / gy;
        linesExpected_ = s.targetLines;
    }

    bool ok = true;
    if (s.targetYResolution < s.sourceYResolution) {
        if (s.targetXResolution < s.sourceXResolution) {
            std::vector<std::uint8_t> work(std::size_t{outBytesPerLine} * inLines, 0);
            for (std::uint32_t l = 0; ok && l < inLines; ++l)
                ok = scaleLineX(s, in + std::size_t{l} * inBytesPerLine, inBytesPerLine,
                                work.data() + std::size_t{l} * outBytesPerLine, outBytesPerLine);
            if (ok) {
                link::DumpImage(work.data(), static_cast<std::uint32_t>(work.size()), "X_Scaled.raw");
                ok = scaleY(firstBlock, out, outCapacity, outLines, outBytesPerLine, work.data(), inLines);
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

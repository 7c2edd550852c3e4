// Deskew: the slant whose projection of the ink across the page gives the sharpest line profile
// (text lines and rules pile up in few bins when the projection follows them).
#include "imaging/deskew.h"

#include "page_luma.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

namespace tovarin::imaging {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSearchDegrees = 10.0;

struct Point {
    float x, y; // from the page centre, in reduced pixels
};

// Energy of the profile of rows `y - x*tan(angle)`: the sum of squared bin counts.
double ProfileEnergy(const std::vector<Point>& ink, double degrees, std::vector<std::uint32_t>& bins,
                     double offset) {
    std::fill(bins.begin(), bins.end(), 0u);
    const double slope = std::tan(degrees * kPi / 180.0);
    const auto last = static_cast<double>(bins.size() - 1);
    for (const Point& p : ink) {
        const double bin = std::clamp(p.y - p.x * slope + offset, 0.0, last);
        ++bins[static_cast<std::size_t>(bin)];
    }
    double energy = 0;
    for (auto n : bins) energy += static_cast<double>(n) * n;
    return energy;
}

} // namespace

SkewEstimate EstimateSkew(const PageBitmap& page) {
    SkewEstimate estimate;
    if (!page.Allocated()) return estimate;
    const int factor = std::max(1, (detail::Dpi(page) + 75) / 150);
    const int width = page.Width() / factor, height = page.Height() / factor;
    if (width < 16 || height < 16) return estimate;
    const int inkBelow = detail::InkBelow(detail::PaperLuma(page));

    // Ink points of the page reduced by averaging factor x factor blocks.
    detail::LumaRows rows(page);
    std::vector<std::uint8_t> line(static_cast<std::size_t>(page.Width()));
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(width));
    std::vector<Point> ink;
    const float cx = width / 2.0f, cy = height / 2.0f;
    const auto block = static_cast<std::uint32_t>(factor * factor);
    for (int y = 0; y < height; ++y) {
        std::fill(sums.begin(), sums.end(), 0u);
        for (int r = 0; r < factor; ++r) {
            rows.Read(y * factor + r, line.data());
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < factor; ++c)
                    sums[static_cast<std::size_t>(x)] += line[static_cast<std::size_t>(x * factor + c)];
        }
        for (int x = 0; x < width; ++x)
            if (sums[static_cast<std::size_t>(x)] < static_cast<std::uint32_t>(inkBelow) * block)
                ink.push_back({static_cast<float>(x) - cx, static_cast<float>(y) - cy});
    }
    // Too little ink to go by, or so much that it is a picture rather than lines.
    const double share = static_cast<double>(ink.size()) / (static_cast<double>(width) * height);
    if (ink.size() < 200 || share > 0.25) return estimate;

    const double reach = std::hypot(width, height) / 2 + 2;
    std::vector<std::uint32_t> bins(static_cast<std::size_t>(2 * reach) + 1);
    auto energy = [&](double degrees) { return ProfileEnergy(ink, degrees, bins, reach); };

    double best = 0, bestEnergy = -1, sum = 0;
    int count = 0;
    for (double d = -kSearchDegrees; d <= kSearchDegrees + 1e-9; d += 0.25) {
        const double e = energy(d);
        sum += e;
        ++count;
        if (e > bestEnergy) {
            bestEnergy = e;
            best = d;
        }
    }
    // Lines give one clear peak; a page without them looks much the same at every angle.
    if (bestEnergy < 1.3 * sum / count) return estimate;
    const double step = 0.02;
    double fine = best, fineEnergy = bestEnergy;
    for (double d = best - 0.3; d <= best + 0.3 + 1e-9; d += step) {
        const double e = energy(d);
        if (e > fineEnergy) {
            fineEnergy = e;
            fine = d;
        }
    }
    // The top of a parabola through the best step and its neighbours.
    const double left = energy(fine - step), right = energy(fine + step);
    const double curve = left - 2 * fineEnergy + right;
    if (curve < 0) fine += std::clamp(0.5 * (left - right) / curve * step, -step, step);
    estimate.found = std::abs(fine) <= kSearchDegrees;
    estimate.degrees = fine;
    return estimate;
}

int RotatePage(PageBitmap& page, double degrees) {
    if (!page.Allocated()) return kInvalidBitmap;
    const int bpp = page.BitsPerPixel();
    if (bpp != 1 && bpp != 8 && bpp != 24) return kInvalidBitmap;
    const int width = page.Width(), height = page.Height();
    const int channels = bpp == 24 ? 3 : 1;

    // The source: the page itself for grey and colour, its grey rendering for 1-bit pages.
    std::vector<std::uint8_t> source;
    std::size_t stride = 0;
    std::array<std::uint8_t, 3> fill{};
    try {
        if (bpp == 1) {
            stride = static_cast<std::size_t>(width);
            source.resize(stride * static_cast<std::size_t>(height));
            detail::LumaRows rows(page);
            for (int y = 0; y < height; ++y) rows.Read(y, source.data() + stride * static_cast<std::size_t>(y));
            fill[0] = detail::PaperLuma(page) >= 128 ? 255 : 0;
        } else {
            stride = page.BytesPerLine();
            source.assign(page.Pixels(), page.Pixels() + stride * static_cast<std::size_t>(height));
            // The paper: the median of each channel over every fourth pixel.
            for (int c = 0; c < channels; ++c) {
                std::array<std::uint64_t, 256> histogram{};
                std::uint64_t total = 0;
                for (int y = 0; y < height; y += 4)
                    for (int x = 0; x < width; x += 4, ++total)
                        ++histogram[source[stride * static_cast<std::size_t>(y) +
                                           static_cast<std::size_t>(x * channels + c)]];
                std::uint64_t seen = 0;
                int v = 0;
                while (v < 255 && 2 * (seen + histogram[static_cast<std::size_t>(v)]) < total)
                    seen += histogram[static_cast<std::size_t>(v++)];
                fill[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(v);
            }
        }
    } catch (const std::bad_alloc&) {
        return kNoMemoryForImage;
    }

    const double radians = degrees * kPi / 180.0;
    const double cosA = std::cos(radians), sinA = std::sin(radians);
    const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
    const int sourceChannels = bpp == 1 ? 1 : channels;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width * sourceChannels));
    for (int y = 0; y < height; ++y) {
        const double dy = y - cy;
        for (int x = 0; x < width; ++x) {
            // Where this pixel comes from: the inverse turn.
            const double dx = x - cx;
            const double sx = cx + dx * cosA + dy * sinA;
            const double sy = cy - dx * sinA + dy * cosA;
            const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
            const double fx = sx - x0, fy = sy - y0;
            for (int c = 0; c < sourceChannels; ++c) {
                auto at = [&](int px, int py) -> double {
                    if (px < 0 || py < 0 || px >= width || py >= height) return fill[static_cast<std::size_t>(c)];
                    return source[stride * static_cast<std::size_t>(py) + static_cast<std::size_t>(px * sourceChannels + c)];
                };
                const double v = (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
                                 (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
                out[static_cast<std::size_t>(x * sourceChannels + c)] = static_cast<std::uint8_t>(v + 0.5);
            }
        }
        std::uint8_t* row = page.Row(y);
        if (bpp == 1) {
            // Back to bits under the palette's meaning of a set bit.
            const bool zeroIsWhite = page.Palette().empty() || page.ZeroIsWhite();
            std::fill(row, row + page.BytesPerLine(), std::uint8_t{0});
            for (int x = 0; x < width; ++x) {
                const bool white = out[static_cast<std::size_t>(x)] >= 128;
                if (white != zeroIsWhite) row[x >> 3] = static_cast<std::uint8_t>(row[x >> 3] | (0x80 >> (x & 7)));
            }
        } else {
            std::copy(out.begin(), out.end(), row);
        }
    }
    return kSuccess;
}

int Deskew(PageBitmap& page, double* corrected) {
    if (corrected) *corrected = 0;
    const SkewEstimate skew = EstimateSkew(page);
    if (!skew.found || std::abs(skew.degrees) < 0.05) return page.Allocated() ? kSuccess : kInvalidBitmap;
    const int result = RotatePage(page, -skew.degrees);
    if (result == kSuccess && corrected) *corrected = skew.degrees;
    return result;
}

} // namespace tovarin::imaging

// Document detection in a prescan: the background is what the image border shows; the document is
// the box around the rows and columns where enough pixels differ clearly from it.
#include "imaging/imaging.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tovarin::imaging {
namespace {

struct Bgr {
    int b = 0, g = 0, r = 0;
};

int Distance(const std::uint8_t* p, const Bgr& c) {
    return std::max({std::abs(p[0] - c.b), std::abs(p[1] - c.g), std::abs(p[2] - c.r)});
}

int Median(std::vector<int>& v) {
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

} // namespace

Rect FindDocument(const ImageView& image) {
    const int w = image.width;
    const int h = image.height;
    if (image.pixels == nullptr || w < 4 || h < 4 || image.stride < static_cast<std::size_t>(w) * 3)
        return {};
    auto at = [&](int x, int y) {
        return image.pixels + static_cast<std::size_t>(y) * image.stride + static_cast<std::size_t>(x) * 3;
    };

    // The outermost two pixels all round: the scanner's cover or backing shows there.
    const int ring = 2;
    std::vector<const std::uint8_t*> border;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (y < ring || y >= h - ring || x < ring || x >= w - ring)
                border.push_back(at(x, y));
            else if (x == ring)
                x = w - ring - 1;
    std::vector<int> ch[3];
    for (auto& c : ch)
        c.reserve(border.size());
    for (const auto* p : border)
        for (int c = 0; c < 3; ++c)
            ch[c].push_back(p[c]);
    const Bgr background{Median(ch[0]), Median(ch[1]), Median(ch[2])};

    // Noise of the background: the typical distance of border pixels from it. The median keeps a
    // document that covers part of the border from counting as noise.
    std::vector<int> spread;
    spread.reserve(border.size());
    for (const auto* p : border)
        spread.push_back(Distance(p, background));
    const int noise = Median(spread);
    if (noise > 24) return Rect{0, 0, w, h}; // no uniform background shows: take everything
    const int threshold = std::max(24, 4 * noise);

    std::vector<int> rowCount(static_cast<std::size_t>(h), 0);
    std::vector<int> colCount(static_cast<std::size_t>(w), 0);
    // The ring itself is left out: scanners show edge effects there (a strip past the end of the
    // bed, a shadow of the lid); a document reaching the edge loses at most the ring's width.
    for (int y = ring; y < h - ring; ++y)
        for (int x = ring; x < w - ring; ++x)
            if (Distance(at(x, y), background) > threshold) {
                ++rowCount[static_cast<std::size_t>(y)];
                ++colCount[static_cast<std::size_t>(x)];
            }
    // A line belongs to the document when a few of its pixels differ; specks of one or two pixels
    // (dust, noise) do not make a line.
    const int rowMin = std::max(3, w / 100);
    const int colMin = std::max(3, h / 100);
    Rect r;
    int top = 0;
    while (top < h && rowCount[static_cast<std::size_t>(top)] < rowMin)
        ++top;
    int bottom = h;
    while (bottom > top && rowCount[static_cast<std::size_t>(bottom - 1)] < rowMin)
        --bottom;
    int left = 0;
    while (left < w && colCount[static_cast<std::size_t>(left)] < colMin)
        ++left;
    int right = w;
    while (right > left && colCount[static_cast<std::size_t>(right - 1)] < colMin)
        --right;
    if (top >= bottom || left >= right) return r;
    return Rect{left, top, right, bottom};
}

} // namespace tovarin::imaging

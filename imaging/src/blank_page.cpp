// Blank-side detection: ink pixels grouped into connected blots row by row (runs joined to the runs
// above them), so that specks and punch holes can be told from content without a copy of the page.
#include "imaging/blank_page.h"

#include "page_luma.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

namespace tovarin::imaging {

namespace {

// The figures hold for a root only; a blot joined into another keeps its old ones.
struct Blot {
    int left, top, right, bottom; // inclusive
    std::int64_t pixels = 0;
    std::int64_t inner = 0; // pixels inside the margins
};

// Blots joined under one root as runs touch (eight-neighbour connection).
class Blots {
  public:
    // The id indexes both vectors, which grow together. A new blot is its own parent, which marks
    // it as a root.
    int Add(int left, int right, int y) {
        const int id = static_cast<int>(blots_.size());
        blots_.push_back({left, y, right, y, 0, 0});
        parent_.push_back(id);
        return id;
    }
    // Points nodes on the way at their grandparents, so chains shorten with use: for 3-2-1-0,
    // asking for 3 links 2 to 1, steps to 1 and ends at 0.
    int Root(int id) {
        while (parent_[static_cast<std::size_t>(id)] != id) {
            auto& p = parent_[static_cast<std::size_t>(id)];
            p = parent_[static_cast<std::size_t>(p)];
            id = p;
        }
        return id;
    }
    int Join(int a, int b) {
        a = Root(a);
        b = Root(b);
        // Without this return, blots that already share a root would have their pixels added
        // twice.
        if (a == b) return a;
        // The lower id stays the root, so a parent's id is never above its child's.
        if (b < a) std::swap(a, b);
        Blot& into = blots_[static_cast<std::size_t>(a)];
        const Blot& from = blots_[static_cast<std::size_t>(b)];
        into.left = std::min(into.left, from.left);
        into.top = std::min(into.top, from.top);
        into.right = std::max(into.right, from.right);
        into.bottom = std::max(into.bottom, from.bottom);
        into.pixels += from.pixels;
        into.inner += from.inner;
        parent_[static_cast<std::size_t>(b)] = a;
        return a;
    }
    Blot& operator[](int id) { return blots_[static_cast<std::size_t>(id)]; }
    [[nodiscard]] int Count() const { return static_cast<int>(blots_.size()); }

  private:
    std::vector<Blot> blots_;
    std::vector<int> parent_;
};

// `blot` was a root when the run was stored but may have been joined since, so it goes through
// Root or Join before use.
struct Run {
    int left, right; // inclusive
    int blot;
};

} // namespace

BlankPageVerdict DetectBlankPage(const PageBitmap& page, const BlankPageOptions& options) {
    BlankPageVerdict verdict;
    if (!page.Allocated() || page.Width() <= 0 || page.Height() <= 0) return verdict;
    const int width = page.Width();
    const int height = page.Height();
    const double pxPerMm = detail::Dpi(page) / 25.4;
    const int margin = static_cast<int>(options.marginMm * pxPerMm + 0.5);
    // Capping each margin at a quarter of the page leaves at least half of it to measure, even on
    // a tiny page.
    const int innerLeft = std::min(margin, width / 4), innerRight = width - innerLeft;
    const int innerTop = std::min(margin, height / 4), innerBottom = height - innerTop;
    const int inkBelow = detail::InkBelow(detail::PaperLuma(page));

    detail::LumaRows rows(page);
    std::vector<std::uint8_t> line(static_cast<std::size_t>(width));
    std::vector<Run> above, current;
    Blots blots;
    for (int y = 0; y < height; ++y) {
        rows.Read(y, line.data());
        current.clear();
        // Runs come left to right, so `a` only moves forward: a run above that ends too far left
        // for this run cannot touch a later one. The inner scan restarts at `a`, as one wide run
        // above may touch several below.
        std::size_t a = 0;
        for (int x = 0; x < width;) {
            if (line[static_cast<std::size_t>(x)] >= inkBelow) {
                ++x;
                continue;
            }
            const int left = x;
            while (x < width && line[static_cast<std::size_t>(x)] < inkBelow) ++x;
            const int right = x - 1;
            int blot = -1;
            // Runs above that touch this one, diagonals included.
            while (a < above.size() && above[a].right < left - 1) ++a;
            // A run from 10 to 12 touches runs above that end at 9 or later and start at 13 or
            // earlier. The first gives its root and further ones are joined to it, as at the foot
            // of a U.
            for (std::size_t b = a; b < above.size() && above[b].left <= right + 1; ++b)
                blot = blot < 0 ? blots.Root(above[b].blot) : blots.Join(blot, above[b].blot);
            if (blot < 0) blot = blots.Add(left, right, y);
            // Taken after Add, which may move the blots in memory. The top needs no update, since
            // rows are read downwards.
            Blot& into = blots[blot];
            into.left = std::min(into.left, left);
            into.right = std::max(into.right, right);
            into.bottom = y;
            into.pixels += right - left + 1;
            // Counts the overlap with the inner area: a run from 50 to 69 with innerLeft at 59
            // adds 70 - 59 = 11 pixels.
            if (y >= innerTop && y < innerBottom)
                into.inner += std::max(0, std::min(right + 1, innerRight) - std::max(left, innerLeft));
            current.push_back({left, right, blot});
        }
        std::swap(above, current);
    }

    // About 7.5 pixels at 300 dpi. The longer side is compared, so a thin but long stroke still
    // counts as content.
    const double speck = 25.4 / 40.0 * pxPerMm; // 1/40 inch
    const double holeMin = 4.5 * pxPerMm, holeMax = 8.5 * pxPerMm, holeBand = 20.0 * pxPerMm;
    std::int64_t ink = 0;
    for (int id = 0; id < blots.Count(); ++id) {
        // Joined blots are already counted in their root.
        if (blots.Root(id) != id) continue;
        const Blot& b = blots[id];
        const double w = b.right - b.left + 1, h = b.bottom - b.top + 1;
        if (std::max(w, h) < speck) continue;
        const bool holeSize = w >= holeMin && w <= holeMax && h >= holeMin && h <= holeMax &&
                              w / h > 0.8 && w / h < 1.25;
        // A filled square has 1.0 and a thin ring far less than 0.6, so both stay content even at
        // a hole's size and place.
        const double fill = static_cast<double>(b.pixels) / (w * h); // a disc fills 0.785
        const bool nearEdge = b.left < holeBand || b.top < holeBand || width - 1 - b.right < holeBand ||
                              height - 1 - b.bottom < holeBand;
        if (holeSize && fill > 0.6 && fill < 0.9 && nearEdge) continue;
        // Size and shape were judged on the whole blot, but only its part inside the margins
        // counts as ink.
        ink += b.inner;
    }
    const double area = static_cast<double>(innerRight - innerLeft) * (innerBottom - innerTop);
    verdict.inkPercent = area > 0 ? 100.0 * static_cast<double>(ink) / area : 0.0;
    // A page exactly at the limit is not blank.
    verdict.blank = verdict.inkPercent < options.maxInkPercent;
    return verdict;
}

} // namespace tovarin::imaging

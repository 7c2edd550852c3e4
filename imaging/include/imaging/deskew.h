// Straightening a page scanned at a slant: the skew of its text lines or rules, and a rotation that undoes it.
#pragma once

#include "imaging/imaging.h"

namespace tovarin::imaging {

struct SkewEstimate {
    bool found = false;  // false for pages without lines to go by (blank sides, photographs)
    double degrees = 0;  // the lines' slant, positive when they run down to the right
};

// Measures the slant of a 1-, 8- or 24-bit page's text lines within +-10 degrees from projection
// profiles of its ink on a copy reduced to about 150 dpi.
[[nodiscard]] SkewEstimate EstimateSkew(const PageBitmap& page);

// Turns the page's content by `degrees` clockwise about the page's centre, in place and at the same
// size; corners that come in are filled with the paper's colour. Grey and colour pages are
// interpolated bilinearly; 1-bit pages go through grey and back (below half is black). kSuccess,
// kInvalidBitmap or kNoMemoryForImage.
[[nodiscard]] int RotatePage(PageBitmap& page, double degrees);

// Estimates the slant and, when there is one of at least 0.05 degrees, rotates it away. The slant
// corrected goes to `corrected` (0 when the page was left as it was). kSuccess or a RotatePage code.
[[nodiscard]] int Deskew(PageBitmap& page, double* corrected = nullptr);

} // namespace tovarin::imaging

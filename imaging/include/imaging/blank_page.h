// Telling a blank side from a sparse one: ink coverage after specks, margins and punch holes are set aside.
#pragma once

#include "imaging/imaging.h"

namespace tovarin::imaging {

struct BlankPageOptions {
    // A side whose ink covers less than this share of the page inside the margins (in percent) is
    // blank. The default lies between a blank side's leftovers (none, or a stray fibre) and the
    // smallest real content, a page number alone on an A4 side at 200 dpi.
    double maxInkPercent = 0.001;
    // The page's edges, where feed shadows and the paper's edge show, are left out (millimetres).
    double marginMm = 8.0;
};

struct BlankPageVerdict {
    bool blank = true;
    double inkPercent = 0.0; // ink that counted, in percent of the page inside the margins
};

// Looks at a 1-, 8- or 24-bit page (read in place, rows one at a time). Ink is what is clearly
// darker than the paper (text showing through from the rear is not); dots under about 0.6 mm
// (dust, noise) and punch holes near an edge (filled round blots of 4.5 to 8.5 mm within 20 mm
// of it) do not count. An empty page is blank.
[[nodiscard]] BlankPageVerdict DetectBlankPage(const PageBitmap& page, const BlankPageOptions& options = {});

} // namespace tovarin::imaging

// The automatic crop of a page already read: used on the feeder, where a prescan would feed (and
// lose) a sheet.
#pragma once

#include "imaging/imaging.h"

namespace tovarin::buttons {

// The document's rectangle in the page's pixels, found on a reduced copy of its first `rows` rows
// (the rows from the paper; the whole page when negative); empty when none.
[[nodiscard]] imaging::Rect FindDocumentOnPage(const imaging::PageBitmap& page, int rows = -1);

// Cuts `page` to `rect` (bi-level pages on whole bytes). False, and the page unchanged, when the
// rectangle is empty or the cut page cannot be allocated.
bool CropPage(imaging::PageBitmap& page, imaging::Rect rect);

} // namespace tovarin::buttons

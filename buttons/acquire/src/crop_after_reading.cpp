// The automatic crop of a feeder page from the page itself: the document is found on a reduced
// copy of the scanned page and the bitmap cut to it, so no sheet is fed for a prescan.
#include "acquire/crop_after_reading.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tovarin::buttons {
namespace {

// The sample (0..255) of pixel x of a row, the same for every channel of grey and bi-level pages.
void PixelOf(const imaging::PageBitmap& page, const std::uint8_t* row, int x, std::uint8_t* bgr) {
    switch (page.BitsPerPixel()) {
    case 1: {
        // Entry 0 is white, entry 1 black.
        const bool black = (row[x / 8] >> (7 - x % 8)) & 1;
        bgr[0] = bgr[1] = bgr[2] = black ? 0 : 255;
        break;
    }
    case 8:
        bgr[0] = bgr[1] = bgr[2] = row[x];
        break;
    default:
        bgr[0] = row[3 * x + 2];
        bgr[1] = row[3 * x + 1];
        bgr[2] = row[3 * x];
        break;
    }
}

} // namespace

imaging::Rect FindDocumentOnPage(const imaging::PageBitmap& page, int rows) {
    if (!page.Allocated() || page.Width() <= 0 || page.Height() <= 0) return {};
    const int used = rows < 0 ? page.Height() : std::min(rows, page.Height());
    // About 75 pixels an inch is enough to find a document's edges.
    const int step = std::max(1, page.XResolution() / 75);
    const int width = page.Width() / step;
    const int height = used / step;
    if (width < 2 || height < 2) return {};
    std::vector<std::uint8_t> reduced(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = page.Row(y * step);
        for (int x = 0; x < width; ++x)
            PixelOf(page, row, x * step, &reduced[(static_cast<std::size_t>(y) * width + x) * 3]);
    }
    imaging::Rect r = imaging::FindDocument({reduced.data(), width, height, static_cast<std::size_t>(width) * 3});
    if (r.Empty()) return {};
    r.left *= step;
    r.top *= step;
    r.right = std::min(page.Width(), r.right * step + step);
    r.bottom = std::min(used, r.bottom * step + step);
    return r;
}

bool CropPage(imaging::PageBitmap& page, imaging::Rect r) {
    const int bits = page.BitsPerPixel();
    // Bi-level rows are cut on whole bytes.
    if (bits == 1) {
        r.left = r.left / 8 * 8;
        r.right = std::min(page.Width(), (r.right + 7) / 8 * 8);
    }
    r.left = std::clamp(r.left, 0, page.Width());
    r.right = std::clamp(r.right, r.left, page.Width());
    r.top = std::clamp(r.top, 0, page.Height());
    r.bottom = std::clamp(r.bottom, r.top, page.Height());
    if (r.Empty()) return false;
    imaging::PageBitmap cut;
    if (cut.Allocate(r.right - r.left, r.bottom - r.top, bits, page.Palette()) != imaging::kSuccess) return false;
    cut.SetResolution(page.XResolution(), page.YResolution());
    const std::size_t offset = static_cast<std::size_t>(r.left) * bits / 8;
    const std::size_t bytes = static_cast<std::size_t>(r.right - r.left) * bits / 8;
    for (int y = r.top; y < r.bottom; ++y)
        std::memcpy(cut.Row(y - r.top), page.Row(y) + offset, std::min(bytes, cut.BytesPerLine()));
    page = std::move(cut);
    return true;
}

} // namespace tovarin::buttons

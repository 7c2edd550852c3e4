// Page orientation: the engine's orientation detection, and exact quarter turns of a page.
#include "imaging/orientation.h"

#include "tesseract_image.h"

#include <tesseract/baseapi.h>

#include <new>

namespace tovarin::imaging {

struct OrientationDetector::Impl {
    tesseract::TessBaseAPI api;
    std::vector<std::uint8_t> grey;
};

OrientationDetector::OrientationDetector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OrientationDetector::~OrientationDetector() {
    if (impl_) impl_->api.End();
}

// Gives null and fills error when the orientation data cannot be loaded; on success error is left
// untouched. The osd data works with the older, non-LSTM recogniser, hence the engine mode.
std::unique_ptr<OrientationDetector> OrientationDetector::Create(std::string& error) {
    auto impl = std::make_unique<Impl>();
    detail::QuietEngine(impl->api);
    if (impl->api.Init(nullptr, "osd", tesseract::OEM_TESSERACT_ONLY) != 0) {
        error = "the orientation data is not installed (Debian: tesseract-ocr-osd)";
        return nullptr;
    }
    detail::QuietEngine(impl->api);
    impl->api.SetPageSegMode(tesseract::PSM_OSD_ONLY);
    return std::unique_ptr<OrientationDetector>(new OrientationDetector(std::move(impl)));
}

// Failure is not reported separately: a page the engine cannot take and a page without a
// detectable orientation both come back with the estimate as it was constructed.
OrientationEstimate OrientationDetector::Detect(const PageBitmap& page) {
    OrientationEstimate estimate;
    auto& api = impl_->api;
    if (!detail::SetEngineImage(api, page, impl_->grey)) return estimate;
    detail::OneThreadHere();
    int degrees = 0;
    float confidence = 0;
    const char* script = nullptr;
    float scriptConfidence = 0;
    // The engine reports how far the page is turned clockwise from upright (90: the text's tops
    // face right); the turn back is the rest of the circle.
    if (api.DetectOrientationScript(&degrees, &confidence, &script, &scriptConfidence)) {
        estimate.found = true;
        // The inner part brings degrees into 0 to 359 even when negative; the outer remainder
        // turns 360 back into 0. So 90 gives 270, 0 gives 0 and -90 gives 90.
        estimate.turn = (360 - ((degrees % 360) + 360) % 360) % 360;
        estimate.confidence = confidence;
    }
    api.Clear();
    return estimate;
}

// Turns clockwise by a multiple of 90; negative values work too, -90 becoming 270. The result is
// built in a second page and moved over the first only at the end, so an error leaves the page
// unchanged.
int TurnPage(PageBitmap& page, int degrees) {
    if (!page.Allocated()) return kInvalidBitmap;
    if (degrees % 90 != 0) return kInvalidParameter;
    const int turn = ((degrees % 360) + 360) % 360;
    if (turn == 0) return kSuccess;
    const int bits = page.BitsPerPixel();
    const int width = page.Width(), height = page.Height();
    const int outWidth = turn == 180 ? width : height, outHeight = turn == 180 ? height : width;
    PageBitmap turned;
    if (const int rc = turned.Allocate(outWidth, outHeight, bits, page.Palette()); rc != kSuccess) return rc;
    // A quarter turn swaps the axes, and the resolutions with them: 300 by 600 becomes 600 by 300.
    turned.SetResolution(turn == 180 ? page.XResolution() : page.YResolution(),
                         turn == 180 ? page.YResolution() : page.XResolution());
    // The move at the end replaces the whole page, so any attribute not copied to turned is lost.
    turned.SetSrgb(page.Srgb());
    turned.SetOutputProfile(page.OutputProfile());
    const int bytes = bits / 8;
    for (int y = 0; y < outHeight; ++y) {
        std::uint8_t* out = turned.Row(y);
        for (int x = 0; x < outWidth; ++x) {
            // The source pixel of (x, y) after a clockwise turn.
            int sx = x, sy = y;
            // For a page 4 wide and 3 high, output (0, 0) reads source (0, 2): the bottom left
            // corner moves to the top left. At 270 it reads (3, 0), the top right corner.
            if (turn == 90) {
                sx = y;
                sy = height - 1 - x;
            } else if (turn == 180) {
                sx = width - 1 - x;
                sy = height - 1 - y;
            } else {
                sx = width - 1 - y;
                sy = x;
            }
            const std::uint8_t* in = page.Row(sy);
            if (bits == 1) {
                // Only 1 bits are written, so this counts on the rows of a newly allocated page
                // being zero.
                if ((in[sx >> 3] >> (7 - (sx & 7))) & 1) out[x >> 3] = static_cast<std::uint8_t>(out[x >> 3] | (0x80 >> (x & 7)));
            } else {
                for (int c = 0; c < bytes; ++c) out[x * bytes + c] = in[sx * bytes + c];
            }
        }
    }
    page = std::move(turned);
    return kSuccess;
}

int TurnUpright(OrientationDetector& detector, PageBitmap& page, int* applied, double minConfidence) {
    if (applied) *applied = 0;
    const OrientationEstimate estimate = detector.Detect(page);
    // No finding, or one below minConfidence, is no error: the page stays as it is and applied
    // stays 0. Since Detect does not tell an unallocated page apart, that is checked here.
    if (!estimate.found || estimate.turn == 0 || estimate.confidence < minConfidence)
        return page.Allocated() ? kSuccess : kInvalidBitmap;
    const int rc = TurnPage(page, estimate.turn);
    if (rc == kSuccess && applied) *applied = estimate.turn;
    return rc;
}

} // namespace tovarin::imaging

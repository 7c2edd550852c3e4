// What the copy and e-mail action tests share.
#include "action_fixture.h"

#include <algorithm>
#include <stdexcept>

namespace tovarin::buttons::testing {

// Hands out prepared sheets where a scanner would deliver pages, and draws the bitmaps those
// sheets are made of. Each acquire call records its arguments, reports full progress and uses up
// one stack position before the result is decided, so an undelivered sheet still leaves the
// feeder. The caller's page is written only on delivery. The three page builders share one
// allocation helper and one frame test, and differ in depth, palette and how a pixel is stored.
PageResult ReadyPages::acquire(const PageSettings& settings, std::uint32_t pageCounter, imaging::PageBitmap& page,
                               ProgressView& progress) {
    calls.push_back({settings, pageCounter});
    progress.setPercent(100);
    const std::size_t index = next_++;
    if (index >= sheets_.size()) return PageResult::Failed;
    if (std::find(undelivered_.begin(), undelivered_.end(), index) != undelivered_.end())
        return PageResult::Failed;
    page = sheets_[index];
    return PageResult::Delivered;
}

namespace {

bool inFrame(int x, int y, int width, int height) {
    // The width sets the thickness on all four sides: 60 pixels give a frame of 3. Below 20 the
    // division gives 0, and the lower bound keeps a frame of one pixel.
    const int frame = std::max(1, width / 20);
    return x < frame || y < frame || x >= width - frame || y >= height - frame;
}

imaging::PageBitmap allocate(int width, int height, int bits, std::span<const imaging::PaletteEntry> palette,
                             int dpi) {
    imaging::PageBitmap page;
    if (page.Allocate(width, height, bits, palette) != imaging::kSuccess)
        throw std::runtime_error("Allocate failed");
    page.SetResolution(dpi, dpi);
    return page;
}

} // namespace

imaging::PageBitmap ColourPage(int width, int height, int dpi) {
    auto page = allocate(width, height, 24, {}, dpi);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = page.Row(y) + 3 * x;
            const bool frame = inFrame(x, y, width, height);
            p[0] = frame ? 200 : 40; // red
            p[1] = 30;               // green
            p[2] = frame ? 30 : 190; // blue
        }
    return page;
}

imaging::PageBitmap GreyPage(int width, int height, int dpi) {
    const auto palette = imaging::GreyPalette();
    auto page = allocate(width, height, 8, palette, dpi);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            page.Row(y)[x] = inFrame(x, y, width, height) ? 20 : 150;
    return page;
}

imaging::PageBitmap LineArtPage(int width, int height, int dpi) {
    const auto palette = imaging::BiLevelPalette();
    auto page = allocate(width, height, 1, palette, dpi);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (inFrame(x, y, width, height))
                page.Row(y)[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    return page;
}

} // namespace tovarin::buttons::testing

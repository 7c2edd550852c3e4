// What the copy and e-mail action tests share besides the action rig: pages from bitmaps made in
// the test.
#pragma once

#include "action_rig.h"
#include "pages/page_source.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tovarin::buttons::testing {

// Pages from a stack of ready bitmaps: the feeder holds paper while sheets are left. Sheets whose
// index is in `undelivered` are taken from the feeder but not delivered (a failed scan).
class ReadyPages : public PageSource {
  public:
    explicit ReadyPages(std::vector<imaging::PageBitmap> sheets, std::vector<std::size_t> undelivered = {})
        : sheets_(std::move(sheets)), undelivered_(std::move(undelivered)) {}

    PageResult acquire(const PageSettings& settings, std::uint32_t pageCounter, imaging::PageBitmap& page,
                       ProgressView& progress) override;
    bool feederHasPaper() override { return next_ < sheets_.size(); }

    struct Call {
        PageSettings settings;
        std::uint32_t pageCounter = 0;
    };
    std::vector<Call> calls;

  private:
    std::vector<imaging::PageBitmap> sheets_;
    std::vector<std::size_t> undelivered_;
    std::size_t next_ = 0;
};

// Test pages with a picture that shows where they land: a dark frame one twentieth of the width
// around a lighter field. Colour pages have a red frame on a blue field.
[[nodiscard]] imaging::PageBitmap ColourPage(int width, int height, int dpi);
[[nodiscard]] imaging::PageBitmap GreyPage(int width, int height, int dpi);
[[nodiscard]] imaging::PageBitmap LineArtPage(int width, int height, int dpi);

} // namespace tovarin::buttons::testing

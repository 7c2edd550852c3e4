// Where the actions get their pages: the scanner through page acquisition in the program, ready
// bitmaps in tests.
#pragma once

#include "app/host.h"
#include "imaging/imaging.h"

#include <cstdint>
#include <memory>

namespace tovarin::buttons {

// The scan settings an action reads from its registry key and puts in place before each page.
struct PageSettings {
    std::uint32_t sizeIndex = 0;
    std::uint32_t imageType = 0;
    std::uint32_t resolution = 0;
};

// What became of one page.
enum class PageResult {
    Delivered, // the page was read whole
    Failed,    // not delivered (read failed or cut short); the user has been told why
    Cancelled, // the user pressed Cancel while it was read
};

class PageSource {
  public:
    virtual ~PageSource() = default;
    // Scans page `pageCounter` (1 for the action's first) into `page` (empty on entry), showing its
    // progress in `progress`. Unless the page was delivered, `page` is left empty.
    [[nodiscard]] virtual PageResult acquire(const PageSettings& settings, std::uint32_t pageCounter,
                                             imaging::PageBitmap& page, ProgressView& progress) = 0;
    // True while the feeder holds paper.
    [[nodiscard]] virtual bool feederHasPaper() = 0;
};

struct ActionContext;

// Pages from the scanner through the bound driver, for the action running in `context`, which
// must outlive the source.
[[nodiscard]] std::unique_ptr<PageSource> ScannerPageSource(ActionContext& context);

} // namespace tovarin::buttons

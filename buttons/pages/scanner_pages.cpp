// Pages from the scanner: page acquisition over the action's bound driver.
#include "pages/page_source.h"

#include "acquire/acquire.h"

namespace tovarin::buttons {

namespace {

// Adapts one PageAcquisition to the PageSource interface, reusing it for every page of the action.
// Each acquire loads the settings, page number and progress view, then maps the integer result and
// the cancel flag to a PageResult.
class ScannerPages : public PageSource {
  public:
    explicit ScannerPages(ActionContext& context) : context_(context), acquisition_(context) {}

    PageResult acquire(const PageSettings& settings, std::uint32_t pageCounter, imaging::PageBitmap& page,
                       ProgressView& progress) override {
        acquisition_.settings = {settings.sizeIndex, settings.imageType, settings.resolution};
        acquisition_.PageCounter = pageCounter;
        acquisition_.setProgress(&progress);
        const int delivered = acquisition_.AcquirePage(page);
        // The view belongs to the caller and may be gone before the next page, so the pointer is
        // not kept.
        acquisition_.setProgress(nullptr);
        if (delivered == 1) return PageResult::Delivered;
        const bool cancelled = acquisition_.CancelRequested;
        // Cleared because the acquisition object is reused: a later failure would otherwise be
        // reported as cancelled.
        acquisition_.CancelRequested = false;
        return cancelled ? PageResult::Cancelled : PageResult::Failed;
    }

    bool feederHasPaper() override {
        std::uint8_t paper = 0;
        context_.driver.entries().GetADFStatus(&paper);
        return paper > 0;
    }

  private:
    ActionContext& context_;
    PageAcquisition acquisition_;
};

} // namespace

std::unique_ptr<PageSource> ScannerPageSource(ActionContext& context) {
    return std::make_unique<ScannerPages>(context);
}

} // namespace tovarin::buttons

// Pages from the scanner: page acquisition over the action's bound driver.
#include "copy/page_source.h"

#include "acquire/acquire.h"

namespace tovarin::buttons {

namespace {

class ScannerPages : public PageSource {
  public:
    explicit ScannerPages(ActionContext& context) : context_(context), acquisition_(context) {}

    bool acquire(const PageSettings& settings, std::uint32_t pageCounter, imaging::PageBitmap& page,
                 ProgressView& progress) override {
        acquisition_.settings = {settings.sizeIndex, settings.imageType, settings.resolution};
        acquisition_.PageCounter = pageCounter;
        acquisition_.setProgress(&progress);
        const int delivered = acquisition_.AcquirePage(page);
        acquisition_.setProgress(nullptr);
        return delivered == 1;
    }

    bool feederHasPaper() override {
        // A driver without the entry was refused at binding; an empty slot here means no feeder.
        const auto status = context_.driver.entries().GetADFStatus;
        if (status == nullptr) return false;
        std::uint8_t paper = 0;
        status(&paper);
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

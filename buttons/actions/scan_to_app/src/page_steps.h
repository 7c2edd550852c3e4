// The scan action's document steps: blank pages left out, pages turned upright and straightened,
// and the text of PDF pages recognised, so that the batch's document can be searched.
#pragma once

#include "imaging/imaging.h"
#include "imaging/ocr.h"
#include "imaging/orientation.h"

#include <atomic>
#include <memory>

namespace tovarin::buttons {

struct PageStepSettings {
    bool searchablePdf = false;
    bool removeBlankPages = false;
    bool straightenPages = false; // turned upright as well: a page upside down is not straight either
    [[nodiscard]] bool any() const { return searchablePdf || removeBlankPages || straightenPages; }
};

// Runs on the page saver's worker, one page at a time (the saver never runs two saves at once).
class PageSteps {
  public:
    explicit PageSteps(const PageStepSettings& settings) : settings_(settings) {}

    // False when `in` is blank and is to be left out. Otherwise `out` is the page to save: `in`
    // itself, or a turned or straightened copy this object holds until the next call; `text` its
    // recognised text when recognition is on (`wantText`) and the English recognition data is
    // installed, else null.
    // A page whose recognition is cancelled is saved without its text.
    bool Apply(const imaging::PageBitmap& in, bool wantText, const imaging::PageBitmap*& out,
               const imaging::TextLayer*& text);

    // From the action's thread while Apply runs: how far the page's text recognition is (0 to
    // 100), -1 while none runs; and the person's Cancel, which ends the recognition running now
    // and every later one.
    [[nodiscard]] int RecognisingPercent() const { return percent_; }
    void Cancel() { cancelled_ = true; }

  private:
    // Turns and straightens `in` as needed; the page to go on with.
    const imaging::PageBitmap* Straighten(const imaging::PageBitmap& in);

    PageStepSettings settings_;
    imaging::PageBitmap worked_;
    imaging::OcrPage recognised_;
    // Loaded on first use, on the worker: without their data a page is still saved, as it is.
    std::unique_ptr<imaging::OcrEngine> engine_;
    std::unique_ptr<imaging::OrientationDetector> detector_;
    bool engineTried_ = false;
    bool detectorTried_ = false;
    std::atomic<int> percent_{-1};
    std::atomic<bool> cancelled_{false};
};

} // namespace tovarin::buttons

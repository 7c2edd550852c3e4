// The scan action's document steps.
#include "page_steps.h"

#include "imaging/blank_page.h"
#include "imaging/deskew.h"

#include <string>

namespace tovarin::buttons {

// Prepares one page for saving: drops it if blank, turns and deskews it, and recognises its text,
// each step only if its setting is on. Apply runs the steps in that order, so recognition reads
// the straightened page. The input is never altered; corrections go into worked_, which the next
// page reuses.
const imaging::PageBitmap* PageSteps::Straighten(const imaging::PageBitmap& in) {
    const imaging::PageBitmap* current = &in;
    if (!detectorTried_) {
        detectorTried_ = true;
        std::string error;
        detector_ = imaging::OrientationDetector::Create(error);
    }
    // Upright first, as the skew of a page upside down is measured the same way round.
    if (detector_) {
        const imaging::OrientationEstimate upright = detector_->Detect(in);
        if (upright.found && upright.turn != 0 && upright.confidence >= imaging::kOrientationConfidence) {
            worked_ = in;
            if (imaging::TurnPage(worked_, upright.turn) == imaging::kSuccess) current = &worked_;
        }
    }
    if (imaging::EstimateSkew(*current).found) {
        // Copied unless worked_ already holds the turned page; a failed turn is thus replaced by a
        // fresh copy.
        if (current != &worked_) worked_ = in;
        double corrected = 0;
        if (imaging::Deskew(worked_, &corrected) == imaging::kSuccess && corrected != 0) current = &worked_;
    }
    return current;
}

bool PageSteps::Apply(const imaging::PageBitmap& in, bool wantText, const imaging::PageBitmap*& out,
                      const imaging::TextLayer*& text) {
    out = &in;
    text = nullptr;
    // Tested first, so a blank page costs no further work.
    if (settings_.removeBlankPages && imaging::DetectBlankPage(in).blank) return false;
    if (settings_.straightenPages) out = Straighten(in);
    if (settings_.searchablePdf && wantText && !cancelled_) {
        if (!engineTried_) {
            // Set before the attempt, so missing data is looked for once, not on every page.
            engineTried_ = true;
            std::string error;
            engine_ = imaging::OcrEngine::Create("eng", error);
        }
        if (engine_) {
            percent_ = 0;
            const int rc = engine_->Recognise(*out, recognised_, imaging::OcrSidecar::kNone, 0, [this](int percent) {
                percent_ = percent;
                // Checked at each progress report, so Cancel also takes effect in the middle of a
                // page.
                return !cancelled_;
            });
            percent_ = -1;
            if (rc == imaging::kSuccess) text = &recognised_.text;
        }
    }
    return true;
}

} // namespace tovarin::buttons

// The scan action's document steps.
#include "page_steps.h"

#include "imaging/blank_page.h"
#include "imaging/deskew.h"

#include <string>

namespace tovarin::buttons {

bool PageSteps::Apply(const imaging::PageBitmap& in, bool wantText, const imaging::PageBitmap*& out,
                      const imaging::TextLayer*& text) {
    out = &in;
    text = nullptr;
    if (settings_.removeBlankPages && imaging::DetectBlankPage(in).blank) return false;
    if (settings_.straightenPages && imaging::EstimateSkew(in).found) {
        straightened_ = in;
        double corrected = 0;
        if (imaging::Deskew(straightened_, &corrected) == imaging::kSuccess && corrected != 0) out = &straightened_;
    }
    if (settings_.searchablePdf && wantText) {
        // Loaded on first use, on the worker: a page without the data is still saved, as an image.
        if (!engineTried_) {
            engineTried_ = true;
            std::string error;
            engine_ = imaging::OcrEngine::Create("eng", error);
        }
        if (engine_ && engine_->Recognise(*out, recognised_) == imaging::kSuccess) text = &recognised_.text;
    }
    return true;
}

} // namespace tovarin::buttons

// The one page loop of the Scan, Copy and E-mail actions: acquire a page, hand it to the action's
// sink, ask the feeder, and stop on a page not delivered, on Cancel or on an empty feeder. A page
// that was not delivered ends the batch (its message was shown once, where it failed) and never
// reaches the sink; the pages delivered before it have reached the sink and are kept.
#pragma once

#include "app/action.h"
#include "pages/page_source.h"

#include <cstdint>
#include <string_view>

namespace tovarin::buttons {

// What an action does with its pages.
class PageSink {
  public:
    virtual ~PageSink() = default;
    // Page `number` (1-based) was delivered; `feederBatch` when the feeder held paper as it
    // began. The progress dialog is still open. False ends the batch (the sink has said why).
    [[nodiscard]] virtual bool take(imaging::PageBitmap page, std::uint32_t number, bool feederBatch,
                                    ProgressView& progress) = 0;
    // The batch ended: finish what is pending while the last progress dialog still shows.
    virtual void finish(ProgressView& progress) = 0;
};

enum class BatchEnd {
    FeederEmpty, // every page was delivered
    PageFailed,  // a page was not delivered
    Cancelled,   // the user pressed Cancel
    SinkStopped, // the sink refused to go on
};

struct BatchOutcome {
    std::uint32_t delivered = 0;
    BatchEnd end = BatchEnd::FeederEmpty;
};

// Runs the loop. Each page opens the scanning progress dialog titled `scanning`...PageN.
BatchOutcome RunPageLoop(ActionContext& ctx, PageSource& source, const PageSettings& settings, PageSink& sink);

} // namespace tovarin::buttons

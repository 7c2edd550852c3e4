// The page loop shared by the actions.
#include "pages/page_loop.h"

namespace tovarin::buttons {

// Acquires pages one at a time and passes each delivered one to the sink until something ends the
// batch. Every exit calls the sink's finish exactly once, while the current page's progress view
// is still alive, so pending work can still show there.
BatchOutcome RunPageLoop(ActionContext& ctx, PageSource& source, const PageSettings& settings, PageSink& sink) {
    const std::string scanning = std::string(ctx.strings.text(ids::kScanning)) + "...";
    BatchOutcome outcome;
    for (std::uint32_t number = 1;; ++number) {
        // Asked before scanning, because the last sheet leaves the feeder empty yet still belongs
        // to a feeder batch.
        const bool feederBatch = source.feederHasPaper();
        ctx.host.setWaitCursor(false);
        auto progress = ctx.openProgress(scanning);
        progress->setText(scanning + "Page" + std::to_string(number));
        imaging::PageBitmap page;
        const PageResult result = source.acquire(settings, number, page, *progress);
        if (result != PageResult::Delivered) {
            outcome.end = result == PageResult::Cancelled ? BatchEnd::Cancelled : BatchEnd::PageFailed;
            sink.finish(*progress);
            return outcome;
        }
        // Counted before the hand-over, so a page the sink refuses is included.
        ++outcome.delivered;
        const bool cancelled = progress->cancelRequested();
        if (!sink.take(std::move(page), number, feederBatch, *progress)) {
            outcome.end = BatchEnd::SinkStopped;
            sink.finish(*progress);
            return outcome;
        }
        // Cancel pressed while the page was handed on ends the batch as well.
        if (cancelled || progress->cancelRequested()) {
            outcome.end = BatchEnd::Cancelled;
            sink.finish(*progress);
            return outcome;
        }
        // A page scanned with no paper in the feeder ends here after one turn.
        if (!source.feederHasPaper()) {
            outcome.end = BatchEnd::FeederEmpty;
            sink.finish(*progress);
            return outcome;
        }
    }
}

} // namespace tovarin::buttons

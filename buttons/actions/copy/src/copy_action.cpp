// The copy action's page loop, the page placement and the printing dialog's texts.
#include "copy/copy_action.h"

#include "pages/page_files.h"
#include "pages/page_loop.h"
#include "pages/page_settings.h"

#include <algorithm>
#include <array>

namespace tovarin::buttons {

namespace {

// Copy counts beyond this are refused by the spooler (its default MaxCopies) anyway.
constexpr std::uint32_t kMaxCopies = 9999;

} // namespace

// Both styles place the page at the top-left corner of the printable area. Actual size ignores the
// printable width and height, so its result can be larger than the area.
Placement PlacePage(int bitmapWidth, int bitmapHeight, int xResolution, int yResolution, PrintoutStyle style,
                    int printerDpiX, int printerDpiY, double printableWidth, double printableHeight) {
    // An empty bitmap gets an empty placement; this also keeps zero out of the divisions for the
    // fitted size.
    if (bitmapWidth <= 0 || bitmapHeight <= 0) return {};
    if (style == PrintoutStyle::ActualSize && xResolution > 0 && yResolution > 0) {
        // Widened before multiplying so that the product does not overflow int; the division drops
        // the fraction. A 2550 x 3300 page at 300 dpi on a 600 dpi printer gives 5100 x 6600.
        const long long width = static_cast<long long>(printerDpiX) * bitmapWidth / xResolution;
        const long long height = static_cast<long long>(printerDpiY) * bitmapHeight / yResolution;
        return {0, 0, static_cast<double>(width), static_cast<double>(height)};
    }
    // The smaller ratio wins, so neither side overruns, and small pages are enlarged. For 2550 x
    // 3300 on a 4800 x 6400 area the ratios are about 1.88 and 1.94, giving 4800 x 6212 or so.
    const double scale = std::min(printableWidth / bitmapWidth, printableHeight / bitmapHeight);
    return {0, 0, bitmapWidth * scale, bitmapHeight * scale};
}

PrintingTexts PrintingDialogTexts(const StringTable& strings, std::uint32_t resolution,
                                  std::uint32_t sizeIndex, std::uint32_t imageType) {
    // The position in this table is the meaning of sizeIndex, 0 for A4 up to 11 for auto crop, so
    // entries must not be reordered.
    const std::array<std::string, 12> sizes = {
        "A4",        "Letter",  std::string(strings.text(ids::kBusinessCard)),
        "6\"x4\"",   "4\"x6\"", "5\"x3.5\"",
        "3.5\"x5\"", "A5",      "B5",
        "1.5\"x2\"", "A3",      std::string(strings.text(ids::kAutoCrop))};
    // Grey is string 10166 here, a twin of the settings page's 10148.
    constexpr std::array<int, 5> types = {ids::kLineArt, ids::kHalftone, ids::kMixedTextGraphics, 10166,
                                          ids::kFullColour};
    const std::string gap = "   ";
    PrintingTexts t;
    const auto text = [&strings](int id) { return std::string(strings.text(id)); };
    t.title = text(ids::kPrinting);
    t.stop = text(ids::kStopPrinting);
    t.resolution = text(ids::kPrintResolution) + gap + std::to_string(resolution) + " dpi";
    // An index past the table leaves the label with no value after the gap instead of reading out
    // of bounds.
    t.imageSize = text(ids::kPrintImageSize) + gap + (sizeIndex < sizes.size() ? sizes[sizeIndex] : "");
    t.imageType = text(ids::kPrintImageType) + gap +
                  (imageType < types.size() ? std::string(strings.text(types[imageType])) : "");
    return t;
}

namespace {

// Prints each page as it comes, with the copy count and style read once for the batch.
class PrintSink : public PageSink {
  public:
    // The context, parts and settings are held by reference and must outlive the sink; the job is
    // the sink's own.
    PrintSink(ActionContext& context, CopyParts& parts, const PageSettings& settings, PrintJob job)
        : context_(context), parts_(parts), settings_(settings), job_(std::move(job)) {}

    // Returning true lets the batch go on and false ends it. The page arrives by value, so its
    // resolution can be changed here.
    bool take(imaging::PageBitmap page, std::uint32_t, bool, ProgressView&) override {
        // Checked before the dialog is opened, so a skipped page shows none.
        if (!parts_.printing.available(job_.printer)) return true;
        const auto resolution = static_cast<int>(settings_.resolution);
        // The resolution from the settings replaces the bitmap's own, and actual-size placement is
        // calculated from it.
        page.SetResolution(resolution, resolution);
        // The view lives until this call returns, so each page printed has its own dialog.
        auto view = parts_.printingView(PrintingDialogTexts(context_.strings, settings_.resolution,
                                                            settings_.sizeIndex, settings_.imageType));
        // Kept apart from the outcome because Aborted also covers failed printing, after which the
        // batch goes on to the next page.
        bool stopped = false;
        const PrintProgress progress = [&](int percent) {
            // Events are handled before the flag is read, so a click already waiting can stop the
            // printing at this step.
            context_.host.processEvents();
            if (view->stopRequested()) {
                stopped = true;
                return false;
            }
            view->setPercent(percent);
            return true;
        };
        const PrintOutcome outcome = parts_.printing.print(page, job_, progress);
        if (outcome == PrintOutcome::WriteFailed) {
            // The next page would fail the same way: one message naming the file ends the batch.
            ReportSaveFailure(context_, imaging::kWriteError, parts_.printing.failedFile());
            return false;
        }
        // Stopping the printing stops the batch: the person wants no more copies.
        return !stopped;
    }
    // Nothing is left to do, since take prints each page before it returns.
    void finish(ProgressView&) override {}

  private:
    ActionContext& context_;
    CopyParts& parts_;
    const PageSettings& settings_;
    PrintJob job_;
};

} // namespace

void RunCopyAction(ActionContext& context, CopyParts& parts) {
    const auto printer = ChoosePrinter(context.settings, parts.printers, context.host, context.strings,
                                       context.os.isNtFamily());
    // The message has been shown by then, and leaving here means no page is requested without a
    // printer.
    if (!printer) return;

    const PageSettings settings = ReadPageSettings(context, kCopyDefaults);
    const std::uint32_t copies = ReadSetting(context, "Copies", 1, 1, kMaxCopies, true);
    const std::uint32_t style = ReadSetting(context, "Printout Style", 0, 0, 1);
    // The job is built once from the chosen printer and settings, so changing them during the
    // batch does not affect later pages.
    PrintSink sink(context, parts, settings,
                   PrintJob{*printer, copies, style == 0 ? PrintoutStyle::FitToPage : PrintoutStyle::ActualSize});
    (void)RunPageLoop(context, parts.pages, settings, sink);
}

} // namespace tovarin::buttons

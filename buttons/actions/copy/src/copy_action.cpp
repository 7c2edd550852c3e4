// The copy action's page loop, the page placement and the printing dialog's texts.
#include "copy/copy_action.h"

#include <algorithm>
#include <array>

namespace tovarin::buttons {

namespace {

// Copy counts beyond this are refused by the spooler (its default MaxCopies) anyway.
constexpr std::uint32_t kMaxCopies = 9999;

} // namespace

Placement PlacePage(int bitmapWidth, int bitmapHeight, int xResolution, int yResolution, PrintoutStyle style,
                    int printerDpiX, int printerDpiY, double printableWidth, double printableHeight) {
    if (bitmapWidth <= 0 || bitmapHeight <= 0) return {};
    if (style == PrintoutStyle::ActualSize && xResolution > 0 && yResolution > 0) {
        const long long width = static_cast<long long>(printerDpiX) * bitmapWidth / xResolution;
        const long long height = static_cast<long long>(printerDpiY) * bitmapHeight / yResolution;
        return {0, 0, static_cast<double>(width), static_cast<double>(height)};
    }
    const double scale = std::min(printableWidth / bitmapWidth, printableHeight / bitmapHeight);
    return {0, 0, bitmapWidth * scale, bitmapHeight * scale};
}

PrintingTexts PrintingDialogTexts(const StringTable& strings, std::uint32_t resolution,
                                  std::uint32_t sizeIndex, std::uint32_t imageType) {
    const bool chinese = strings.language() == Language::Chinese;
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
    t.title = chinese ? "列印中" : "Printing";
    t.stop = chinese ? "中断列印" : "Stop printing";
    t.resolution = (chinese ? "解析度:" : "Resolution:") + gap + std::to_string(resolution) + " dpi";
    t.imageSize =
        (chinese ? "影像大小:" : "Image size:") + gap + (sizeIndex < sizes.size() ? sizes[sizeIndex] : "");
    t.imageType = (chinese ? "扫描影像型态:" : "Scan image type:") + gap +
                  (imageType < types.size() ? std::string(strings.text(types[imageType])) : "");
    return t;
}

void RunCopyAction(ActionContext& context, CopyParts& parts) {
    const auto printer = ChoosePrinter(context.settings, parts.printers, context.host, context.strings,
                                       context.os.isNtFamily());
    if (!printer) return;

    PageSettings settings;
    context.settings.readDword("Scan Size", settings.sizeIndex);
    context.settings.readDword("Image Type", settings.imageType);
    context.settings.readDword("Resolution", settings.resolution);
    std::uint32_t pageCounter = 1;
    const std::string scanning = std::string(context.strings.text(ids::kScanning)) + "...";

    do {
        imaging::PageBitmap page;
        bool delivered = false;
        {
            auto progress = context.openProgress(scanning);
            progress->setText(scanning + "Page" + std::to_string(pageCounter));
            delivered = parts.pages.acquire(settings, pageCounter, page, *progress);
        }
        if (!delivered) continue;
        ++pageCounter;

        // A missing or zero count would print nothing on some printers; one copy is meant.
        std::uint32_t copies = 1;
        std::uint32_t style = 0;
        context.settings.readDword("Copies", copies);
        context.settings.readDword("Printout Style", style);
        const PrintJob job{*printer, std::clamp<std::uint32_t>(copies, 1, kMaxCopies),
                           style == 0 ? PrintoutStyle::FitToPage : PrintoutStyle::ActualSize};
        if (!parts.printing.available(job.printer)) continue;

        const auto resolution = static_cast<int>(std::min<std::uint32_t>(settings.resolution, 0x7FFF));
        page.SetResolution(resolution, resolution);
        auto view = parts.printingView(PrintingDialogTexts(context.strings, settings.resolution,
                                                           settings.sizeIndex, settings.imageType));
        const PrintProgress progress = [&](int percent) {
            context.host.processEvents();
            if (view->stopRequested()) return false;
            view->setPercent(percent);
            return true;
        };
        (void)parts.printing.print(page, job, progress);
    } while (parts.pages.feederHasPaper());
}

} // namespace tovarin::buttons

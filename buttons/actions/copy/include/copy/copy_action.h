// The "Copy" action: every scanned page is printed at once on the chosen printer, with the copy
// count and printout style of the settings.
#pragma once

#include "app/action.h"
#include "pages/page_source.h"
#include "imaging/imaging.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovarin::buttons {

// --- Choosing the printer ---------------------------------------------------------------------

// The printers the spooler offers.
class PrinterCatalog {
  public:
    virtual ~PrinterCatalog() = default;
    // The spooler's default printer; empty when none is set.
    [[nodiscard]] virtual std::string defaultPrinter() const = 0;
    // Every printer, in the spooler's order.
    [[nodiscard]] virtual std::vector<std::string> printers() const = 0;
};

// The destinations of the CUPS server this process uses.
[[nodiscard]] std::unique_ptr<PrinterCatalog> CupsPrinterCatalog();

// The printer to use: "Current Printer" of `copyKey` when a printer of that name exists (letter
// case aside), else the default printer. An empty stored name is replaced by the default's name.
// When no printer can be used, shows message 10013 or 10201 and returns nullopt.
[[nodiscard]] std::optional<std::string> ChoosePrinter(SettingsKey& copyKey, const PrinterCatalog& catalog,
                                                       Host& host, const StringTable& strings, bool ntFamily);

// --- Printing one page ------------------------------------------------------------------------

enum class PrintoutStyle { FitToPage, ActualSize };

struct PrintJob {
    std::string printer;
    std::uint32_t copies = 1; // set on the job; the printer's own defaults stay as they are
    PrintoutStyle style = PrintoutStyle::FitToPage;
};

// Where the page goes on the printable area, in device pixels from its top-left corner.
struct Placement {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
};

// Actual size: printer pixels per inch x bitmap pixels / bitmap resolution (integer arithmetic).
// Fit to page: as large as the printable area allows with the page's proportions kept. A bitmap
// without a resolution cannot be printed at its actual size and is fitted.
[[nodiscard]] Placement PlacePage(int bitmapWidth, int bitmapHeight, int xResolution, int yResolution,
                                  PrintoutStyle style, int printerDpiX, int printerDpiY,
                                  double printableWidth, double printableHeight);

enum class PrintOutcome {
    Printed,
    StartFailed, // the document could not be started; it was aborted
    Aborted,     // printing failed or the user stopped it; the document was aborted
    WriteFailed, // the document could not be written whole (disk full, file-size limit): not sent
};

// Called with the percentage printed; false stops printing.
using PrintProgress = std::function<bool(int percent)>;

// The printing system.
class PrintBackend {
  public:
    virtual ~PrintBackend() = default;
    // False when the printer cannot be reached at all (the page is then skipped without a message).
    [[nodiscard]] virtual bool available(const std::string& printer) = 0;
    // Prints `page` as one document named "Keyrelay".
    [[nodiscard]] virtual PrintOutcome print(const imaging::PageBitmap& page, const PrintJob& job,
                                             const PrintProgress& progress) = 0;
    // The file that could not be written when print() answered WriteFailed.
    [[nodiscard]] virtual std::filesystem::path failedFile() const { return {}; }
};

// Printing through Qt's print support on the CUPS server. Needs a QGuiApplication.
[[nodiscard]] std::unique_ptr<PrintBackend> QtPrintBackend();

// --- The printing dialog ----------------------------------------------------------------------

// The texts of the printing dialog: its title, the three labels filled in, the stop button.
struct PrintingTexts {
    std::string title;
    std::string resolution;
    std::string imageSize;
    std::string imageType;
    std::string stop;
};
[[nodiscard]] PrintingTexts PrintingDialogTexts(const StringTable& strings, std::uint32_t resolution,
                                                std::uint32_t sizeIndex, std::uint32_t imageType);

// The open printing dialog: a progress bar and a stop button. Closed when the object goes.
class PrintingView {
  public:
    virtual ~PrintingView() = default;
    virtual void setPercent(int percent) = 0;
    // True once the stop button was pressed; the dialog has then closed itself.
    [[nodiscard]] virtual bool stopRequested() const = 0;
};
using PrintingViewFactory = std::function<std::unique_ptr<PrintingView>(const PrintingTexts&)>;

// The dialog as a Qt widget (needs a QApplication).
[[nodiscard]] std::unique_ptr<PrintingView> OpenPrintingDialog(const PrintingTexts& texts);

// --- The action -------------------------------------------------------------------------------

struct CopyParts {
    const PrinterCatalog& printers;
    PageSource& pages;
    PrintBackend& printing;
    PrintingViewFactory printingView;
};

// Runs the copy action with the given parts; `context.settings` is the "Copy" key.
void RunCopyAction(ActionContext& context, CopyParts& parts);

// Registers "Copy" with the program's parts (CUPS, Qt printing, the scanner).
void registerCopyAction(ActionRegistry& registry);

} // namespace tovarin::buttons

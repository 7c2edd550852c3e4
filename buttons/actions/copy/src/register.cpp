// The copy action as the program runs it: CUPS printers, Qt printing, the scanner's pages.
#include "copy/copy_action.h"

namespace tovarin::buttons {

void registerCopyAction(ActionRegistry& registry) {
    registry.add("Copy", [](ActionContext& context) {
        const auto catalog = CupsPrinterCatalog();
        const auto printing = QtPrintBackend();
        const auto pages = ScannerPageSource(context);
        CopyParts parts{*catalog, *pages, *printing, OpenPrintingDialog};
        RunCopyAction(context, parts);
    });
}

} // namespace tovarin::buttons

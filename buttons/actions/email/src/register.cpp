// The e-mail action as the program runs it: the scanner's pages, the system folder's provider.
#include "email/email_action.h"

#include "pages/page_files.h"

namespace tovarin::buttons {

void registerEmailAction(ActionRegistry& registry) {
    registry.add("EMail", [](ActionContext& context) {
        const auto pages = ScannerPageSource(context);
        EmailParts parts{*pages, MapiLibraryPath(), ExportFolder(context)};
        RunEmailAction(context, parts);
    });
}

} // namespace tovarin::buttons

// The e-mail action's page loop, saving and the Simple MAPI hand-off.
#include "email/email_action.h"

#include "mapi32.h"
#include "scan_to_app/scan_to_app.h"

#include <ctime>

namespace tovarin::buttons {

namespace {

constexpr int kSavingFile = 10087;

// Logon, send, logoff through the provider at `library`. The result of the send, or
// SUCCESS_SUCCESS when nothing was sent because the provider or the logon failed.
ULONG MailFiles(const std::filesystem::path& library, const std::string& attachments) {
    MapiBinding mapi;
    ULONG sent = SUCCESS_SUCCESS;
    if (mapi.Load(library) == 0) {
        const auto logon = mapi.entryAs<LPMAPILOGON>(0);
        const auto logoff = mapi.entryAs<LPMAPILOGOFF>(1);
        const auto send = mapi.entryAs<LPMAPISENDDOCUMENTS>(3);
        LHANDLE session = 0;
        const bool loggedOn =
            logon(0, nullptr, nullptr, MAPI_LOGON_UI | MAPI_NEW_SESSION, 0, &session) == SUCCESS_SUCCESS;
        if (loggedOn) {
            std::string delimiter = ";";
            std::string list = attachments;
            std::string titles;
            sent = send(0, delimiter.data(), list.data(), titles.data(), 0);
        }
        // A refused logon leaves no session: logoff is told of none rather than of whatever the
        // provider left in the handle.
        logoff(loggedOn ? session : 0, 0, 0, 0);
    }
    mapi.Unload();
    return sent;
}

} // namespace

void RunEmailAction(ActionContext& context, EmailParts& parts) {
    PageSettings settings;
    context.settings.readDword("Scan Size", settings.sizeIndex);
    context.settings.readDword("Image Type", settings.imageType);
    context.settings.readDword("Resolution", settings.resolution);
    // Pages saved so far: a page is numbered, and its file named, after them.
    std::uint32_t pagesSaved = 0;
    bool anyPageScanned = false;
    std::string attachments;
    std::filesystem::path batchFolder;
    const std::string scanning = std::string(context.strings.text(ids::kScanning)) + "...";
    const std::string saving = std::string(context.strings.text(kSavingFile)) + "...";

    // Each page is saved on a worker while the next one is scanned. Its outcome is settled before
    // the next page's save starts, so the pages are numbered and attached in order and one page at
    // most waits for its file.
    PageSaver saver;
    const auto settle = [&](const SaveOutcome& outcome) {
        if (outcome.result != imaging::kSuccess) {
            KitErrorText(context, outcome.result);
            return;
        }
        if (!attachments.empty()) attachments += ';';
        attachments += outcome.path.string();
        ++pagesSaved;
    };

    bool morePaper = false;
    do {
        const bool feederBatch = parts.pages.feederHasPaper();
        context.host.setWaitCursor(false);
        auto progress = context.openProgress(scanning);
        // A page still being saved counts as saved: its failure, if any, is reported with the next page.
        const std::uint32_t pageCounter = pagesSaved + (saver.Pending() ? 2 : 1);
        progress->setText(scanning + "Page" + std::to_string(pageCounter));
        imaging::PageBitmap page;
        MailFormat format;
        const bool delivered = parts.pages.acquire(settings, pageCounter, page, *progress);
        if (delivered) anyPageScanned = true;
        if (delivered && MailFormatFor(page.BitsPerPixel(), format)) {
            progress->setText(saving);
            if (saver.Pending()) settle(saver.Finish(context.host, progress.get()));
            if (batchFolder.empty()) batchFolder = CreateBatchFolder(parts.exportFolder, parts.clock());
            PageFiles files;
            files.targetFolder = batchFolder.empty() ? parts.exportFolder : batchFolder;
            files.feederBatch = feederBatch;
            files.pageCounter = pagesSaved + 1;
            files.clock = parts.clock;
            context.host.setWaitCursor(false);
            std::error_code ec;
            if (!std::filesystem::is_directory(files.targetFolder, ec)) {
                // No folder to write into: the save fails at once, so it is reported with its own
                // page and the next page keeps the number.
                const int result =
                    SavePageFile(context, files, page, format.format, format.extension, progress.get());
                settle({result, files.lastPath});
            } else {
                PageSaver::Save save = [files, format](const imaging::PageBitmap& p,
                                                       const imaging::LineCallback& rows) mutable {
                    const int result = SavePageFileQuietly(files, p, format.format, format.extension, rows);
                    return SaveOutcome{result, files.lastPath};
                };
                if (!saver.Start(std::move(page), std::move(save)))
                    KitErrorText(context, imaging::kInternalError);
            }
        }
        morePaper = parts.pages.feederHasPaper();
        if (!morePaper && saver.Pending()) {
            // The batch's last file is written while its dialog still shows, before the hand-off.
            progress->setText(saving);
            settle(saver.Finish(context.host, progress.get()));
        }
        progress.reset();
    } while (morePaper);

    if (!anyPageScanned) return;
    const ULONG sent = MailFiles(parts.mapiLibrary, attachments);
    // The provider could not hand the files over: say where they are, so the scan is not lost.
    if (sent != SUCCESS_SUCCESS && sent != MAPI_USER_ABORT && !attachments.empty()) {
        const bool chinese = context.strings.language() == Language::Chinese;
        context.host.message(
            (chinese ? "无法把档案交给邮件程式。扫描的档案保存在:\n"
                     : "The files could not be handed to the mail program. The scans are kept in:\n") +
                batchFolder.string(),
            kMbIconWarning);
    }
}

} // namespace tovarin::buttons

// The e-mail action: the pages of the shared page loop saved in a batch folder, then handed to the
// mail program through the Simple MAPI provider as a list of files.
#include "email/email_action.h"

#include "mapi32.h"
#include "pages/page_files.h"
#include "pages/page_loop.h"
#include "pages/page_settings.h"

#include <ctime>
#include <vector>

namespace tovarin::buttons {

namespace {

constexpr int kSavingFile = 10087;

// Logon, send, logoff through the provider at `library`; each file travels as its own entry.
// MAPI_E_FAILURE when the provider or the logon failed (nothing was sent).
ULONG MailFiles(const std::filesystem::path& library, const std::vector<std::filesystem::path>& files) {
    MapiBinding mapi;
    ULONG sent = MAPI_E_FAILURE;
    if (mapi.Load(library) == 0) {
        const auto logon = mapi.entryAs<LPMAPILOGON>(0);
        const auto logoff = mapi.entryAs<LPMAPILOGOFF>(1);
        const auto send = mapi.entryAs<LPMAPISENDMAIL>(2);
        LHANDLE session = 0;
        const bool loggedOn =
            logon(0, nullptr, nullptr, MAPI_LOGON_UI | MAPI_NEW_SESSION, 0, &session) == SUCCESS_SUCCESS;
        if (loggedOn) {
            std::vector<std::string> paths;
            for (const auto& f : files)
                paths.push_back(std::filesystem::absolute(f).string());
            std::vector<MapiFileDesc> descriptors(paths.size());
            for (std::size_t i = 0; i < paths.size(); ++i) {
                descriptors[i].nPosition = static_cast<ULONG>(-1);
                descriptors[i].lpszPathName = paths[i].data();
            }
            MapiMessage message{};
            message.nFileCount = static_cast<ULONG>(descriptors.size());
            message.lpFiles = descriptors.data();
            sent = send(session, 0, &message, MAPI_LOGON_UI | MAPI_DIALOG, 0);
        }
        // A refused logon leaves no session: logoff is told of none rather than of whatever the
        // provider left in the handle.
        logoff(loggedOn ? session : 0, 0, 0, 0);
    }
    mapi.Unload();
    return sent;
}

// Saves each page on the page saver while the next is scanned; its outcome is settled before the
// next page's save starts, so the pages are numbered and attached in order.
class MailSink : public PageSink {
  public:
    MailSink(ActionContext& context, EmailParts& parts) : context_(context), parts_(parts) {}

    bool take(imaging::PageBitmap page, std::uint32_t, bool feederBatch, ProgressView& progress) override {
        SaveFormat format{};
        // A depth the mail formats do not take cannot come from the scanner; nothing to attach.
        if (!MailFormatFor(page.BitsPerPixel(), format)) return true;
        progress.setText(std::string(context_.strings.text(kSavingFile)) + "...");
        if (saver_.Pending() && !settle(saver_.Finish(context_.host, &progress))) return false;
        if (batchFolder_.empty()) batchFolder_ = CreateBatchFolder(parts_.exportFolder, parts_.clock());
        if (batchFolder_.empty()) {
            context_.host.message(std::string(context_.strings.text(ids::kExportFolderNotWritable)) +
                                      parts_.exportFolder.string(),
                                  kMbIconWarning);
            return false;
        }
        PageFiles files;
        files.targetFolder = batchFolder_;
        files.feederBatch = feederBatch;
        files.pageCounter = static_cast<std::uint32_t>(attachments_.size()) + (saver_.Pending() ? 2 : 1);
        files.clock = parts_.clock;
        context_.host.setWaitCursor(false);
        PageSaver::Save save = [files, format](const imaging::PageBitmap& p,
                                               const imaging::LineCallback& rows) mutable {
            const int result = SavePageFileQuietly(files, p, format.kitFormat, format.extension, rows);
            return SaveOutcome{result, result == imaging::kSuccess ? files.lastPath : files.triedPath};
        };
        if (!saver_.Start(std::move(page), std::move(save))) {
            KitErrorText(context_, imaging::kInternalError);
            return false;
        }
        return true;
    }

    void finish(ProgressView& progress) override {
        // The batch's last file is written while its dialog still shows, before the hand-off.
        if (saver_.Pending()) {
            progress.setText(std::string(context_.strings.text(kSavingFile)) + "...");
            (void)settle(saver_.Finish(context_.host, &progress));
        }
    }

    [[nodiscard]] const std::vector<std::filesystem::path>& attachments() const { return attachments_; }
    [[nodiscard]] const std::filesystem::path& batchFolder() const { return batchFolder_; }

  private:
    bool settle(const SaveOutcome& outcome) {
        if (outcome.result != imaging::kSuccess) {
            ReportSaveFailure(context_, outcome.result, outcome.path);
            return false;
        }
        attachments_.push_back(outcome.path);
        return true;
    }

    ActionContext& context_;
    EmailParts& parts_;
    std::filesystem::path batchFolder_;
    std::vector<std::filesystem::path> attachments_;
    PageSaver saver_;
};

} // namespace

void RunEmailAction(ActionContext& context, EmailParts& parts) {
    const PageSettings settings = ReadPageSettings(context, kMailDefaults);
    if (!PrepareExportFolder(context, parts.exportFolder)) return;
    MailSink sink(context, parts);
    (void)RunPageLoop(context, parts.pages, settings, sink);
    if (sink.attachments().empty()) return;

    const ULONG sent = MailFiles(parts.mapiLibrary, sink.attachments());
    // The provider could not hand the files over: say once where they are, so the scan is not lost.
    if (sent != SUCCESS_SUCCESS && sent != MAPI_USER_ABORT) {
        context.host.message(std::string(context.strings.text(ids::kMailHandOffFailed)) + "\n" +
                                 std::string(context.strings.text(ids::kScansKeptIn)) + sink.batchFolder().string(),
                             kMbIconWarning);
    }
}

} // namespace tovarin::buttons

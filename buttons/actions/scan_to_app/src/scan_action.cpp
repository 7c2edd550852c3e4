// The scan action: the pages of the shared page loop saved as files, the first opened in the
// image-editing program.
#include "scan_to_app/scan_to_app.h"

#include "pages/page_files.h"
#include "pages/page_loop.h"
#include "pages/page_settings.h"
#include "page_steps.h"

#include <memory>
#include <spawn.h>

extern char** environ;

namespace tovarin::buttons {
namespace {

constexpr int kSavingFile = 10087;

bool IsProgramFile(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// The dialog while a page is waited for: the page's text recognition, when it runs, in place of
// the rows written, and Cancel passed on to it (the page is then saved without its text).
class StepsProgress : public ProgressView {
  public:
    StepsProgress(ProgressView& dialog, PageSteps* steps, std::string saving, std::string recognising)
        : dialog_(dialog), steps_(steps), recognising_(std::move(recognising)), text_(std::move(saving)) {}
    void setText(std::string_view text) override {
        text_ = std::string(text);
        if (!showingSteps_) dialog_.setText(text);
    }
    void setPercent(int percent) override {
        if (steps_ != nullptr) {
            if (dialog_.cancelRequested()) steps_->Cancel();
            if (const int recognised = steps_->RecognisingPercent(); recognised >= 0) {
                if (!showingSteps_) dialog_.setText(recognising_);
                showingSteps_ = true;
                dialog_.setPercent(recognised);
                return;
            }
            if (showingSteps_) dialog_.setText(text_);
            showingSteps_ = false;
        }
        dialog_.setPercent(percent);
    }
    void setBarVisible(bool visible) override { dialog_.setBarVisible(visible); }
    [[nodiscard]] bool cancelRequested() const override { return dialog_.cancelRequested(); }

  private:
    ProgressView& dialog_;
    PageSteps* steps_;
    std::string recognising_;
    std::string text_;
    bool showingSteps_ = false;
};

// Saves each page on the page saver while the next is scanned. A feeder batch goes into a folder
// of its own (made with its first page, so a batch that delivers nothing leaves no folder), or,
// as PDF, into one document named like it.
class ScanSink : public PageSink {
  public:
    ScanSink(ActionContext& ctx, std::filesystem::path exportFolder, std::uint32_t imageFormat,
             std::uint32_t imageType, std::function<std::time_t()> clock, std::shared_ptr<PageSteps> steps)
        : ctx_(ctx), exportFolder_(std::move(exportFolder)), imageFormat_(imageFormat), imageType_(imageType),
          steps_(std::move(steps)) {
        files_.clock = std::move(clock);
    }

    bool take(imaging::PageBitmap page, std::uint32_t number, bool feederBatch, ProgressView& progress) override {
        progress.setText(std::string(ctx_.strings.text(kSavingFile)) + "...");
        // The page before was saved while this one was scanned; it is settled before this one
        // starts, so one page at most waits for its file.
        if (saver_.Pending() && !settle(finishSave(progress))) return false;
        const SaveFormat chosen = FormatFor(imageFormat_, imageType_);
        const bool document = chosen.kitFormat == imaging::kFormatPdf && feederBatch;
        files_.feederBatch = feederBatch;
        files_.pageCounter = number;
        files_.targetFolder = exportFolder_;
        if (feederBatch && !document) {
            if (batchFolder_.empty()) batchFolder_ = CreateBatchFolder(exportFolder_, files_.clock());
            if (batchFolder_.empty()) {
                ctx_.host.message(std::string(ctx_.strings.text(ids::kExportFolderNotWritable)) +
                                      exportFolder_.string(),
                                  kMbIconWarning);
                return false;
            }
            files_.targetFolder = batchFolder_;
        }
        PageSaver::Save save;
        if (document) {
            if (!document_) {
                // The batch's document takes the first free name like a batch folder's.
                const std::string name = BatchFolderName(files_.clock());
                std::filesystem::path path;
                for (int suffix = 1; suffix < 1000; ++suffix) {
                    path = exportFolder_ / (name + (suffix == 1 ? "" : "-" + std::to_string(suffix)) + ".pdf");
                    std::error_code ec;
                    if (!std::filesystem::exists(path, ec)) break;
                }
                document_ = std::make_unique<imaging::DocumentWriter>(path, imaging::kFormatPdf);
            }
            save = [document = document_.get(), steps = steps_](const imaging::PageBitmap& p,
                                                                const imaging::LineCallback& rows) {
                const imaging::PageBitmap* kept = &p;
                const imaging::TextLayer* text = nullptr;
                // A blank side is left out: nothing written, nothing to report.
                if (steps && !steps->Apply(p, true, kept, text)) return SaveOutcome{imaging::kSuccess, {}};
                return SaveOutcome{document->AddPage(*kept, rows, text), document->Path()};
            };
        } else {
            // The worker names the file from its own copy of the batch's naming state.
            save = [pageFiles = files_, chosen, steps = steps_](const imaging::PageBitmap& p,
                                                                const imaging::LineCallback& rows) mutable {
                const imaging::PageBitmap* kept = &p;
                const imaging::TextLayer* text = nullptr;
                // A page saved as a PDF file of its own (a flatbed page) is searchable too.
                const bool pdf = chosen.kitFormat == imaging::kFormatPdf;
                if (steps && !steps->Apply(p, pdf, kept, text)) return SaveOutcome{imaging::kSuccess, {}};
                const int result =
                    SavePageFileQuietly(pageFiles, *kept, chosen.kitFormat, chosen.extension, rows, text);
                return SaveOutcome{result, result == imaging::kSuccess ? pageFiles.lastPath : pageFiles.triedPath};
            };
        }
        ctx_.host.setWaitCursor(false);
        if (!saver_.Start(std::move(page), std::move(save))) {
            KitErrorText(ctx_, imaging::kInternalError);
            return false;
        }
        return true;
    }

    void finish(ProgressView& progress) override {
        // The batch's last file is written while its dialog still shows.
        if (saver_.Pending()) (void)settle(finishSave(progress));
    }

    [[nodiscard]] const std::filesystem::path& firstFile() const { return firstFile_; }
    // Where the batch's files are.
    [[nodiscard]] std::filesystem::path folder() const {
        return batchFolder_.empty() ? exportFolder_ : batchFolder_;
    }

  private:
    SaveOutcome finishSave(ProgressView& progress) {
        StepsProgress shown(progress, steps_.get(), std::string(ctx_.strings.text(kSavingFile)) + "...",
                            std::string(ctx_.strings.text(ids::kRecognisingText)) + "...");
        return saver_.Finish(ctx_.host, &shown);
    }

    // A page whose file could not be written is reported (naming the file) and ends the batch.
    bool settle(const SaveOutcome& outcome) {
        if (outcome.result != imaging::kSuccess) {
            ReportSaveFailure(ctx_, outcome.result, outcome.path);
            return false;
        }
        if (firstFile_.empty()) firstFile_ = outcome.path;
        return true;
    }

    ActionContext& ctx_;
    std::filesystem::path exportFolder_;
    std::uint32_t imageFormat_;
    std::uint32_t imageType_;
    PageFiles files_;
    std::filesystem::path batchFolder_;
    std::filesystem::path firstFile_;
    std::unique_ptr<imaging::DocumentWriter> document_;
    std::shared_ptr<PageSteps> steps_; // used on the saver's worker only
    PageSaver saver_;
};

} // namespace

void ScanToApplication(ActionContext& ctx, const std::function<std::time_t()>& clock) {
    BusyScope busy(ctx.host);
    const PageSettings settings = ReadPageSettings(ctx, kScanDefaults);
    const std::uint32_t format = ReadSetting(ctx, "Image Format", kDefaultImageFormat, 0, kImageFormatCount - 1);
    // The stored program is never rewritten: when it is missing now (a drive not mounted yet, a
    // typo) the pages are still scanned and the person is told where they are.
    const std::string editor = ctx.settings.readText("AP FileName", 128).value_or(std::string());
    const std::filesystem::path exportFolder = ExportFolder(ctx);
    if (!PrepareExportFolder(ctx, exportFolder)) return;

    // The document steps, each off unless its setting is 1.
    PageStepSettings stepSettings;
    for (auto [name, flag] : {std::pair{"Searchable PDF", &stepSettings.searchablePdf},
                              std::pair{"Remove Blank Pages", &stepSettings.removeBlankPages},
                              std::pair{"Straighten Pages", &stepSettings.straightenPages}}) {
        std::uint32_t value = 0;
        ctx.settings.readDword(name, value);
        *flag = value == 1;
    }
    auto steps = stepSettings.any() ? std::make_shared<PageSteps>(stepSettings) : nullptr;

    ScanSink sink(ctx, exportFolder, format, settings.imageType,
                  clock ? clock : std::function<std::time_t()>([] { return std::time(nullptr); }), std::move(steps));
    const auto pages = ScannerPageSource(ctx);
    (void)RunPageLoop(ctx, *pages, settings, sink);
    if (sink.firstFile().empty()) return;

    if (!IsProgramFile(editor)) {
        ctx.host.message(std::string(ctx.strings.text(ids::kEditorMissing)) + editor + "\n" +
                             std::string(ctx.strings.text(ids::kScansKeptIn)) + sink.folder().string(),
                         kMbIconWarning);
        return;
    }
    if (!StartEditor(editor, std::filesystem::absolute(sink.firstFile()), ctx.paths.programPath))
        KitErrorText(ctx, imaging::kCannotOpen);
}

bool StartEditor(const std::filesystem::path& program, const std::filesystem::path& file,
                 const std::filesystem::path& workingFolder) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    std::error_code ec;
    if (!workingFolder.empty() && std::filesystem::is_directory(workingFolder, ec))
        posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    std::string programText = program.string();
    std::string fileText = file.string();
    char* argv[] = {programText.data(), fileText.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, programText.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
}

void registerScanAction(ActionRegistry& registry) {
    registry.add("Scan", [](ActionContext& ctx) { ScanToApplication(ctx); });
}

} // namespace tovarin::buttons

// The scan action: page loop over AcquirePage, saving, and opening the image-editing program.
#include "scan_to_app/scan_to_app.h"

#include "acquire/acquire.h"
#include "page_steps.h"

#include <memory>
#include <optional>

namespace tovarin::buttons {
namespace {

constexpr int kNoApplication = 10025;
constexpr int kSavingFile = 10087;

bool IsProgramFile(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// A folder for the batch that did not exist before: the name, else the name with "-2", "-3"...
std::optional<std::filesystem::path> MakeBatchFolder(const std::filesystem::path& exportPath,
                                                     const std::string& name) {
    for (int suffix = 1; suffix < 1000; ++suffix) {
        const auto folder = exportPath / (name + (suffix == 1 ? "" : "-" + std::to_string(suffix)));
        std::error_code ec;
        if (std::filesystem::create_directory(folder, ec)) return folder;
        if (ec) return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

void ScanToApplication(ActionContext& ctx, const std::function<std::time_t()>& clock) {
    BusyScope busy(ctx.host);
    PageAcquisition acquisition(ctx);
    ctx.settings.readDword("Scan Size", acquisition.settings.sizeIndex);
    ctx.settings.readDword("Image Type", acquisition.settings.imageType);
    ctx.settings.readDword("Resolution", acquisition.settings.resolution);
    const std::string editor = ctx.settings.readText("AP FileName", 128).value_or(std::string());
    if (!IsProgramFile(editor)) {
        ctx.host.message(ctx.strings.text(kNoApplication), kMbIconWarning);
        return;
    }

    // The document steps, each off unless its setting is 1.
    PageStepSettings stepSettings;
    for (auto [name, flag] : {std::pair{"Searchable PDF", &stepSettings.searchablePdf},
                              std::pair{"Remove Blank Pages", &stepSettings.removeBlankPages},
                              std::pair{"Straighten Pages", &stepSettings.straightenPages}}) {
        std::uint32_t value = 0;
        ctx.settings.readDword(name, value);
        *flag = value == 1;
    }
    const auto steps = stepSettings.any() ? std::make_shared<PageSteps>(stepSettings) : nullptr;

    PageFiles files;
    if (clock) files.clock = clock;
    const std::filesystem::path exportPath = ctx.paths.exportPath;
    std::filesystem::path firstFile;
    std::string batchName;
    // A feeder batch saved as PDF is one document named like the batch.
    std::unique_ptr<imaging::DocumentWriter> batchDocument;
    // Each page is saved on a worker while the next one is scanned. A page whose file could not be
    // written is reported and never opened; the batch goes on.
    PageSaver saver;
    const auto settle = [&](const SaveOutcome& outcome) {
        if (outcome.result == imaging::kSuccess) {
            if (firstFile.empty()) firstFile = outcome.path;
        } else {
            KitErrorText(ctx, outcome.result);
        }
    };
    acquisition.PageCounter = 1;
    for (;;) {
        std::uint8_t status = 0;
        ctx.driver.entries().GetADFStatus(&status);
        if (status > 0) {
            files.feederBatch = true;
            if (acquisition.PageCounter == 1 && batchName.empty()) {
                batchName = BatchFolderName(files.clock());
                std::uint32_t format = 0;
                ctx.settings.readDword("Image Format", format);
                if (format != kPdfImageFormat) {
                    const auto folder = MakeBatchFolder(exportPath, batchName);
                    if (!folder) {
                        KitErrorText(ctx, imaging::kCannotOpen);
                        return;
                    }
                    files.targetFolder = *folder;
                } else {
                    files.targetFolder = exportPath;
                }
            }
        } else {
            files.feederBatch = false;
            files.targetFolder = exportPath;
        }

        ctx.host.setWaitCursor(false);
        const std::string scanning = std::string(ctx.strings.text(ids::kScanning)) + "...";
        auto progress = ctx.openProgress(scanning);
        progress->setText(scanning + "Page" + std::to_string(acquisition.PageCounter));
        acquisition.setProgress(progress.get());

        imaging::PageBitmap page;
        const bool delivered = acquisition.AcquirePage(page) == 1;
        if (delivered) {
            progress->setText(std::string(ctx.strings.text(kSavingFile)) + "...");
            // The page before was saved while this one was scanned; it is finished (and reported)
            // before this one starts, so one page at most waits for its file.
            if (saver.Pending()) settle(saver.Finish(ctx.host, progress.get()));
            std::uint32_t format = 0;
            ctx.settings.readDword("Image Format", format);
            const SaveFormat chosen = FormatFor(format, acquisition.settings.imageType);
            files.pageCounter = acquisition.PageCounter;
            PageSaver::Save save;
            if (chosen.kitFormat == imaging::kFormatPdf && files.feederBatch) {
                if (!batchDocument) {
                    // The batch's document takes the first free name like the batch folder's.
                    std::filesystem::path path;
                    for (int suffix = 1; suffix < 1000; ++suffix) {
                        path = exportPath /
                               (batchName + (suffix == 1 ? "" : "-" + std::to_string(suffix)) + ".pdf");
                        std::error_code ec;
                        if (!std::filesystem::exists(path, ec)) break;
                    }
                    batchDocument = std::make_unique<imaging::DocumentWriter>(path, imaging::kFormatPdf);
                }
                save = [document = batchDocument.get(), steps](const imaging::PageBitmap& p,
                                                               const imaging::LineCallback& rows) {
                    const imaging::PageBitmap* kept = &p;
                    const imaging::TextLayer* text = nullptr;
                    if (steps && !steps->Apply(p, true, kept, text)) return SaveOutcome{imaging::kSuccess, {}};
                    const int result = document->AddPage(*kept, rows, text);
                    return SaveOutcome{result, result == imaging::kSuccess ? document->Path()
                                                                           : std::filesystem::path()};
                };
            } else {
                // The worker names the file from its own copy of the batch's naming state.
                save = [pageFiles = files, chosen, steps](const imaging::PageBitmap& p,
                                                          const imaging::LineCallback& rows) mutable {
                    const imaging::PageBitmap* kept = &p;
                    const imaging::TextLayer* text = nullptr;
                    if (steps && !steps->Apply(p, false, kept, text)) return SaveOutcome{imaging::kSuccess, {}};
                    const int result =
                        SavePageFileQuietly(pageFiles, *kept, chosen.kitFormat, chosen.extension, rows);
                    return SaveOutcome{result, pageFiles.lastPath};
                };
            }
            ctx.host.setWaitCursor(false);
            if (!saver.Start(std::move(page), std::move(save))) KitErrorText(ctx, imaging::kInternalError);
            ++acquisition.PageCounter;
        }
        // Cancel pressed while the page was saved ends the batch as well.
        if (progress->cancelRequested()) acquisition.CancelRequested = true;
        ctx.driver.entries().GetADFStatus(&status);
        // A page that was not delivered ends the batch: the same failure would come again for
        // every sheet still waiting.
        const bool lastPage = acquisition.CancelRequested || !delivered || status == 0;
        if (lastPage && saver.Pending()) {
            // The batch's last file is written while its dialog still shows.
            settle(saver.Finish(ctx.host, progress.get()));
        }
        progress.reset();
        acquisition.setProgress(nullptr);
        page.Free();
        if (lastPage) {
            acquisition.CancelRequested = false;
            break;
        }
    }

    if (!firstFile.empty()) {
        if (!StartEditor(editor, firstFile, ctx.paths.programPath)) KitErrorText(ctx, imaging::kCannotOpen);
    }
}

void registerScanAction(ActionRegistry& registry) {
    registry.add("Scan", [](ActionContext& ctx) { ScanToApplication(ctx); });
}

} // namespace tovarin::buttons

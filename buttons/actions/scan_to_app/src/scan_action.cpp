// The scan action: page loop over AcquirePage, saving, and opening the image-editing program.
#include "scan_to_app/scan_to_app.h"

#include "acquire/acquire.h"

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

    PageFiles files;
    if (clock) files.clock = clock;
    const std::filesystem::path exportPath = ctx.paths.exportPath;
    std::filesystem::path firstFile;
    std::string batchName;
    // A feeder batch saved as PDF is one document named like the batch.
    std::unique_ptr<imaging::DocumentWriter> batchDocument;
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
            std::uint32_t format = 0;
            ctx.settings.readDword("Image Format", format);
            const SaveFormat chosen = FormatFor(format, acquisition.settings.imageType);
            files.pageCounter = acquisition.PageCounter;
            int result;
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
                int line = 0;
                ProgressView* view = progress.get();
                result = batchDocument->AddPage(
                    page, [&](const imaging::PageBitmap& p, std::uint8_t* buffer, int first, int count) {
                        ctx.host.processEvents();
                        for (int row = first; row < first + count; ++row, buffer += p.BytesPerLine()) {
                            if (p.CopyRow(buffer, row, p.BytesPerLine()) != p.BytesPerLine()) return false;
                            view->setPercent(++line * 100 / p.Height());
                        }
                        return true;
                    });
                if (result == imaging::kSuccess) files.lastPath = batchDocument->Path();
            } else {
                result = SavePageFile(ctx, files, page, chosen.kitFormat, chosen.extension, progress.get());
            }
            // A page whose file could not be written is reported and never opened.
            if (result == imaging::kSuccess) {
                if (firstFile.empty()) firstFile = files.lastPath;
            } else {
                KitErrorText(ctx, result);
            }
            ++acquisition.PageCounter;
        }
        // Cancel pressed while the page was saved ends the batch as well.
        if (progress->cancelRequested()) acquisition.CancelRequested = true;
        progress.reset();
        acquisition.setProgress(nullptr);
        page.Free();

        ctx.driver.entries().GetADFStatus(&status);
        if (acquisition.CancelRequested) {
            acquisition.CancelRequested = false;
            break;
        }
        // A page that was not delivered ends the batch: the same failure would come again for
        // every sheet still waiting.
        if (!delivered || status == 0) break;
    }

    if (!firstFile.empty()) {
        if (!StartEditor(editor, firstFile, ctx.paths.programPath)) KitErrorText(ctx, imaging::kCannotOpen);
    }
}

void registerScanAction(ActionRegistry& registry) {
    registry.add("Scan", [](ActionContext& ctx) { ScanToApplication(ctx); });
}

} // namespace tovarin::buttons

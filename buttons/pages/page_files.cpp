// Page file names, the format table, saving with the per-line callback and the kit's messages.
#include "pages/page_files.h"

#include <QStandardPaths>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovarin::buttons {

// Picks formats and free names for page files, writes the pages and turns failed writes into
// messages. SavePageFile wraps SavePageFileQuietly with a callback that serves the host's events
// on the calling thread, while PageSaver runs a given save function on its own thread and Finish
// collects the outcome. PageFiles carries the folder, the naming mode and the resulting paths
// between calls. CreateBatchFolder makes one directory level only, so the export folder has to
// exist before it runs.
SaveFormat FormatFor(std::uint32_t imageFormat, std::uint32_t imageType) {
    // Image types 0 to 2 count as bi-level: with image format 3, type 2 gives .tif and type 3
    // gives .jpg.
    const bool biLevel = imageType < 3;
    switch (imageFormat) {
    case 1:
        return {imaging::kFormatPcx, ".pcx"};
    case 2:
        return {imaging::kFormatTiff, ".tif"};
    case 3:
        return biLevel ? SaveFormat{imaging::kFormatTiff, ".tif"} : SaveFormat{imaging::kFormatJpeg, ".jpg"};
    case 4:
        return biLevel ? SaveFormat{imaging::kFormatTiffG4, ".tif"}
                       : SaveFormat{imaging::kFormatJpeg, ".jpg"};
    case kPdfImageFormat:
        return {imaging::kFormatPdf, ".pdf"};
    default:
        return {imaging::kFormatBmp, ".bmp"};
    }
}

// A refused depth leaves `out` as it was, so the result must be checked before `out` is used.
bool MailFormatFor(int bitsPerPixel, SaveFormat& out) {
    switch (bitsPerPixel) {
    case 1:
        out = {imaging::kFormatTiffG4, ".tif"};
        return true;
    case 8:
    case 24:
        out = {imaging::kFormatJpeg, ".jpg"};
        return true;
    default:
        return false;
    }
}

std::string TimeStampName(std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    // The reference is taken as a daylight-saving time, as the name was always made.
    std::tm reference{};
    reference.tm_year = 95;
    reference.tm_mon = 0;
    reference.tm_mday = 1;
    reference.tm_isdst = 1;
    const std::time_t start = std::mktime(&reference);
    std::tm nowCopy = local;
    const std::time_t nowLocal = std::mktime(&nowCopy);
    const long days = static_cast<long>(std::difftime(nowLocal, start) / 86400);
    const long seconds = local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
    char name[40];
    // Both widths are minimums: 13:45:30 is second 49530 and prints as 0c17a, while day 4096
    // prints as the four digits 1000.
    std::snprintf(name, sizeof name, "%03lx%05lx", days, seconds);
    return name;
}

std::string BatchFolderName(std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    char name[32];
    // Zero padding keeps the fields at fixed places, so the names sort by time.
    std::snprintf(name, sizeof name, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return name;
}

std::filesystem::path CreateBatchFolder(const std::filesystem::path& exportFolder, std::time_t when) {
    const std::string name = BatchFolderName(when);
    for (int n = 1; n < 1000; ++n) {
        const auto folder = exportFolder / (n == 1 ? name : name + "-" + std::to_string(n));
        std::error_code ec;
        // An existing directory gives false without an error, which moves on to the next suffix; a
        // real error ends the search, since another name would not cure it.
        if (std::filesystem::create_directory(folder, ec)) return folder;
        if (ec) return {};
    }
    return {};
}

int SavePageFileQuietly(PageFiles& files, const imaging::PageBitmap& page, int kitFormat,
                        std::string_view extension, const imaging::LineCallback& rows,
                        const imaging::TextLayer* text) {
    std::string base;
    if (files.feederBatch) {
        char number[16];
        std::snprintf(number, sizeof number, "%06u", files.pageCounter);
        base = number;
    } else {
        base = TimeStampName(files.clock());
    }
    // This stays the result when all 999 names are taken.
    int result = imaging::kCannotOpen;
    for (int suffix = 1; suffix < 1000; ++suffix) {
        const std::string name =
            base + (suffix == 1 ? "" : "-" + std::to_string(suffix)) + std::string(extension);
        const std::filesystem::path path = files.targetFolder / name;
        // Set before the name is checked, so a failure report has a path even when nothing was
        // written.
        files.triedPath = path;
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link also counts as a taken name and
        // is not written through.
        if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found)
            continue;
        result = imaging::SaveBitmap(path, page, kitFormat, page.BitsPerPixel(),
                                     imaging::kDefaultQualityFactor, rows, text);
        // Taken meanwhile by someone else: the next name.
        if (result == imaging::kCannotOpen && std::filesystem::exists(path, ec)) continue;
        if (result == imaging::kSuccess) files.lastPath = path;
        break;
    }
    return result;
}

int SavePageFile(ActionContext& ctx, PageFiles& files, const imaging::PageBitmap& page, int kitFormat,
                 std::string_view extension, ProgressView* progress) {
    int lineCounter = 0;
    // Runs inside SaveBitmap on the calling thread, so it may touch the windows and capture locals
    // by reference. A row copied short returns false instead of passing on incomplete data.
    const imaging::LineCallback callback = [&](const imaging::PageBitmap& bitmap, std::uint8_t* buffer,
                                               int first, int count) {
        ctx.host.processEvents();
        for (int row = first; row < first + count; ++row) {
            if (bitmap.CopyRow(buffer, row, bitmap.BytesPerLine()) != bitmap.BytesPerLine()) return false;
            // A name taken meanwhile writes the rows again: the bar stays full then.
            ++lineCounter;
            // With 200 rows, the 50th gives 50 * 100 / 200 = 25 percent.
            if (progress != nullptr)
                progress->setPercent(std::min(lineCounter, bitmap.Height()) * 100 / bitmap.Height());
            buffer += bitmap.BytesPerLine();
        }
        return true;
    };
    ctx.host.setWaitCursor(false);
    return SavePageFileQuietly(files, page, kitFormat, extension, callback);
}

PageSaver::~PageSaver() {
    // Destroying a joinable std::thread would terminate the program.
    if (worker_.joinable()) worker_.join();
}

bool PageSaver::Start(imaging::PageBitmap page, Save save) {
    if (Pending()) return false;
    // The shared fields are reset without the lock because no worker exists yet; starting the
    // thread makes them visible to it.
    page_ = std::move(page);
    rowsWritten_ = 0;
    finished_ = false;
    outcome_ = {};
    worker_ = std::thread([this, save = std::move(save)] {
        const imaging::LineCallback rows = [this](const imaging::PageBitmap& bitmap, std::uint8_t* buffer,
                                                  int first, int count) {
            for (int row = first; row < first + count; ++row, buffer += bitmap.BytesPerLine())
                if (bitmap.CopyRow(buffer, row, bitmap.BytesPerLine()) != bitmap.BytesPerLine()) return false;
            // Atomic because Finish reads it without the mutex. A save that fetches its rows twice
            // counts them twice, so Finish caps the value at the page height.
            rowsWritten_ += count;
            return true;
        };
        SaveOutcome outcome;
        try {
            outcome = save(page_, rows);
        } catch (const std::bad_alloc&) {
            // An exception leaving the thread function would end the program, so running out of
            // memory becomes a result with an empty path.
            outcome = {imaging::kNoMemory, {}};
        }
        // The outcome and the flag change under one lock, so a waiter that sees `finished_` also
        // sees the complete outcome.
        std::lock_guard lock(mutex_);
        outcome_ = std::move(outcome);
        finished_ = true;
        done_.notify_all();
    });
    return true;
}

SaveOutcome PageSaver::Finish(Host& host, ProgressView* progress) {
    if (!Pending()) return {};
    // At least 1, so an empty page does not divide by zero below.
    const int height = std::max(page_.Height(), 1);
    for (;;) {
        host.processEvents();
        if (progress != nullptr) progress->setPercent(std::min(rowsWritten_.load(), height) * 100 / height);
        // Locked only for the wait and released at the end of each turn, so host events are served
        // without holding up the worker.
        std::unique_lock lock(mutex_);
        // Short waits keep the windows answering while the file is written.
        if (done_.wait_for(lock, std::chrono::milliseconds(20), [this] { return finished_; })) break;
    }
    // The flag may be seen before the thread has quite ended. Joining comes before the page is
    // freed, and it also makes Pending false so that Start works again.
    worker_.join();
    if (progress != nullptr) progress->setPercent(100);
    page_.Free();
    return std::move(outcome_);
}

void KitErrorText(ActionContext& ctx, int code) {
    const int id = KitErrorStringId(code);
    if (id != 0) ctx.host.message(ctx.strings.text(id), kMbIconWarning);
}

namespace {

// Why a write into `folder` failed when the writer only says "write error": the disk is full, or
// the account's file-size limit was reached (the writer's own code does not tell them apart).
int WriteFailureText(std::filesystem::path folder) {
    // A temporary folder may be gone already: its nearest ancestor is on the same disk.
    std::error_code ec;
    // Stops at the first existing directory, at the root (its own parent) or at an empty path,
    // which a relative name can shrink to.
    while (!folder.empty() && folder != folder.parent_path() && !std::filesystem::is_directory(folder, ec))
        folder = folder.parent_path();
    struct statvfs disk{};
    // f_bavail counts the blocks open to ordinary users, so space reserved for root still reads as
    // a full disk.
    if (::statvfs(folder.c_str(), &disk) == 0 && disk.f_bavail == 0) return ids::kDiskFull;
    struct rlimit limit{};
    // Asked only after the disk check, so a full disk is named first. A finite soft limit is
    // enough here; the file's size is not compared with it.
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return ids::kFileTooLarge;
    return 0;
}

} // namespace

void ReportSaveFailure(ActionContext& ctx, int code, const std::filesystem::path& file) {
    // Only these two codes look for a cause in the system; the others go straight to the imaging
    // message, as these do when no cause is found.
    if (code == imaging::kWriteError || code == imaging::kNoMemory) {
        if (const int id = WriteFailureText(file.parent_path()); id != 0) {
            ctx.host.message(std::string(ctx.strings.text(id)) + file.string(), kMbIconWarning);
            return;
        }
    }
    KitErrorText(ctx, code);
}

std::filesystem::path DefaultExportFolder() {
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty()) return std::filesystem::path(pictures.toStdString()) / "Keyrelay";
    const char* home = std::getenv("HOME");
    // An empty HOME is treated like a missing one; without it the path would become relative.
    return std::filesystem::path(home != nullptr && *home != '\0' ? home : "/tmp") / "Pictures" / "Keyrelay";
}

std::filesystem::path ExportFolder(ActionContext& ctx) {
    const std::filesystem::path stored = ctx.paths.exportPath;
    // Normalising is purely textual: /a/../b becomes /b without looking at the disk.
    if (stored.is_absolute()) return stored.lexically_normal();
    const auto fallback = DefaultExportFolder();
    // A setting that is simply empty takes the default silently; only a relative path is reported.
    if (!stored.empty()) {
        std::string text(ctx.strings.text(ids::kFolderSettingRefused));
        if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, "Export Path");
        ctx.host.message(text + stored.string() + std::string(ctx.strings.text(ids::kDefaultUsed)) +
                             fallback.string(),
                         kMbIconWarning);
    }
    return fallback;
}

bool PrepareExportFolder(ActionContext& ctx, const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The error from creating is not used: this test decides, and it also catches a plain file
    // standing at that path.
    if (!std::filesystem::is_directory(folder, ec)) {
        ctx.host.message(std::string(ctx.strings.text(ids::kExportFolderMissing)) + folder.string(),
                         kMbIconWarning);
        return false;
    }
    // Adding an entry to a directory needs both write and search permission.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        ctx.host.message(std::string(ctx.strings.text(ids::kExportFolderNotWritable)) + folder.string(),
                         kMbIconWarning);
        return false;
    }
    return true;
}

} // namespace tovarin::buttons

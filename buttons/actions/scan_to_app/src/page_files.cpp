// Page file names, the format table, saving with the per-line callback and the kit's messages.
#include "scan_to_app/scan_to_app.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

// Writes scanned pages to files under free names, reports the progress and errors of saving, and
// starts a program on a saved file. SavePageFileQuietly finds the name and calls the kit, which
// fetches the rows through a callback. SavePageFile does this on the caller's thread and handles
// window events from that callback. PageSaver runs a save on a worker thread instead: Start hands
// over the page, and Finish must then be called to collect the outcome, handling events while it
// waits.
extern char** environ;

namespace tovarin::buttons {

// Image types below 3 count as two-level, which matters for formats 3 and 4 only: format 4 with
// type 1 gives a G4 TIFF, with type 4 a JPEG. An unknown format falls back to BMP.
SaveFormat FormatFor(std::uint32_t imageFormat, std::uint32_t imageType) {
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
    // mktime may adjust the structure it is given, so it gets a copy; the seconds below are taken
    // from the untouched one.
    std::tm nowCopy = local;
    const std::time_t nowLocal = std::mktime(&nowCopy);
    const long days = static_cast<long>(std::difftime(nowLocal, start) / 86400);
    const long seconds = local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
    char name[40];
    // 10:38:20 is 38300 seconds, written as 0959c. The widths are minimums: day 4096 takes four
    // digits, 1000.
    std::snprintf(name, sizeof name, "%03lx%05lx", days, seconds);
    return name;
}

std::string BatchFolderName(std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    char name[32];
    // Fixed widths with the largest unit first make the names sort by time: 7 November 2003,
    // 10:38:20 becomes 20031107103820.
    std::snprintf(name, sizeof name, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return name;
}

// Returns the kit's result code and does not write over an entry it finds. The page counter is
// only read here, so the caller has to advance it; otherwise a second page would be saved as
// 000001-2.
int SavePageFileQuietly(PageFiles& files, const imaging::PageBitmap& page, int kitFormat,
                        std::string_view extension, const imaging::LineCallback& rows) {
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
        std::error_code ec;
        // The entry itself is examined, not what a link points to, so a link leading nowhere also
        // counts as taken. A name whose status cannot be read is passed over too.
        if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found)
            continue;
        result = imaging::SaveBitmap(path, page, kitFormat, page.BitsPerPixel(),
                                     imaging::kDefaultQualityFactor, rows);
        // Taken meanwhile by someone else: the next name.
        if (result == imaging::kCannotOpen && std::filesystem::exists(path, ec)) continue;
        // After a failed save, lastPath still names the last page that was written.
        if (result == imaging::kSuccess) files.lastPath = path;
        break;
    }
    return result;
}

int SavePageFile(ActionContext& ctx, PageFiles& files, const imaging::PageBitmap& page, int kitFormat,
                 std::string_view extension, ProgressView* progress) {
    int lineCounter = 0;
    const imaging::LineCallback callback = [&](const imaging::PageBitmap& bitmap, std::uint8_t* buffer,
                                               int first, int count) {
        // The save runs on this thread, so the windows can answer only when events are handled
        // between groups of rows.
        ctx.host.processEvents();
        for (int row = first; row < first + count; ++row) {
            if (bitmap.CopyRow(buffer, row, bitmap.BytesPerLine()) != bitmap.BytesPerLine()) return false;
            // A name taken meanwhile writes the rows again: the bar stays full then.
            ++lineCounter;
            // With 60 rows, row 30 shows 50 and row 60 shows 100; min holds later rows at 100.
            if (progress != nullptr)
                progress->setPercent(std::min(lineCounter, bitmap.Height()) * 100 / bitmap.Height());
            buffer += bitmap.BytesPerLine();
        }
        return true;
    };
    ctx.host.setWaitCursor(false);
    return SavePageFileQuietly(files, page, kitFormat, extension, callback);
}

// Destroying a thread that is still joinable would end the program, and the worker uses this
// object's members, so an uncollected save is waited for.
PageSaver::~PageSaver() {
    if (worker_.joinable()) worker_.join();
}

bool PageSaver::Start(imaging::PageBitmap page, Save save) {
    if (Pending()) return false;
    page_ = std::move(page);
    // These fields are reset before the thread exists, so the worker cannot see the previous
    // page's values and no lock is needed yet.
    rowsWritten_ = 0;
    finished_ = false;
    outcome_ = {};
    worker_ = std::thread([this, save = std::move(save)] {
        const imaging::LineCallback rows = [this](const imaging::PageBitmap& bitmap, std::uint8_t* buffer,
                                                  int first, int count) {
            for (int row = first; row < first + count; ++row, buffer += bitmap.BytesPerLine())
                if (bitmap.CopyRow(buffer, row, bitmap.BytesPerLine()) != bitmap.BytesPerLine()) return false;
            // Finish reads this count from the other thread for its progress bar.
            rowsWritten_ += count;
            return true;
        };
        SaveOutcome outcome;
        // An exception leaving a thread's function would end the program, so running out of memory
        // is turned into a result code.
        try {
            outcome = save(page_, rows);
        } catch (const std::bad_alloc&) {
            outcome = {imaging::kNoMemory, {}};
        }
        // Outcome and flag change under one lock, so Finish cannot see the flag without the
        // complete outcome.
        std::lock_guard lock(mutex_);
        outcome_ = std::move(outcome);
        finished_ = true;
        done_.notify_all();
    });
    return true;
}

SaveOutcome PageSaver::Finish(Host& host, ProgressView* progress) {
    if (!Pending()) return {};
    // At least 1, since the height is divided by below.
    const int height = std::max(page_.Height(), 1);
    for (;;) {
        host.processEvents();
        if (progress != nullptr) progress->setPercent(std::min(rowsWritten_.load(), height) * 100 / height);
        // Locked anew in each round and after the events, so the worker can deliver its outcome
        // while events are handled.
        std::unique_lock lock(mutex_);
        // Short waits keep the windows answering while the file is written.
        if (done_.wait_for(lock, std::chrono::milliseconds(20), [this] { return finished_; })) break;
    }
    // After the join only this thread uses the page and the outcome, so neither needs the lock any
    // more.
    worker_.join();
    if (progress != nullptr) progress->setPercent(100);
    page_.Free();
    return std::move(outcome_);
}

void KitErrorText(ActionContext& ctx, int code) {
    const imaging::KitMessage message = imaging::KitErrorMessage(code);
    // A code without a string id is passed over in silence.
    if (message.stringId == 0) return;
    std::string_view text = ctx.strings.text(message.stringId);
    // Where the language's table has no text, the kit's own wording is shown.
    if (text.empty()) text = message.text;
    ctx.host.message(text, kMbIconWarning);
}

bool StartEditor(const std::filesystem::path& program, const std::filesystem::path& file,
                 const std::filesystem::path& workingFolder) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    std::error_code ec;
    // Without a usable working folder the program starts in the caller's current one.
    if (!workingFolder.empty() && std::filesystem::is_directory(workingFolder, ec))
        posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    std::string programText = program.string();
    std::string fileText = file.string();
    // The path is one argument and no shell reads it, so spaces and quotes arrive unchanged.
    char* argv[] = {programText.data(), fileText.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, programText.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
}

} // namespace tovarin::buttons

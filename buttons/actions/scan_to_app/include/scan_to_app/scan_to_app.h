// The "Scan" button's action: scan a page or the feeder's pages, save each as a file, open the
// first in the image-editing program. Page-file saving, the page saver and the kit's error
// messages are shared with the e-mail action.
#pragma once

#include "app/action.h"

#include "imaging/imaging.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tovarin::buttons {

// The file format for an "Image Format" value and the page's image type: the kit format code and
// the extension. 0 BMP, 1 PCX, 2 TIFF, 3 JPEG (TIFF for bi-level pages), 4 TIFF G4 (JPEG for grey
// and colour pages), 5 PDF; anything else BMP.
struct SaveFormat {
    int kitFormat;
    std::string_view extension;
};
[[nodiscard]] SaveFormat FormatFor(std::uint32_t imageFormat, std::uint32_t imageType);
inline constexpr std::uint32_t kPdfImageFormat = 5;

// A flatbed page's file name at local time `now`: the days since 1 January 1995 in hexadecimal
// (at least 3 digits) and the seconds of the day (at least 5 digits). Every digit is kept, so two
// names made 16 seconds or more apart differ.
[[nodiscard]] std::string TimeStampName(std::time_t now);
// A feeder batch's folder name: local date and time as YYYYMMDDhhmmss.
[[nodiscard]] std::string BatchFolderName(std::time_t now);

// What SavePageFile needs of the running action, and what it leaves there.
struct PageFiles {
    std::filesystem::path targetFolder;
    bool feederBatch = false;
    std::uint32_t pageCounter = 1;
    // Full path of the last file saved (empty until one was).
    std::filesystem::path lastPath;
    // The clock for time-stamp names (tests set a fixed one).
    std::function<std::time_t()> clock = [] { return std::time(nullptr); };
};

// Saves `page` in the target folder: a feeder batch's page as its 6-digit page number, a flatbed
// page by time stamp. A name that is taken gets "-2", "-3", ... before the extension: no file is
// ever replaced. Rows are fetched through the per-line callback, which keeps the windows served
// and moves `progress` (may be null). Returns the kit result (1 saved); on success the path is in
// files.lastPath.
[[nodiscard]] int SavePageFile(ActionContext& ctx, PageFiles& files, const imaging::PageBitmap& page,
                               int kitFormat, std::string_view extension, ProgressView* progress);

// SavePageFile without a window: rows come from `rows` (straight from the bitmap when empty) and
// nothing of the user interface is touched, so a worker thread may run it.
[[nodiscard]] int SavePageFileQuietly(PageFiles& files, const imaging::PageBitmap& page, int kitFormat,
                                      std::string_view extension, const imaging::LineCallback& rows);

// What became of a saved page: the kit result and, when saved, the file's path.
struct SaveOutcome {
    int result = imaging::kInternalError;
    std::filesystem::path path;
};

// One page saved on a worker thread while the action scans the next: never more than one page
// waits for its file, and the worker touches no window, so the driver and the user interface stay
// on the action's thread.
class PageSaver {
  public:
    // The save to run on the worker, with the row callback that counts the rows written.
    using Save =
        std::function<SaveOutcome(const imaging::PageBitmap& page, const imaging::LineCallback& rows)>;

    PageSaver() = default;
    // Waits for a save still running (its outcome is then lost: call Finish first).
    ~PageSaver();
    PageSaver(const PageSaver&) = delete;
    PageSaver& operator=(const PageSaver&) = delete;

    // A save was started and not finished yet.
    [[nodiscard]] bool Pending() const { return worker_.joinable(); }
    // Starts `save` of `page`, which the saver keeps until Finish. False, and nothing started,
    // while a save is pending.
    [[nodiscard]] bool Start(imaging::PageBitmap page, Save save);
    // Waits for the pending save while the host's events are served and `progress` (may be null)
    // shows the share of rows written; its outcome. kInternalError when nothing was pending.
    [[nodiscard]] SaveOutcome Finish(Host& host, ProgressView* progress);

  private:
    imaging::PageBitmap page_;
    std::atomic<int> rowsWritten_{0};
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    SaveOutcome outcome_;
    std::thread worker_;
};

// Shows the kit's message for `code` (warning icon); nothing for a code without one.
void KitErrorText(ActionContext& ctx, int code);

// Starts `program` with `file` as its one argument in `workingFolder` (no shell), without waiting.
// False when it could not be started.
bool StartEditor(const std::filesystem::path& program, const std::filesystem::path& file,
                 const std::filesystem::path& workingFolder);

// The scan action (registered as "Scan"). `clock` gives the time for names.
void ScanToApplication(ActionContext& ctx, const std::function<std::time_t()>& clock = {});

} // namespace tovarin::buttons

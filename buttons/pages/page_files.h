// Page files the actions write: the format table, the names of pages and batch folders, saving a
// page (on the action's thread or on the page saver's worker) and the messages of a failed save.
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
inline constexpr std::uint32_t kImageFormatCount = 6;

// The format a mailed page of `bitsPerPixel` is saved in: TIFF G4 for bi-level pages, JPEG for
// grey and colour. False for other depths.
[[nodiscard]] bool MailFormatFor(int bitsPerPixel, SaveFormat& out);

// A flatbed page's file name at local time `now`: the days since 1 January 1995 in hexadecimal
// (at least 3 digits) and the seconds of the day (at least 5 digits). Every digit is kept, so two
// names made 16 seconds or more apart differ.
[[nodiscard]] std::string TimeStampName(std::time_t now);
// A feeder batch's folder name: local date and time as YYYYMMDDhhmmss.
[[nodiscard]] std::string BatchFolderName(std::time_t now);

// Creates a new folder for a batch under `exportFolder`, named by the local date and time `when`,
// with "-2", "-3", ... added when the name is taken: a batch never shares its folder. Empty path
// when it cannot be created.
[[nodiscard]] std::filesystem::path CreateBatchFolder(const std::filesystem::path& exportFolder,
                                                      std::time_t when);

// What SavePageFile needs of the running action, and what it leaves there.
struct PageFiles {
    std::filesystem::path targetFolder;
    bool feederBatch = false;
    std::uint32_t pageCounter = 1;
    // Full path of the last file saved (empty until one was).
    std::filesystem::path lastPath;
    // Full path of the last file tried, saved or not (for the message of a failed save).
    std::filesystem::path triedPath;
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
// nothing of the user interface is touched, so a worker thread may run it. `text`, when given, is
// the page's recognised text for a PDF file's searchable layer.
[[nodiscard]] int SavePageFileQuietly(PageFiles& files, const imaging::PageBitmap& page, int kitFormat,
                                      std::string_view extension, const imaging::LineCallback& rows,
                                      const imaging::TextLayer* text = nullptr);

// What became of a saved page: the kit result and the file's path (the one tried when it failed).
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

// The string id of the imaging result `code`'s message; 0 for a code without one.
[[nodiscard]] int KitErrorStringId(int code);

// Shows the message for a failed save of `file`: the disk full or the file-size limit with the
// file's name when that is the cause, else the imaging result's message (warning icon; nothing
// for a code without one).
void ReportSaveFailure(ActionContext& ctx, int code, const std::filesystem::path& file);
// The imaging result's message alone.
void KitErrorText(ActionContext& ctx, int code);

// The folder page files go under: "Export Path" when it is a full path, else the default the
// provisioning writes (the person is told when a stored value was refused).
[[nodiscard]] std::filesystem::path ExportFolder(ActionContext& ctx);
// The default export folder: the pictures folder's "Keyrelay".
[[nodiscard]] std::filesystem::path DefaultExportFolder();

// The folder page files go under: created when missing. False, with one message naming the
// folder, when it cannot be created or written to.
[[nodiscard]] bool PrepareExportFolder(ActionContext& ctx, const std::filesystem::path& folder);

} // namespace tovarin::buttons

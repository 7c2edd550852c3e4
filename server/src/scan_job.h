// One eSCL scan job: a thread that scans the pages through the driver into files in the spool
// folder, and the queue of finished pages the client fetches one by one.
#pragma once

#include "scan_settings.h"
#include "scanner.h"

#include "documents.h"
#include "page_pipeline.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tovarin::tvscand {

enum class JobState { Pending, Processing, Completed, Canceled, Aborted };
std::string_view jobStateName(JobState state);

// How far a page still being encoded has come (shared by the job and the client streaming it).
struct PageProgress {
    bool taken = false;    // a client is streaming it
    bool complete = false; // its file is whole, under its own name
    bool failed = false;   // it will never be whole
};

// A page (or the whole document) in the spool folder: finished, or for `progress` still being
// written under its name with ".part" added.
struct PageFile {
    std::filesystem::path path;
    std::string mime;
    std::uint32_t width = 0, height = 0, bytesPerLine = 0;
    std::shared_ptr<PageProgress> progress; // set while the page is streamed as it is encoded
};

struct JobInfo {
    std::string uuid;
    JobState state = JobState::Pending;
    std::string reason;      // the JobStateReason
    std::string detail;      // for people: why it was aborted
    std::uint64_t ageSeconds = 0;
    unsigned imagesCompleted = 0;
    unsigned imagesToTransfer = 0;
    bool haveLast = false;
    PageFile last; // the page fetched last, for ScanImageInfo
};

class ScanJob {
public:
    // Pages at most waiting on disk for the client before the feeder pauses between sheets.
    static constexpr unsigned kMaxWaitingPages = 8;

    // `record` is what `settings` asks of the scanner; `correction` (may be empty) corrects
    // colour rows. The scanner outlives the job.
    ScanJob(std::string uuid, const ScanSettings& settings, const AP& record, Scanner& scanner,
            std::filesystem::path spool, tvscan::PagePipeline::RowFilter correction);
    // Cancels a running scan, waits for its thread, and deletes the pages nobody fetched.
    ~ScanJob();
    ScanJob(const ScanJob&) = delete;
    ScanJob& operator=(const ScanJob&) = delete;

    // Starts scanning on the job's own thread.
    void start();
    // Asks the scan to stop (the driver's StopScan from this thread); pages not yet fetched are dropped.
    void cancel();

    enum class Next { Page, Stream, NotReady, End };
    // The next page, waiting up to `wait` for it: Page (a whole file in `out`, owned by the caller
    // until it is given back by delivered() or returned()), Stream (a PNG or TIFF page still being
    // encoded, likewise owned: read it as it grows, with grown() telling when it is whole),
    // NotReady, or End (no more pages will come).
    Next next(PageFile& out, std::chrono::milliseconds wait);
    enum class Growth { Growing, Complete, Failed };
    // Waits up to `wait` for a streamed page to change; where it stands then.
    Growth grown(const PageFile& page, std::chrono::milliseconds wait);
    // The page was sent whole: its file is deleted.
    void delivered(const PageFile& page);
    // The page did not reach the client: it is the next one again.
    void returned(PageFile page);

    [[nodiscard]] JobInfo info() const;
    [[nodiscard]] const std::string& uuid() const { return uuid_; }
    [[nodiscard]] bool finished() const;
    // Waits up to `wait` for the job to finish; whether it has.
    bool waitFinished(std::chrono::milliseconds wait);
    // When the job finished (valid once finished()).
    [[nodiscard]] std::chrono::steady_clock::time_point finishedAt() const;

private:
    struct Stop {
        JobState state;
        std::string reason;
        std::string detail;
    };
    void run();
    // Ends the job with `stop` unless it was stopped already.
    void finish(JobState state, const std::string& reason, const std::string& detail = {});
    bool readSide(bool rear, Stop& stop);
    bool setParameters(Stop& stop);
    Stop failure(const std::string& what, std::uint32_t code) const;
    void pageReady(PageFile page);
    // The page being read stops: its partial file goes, and a client streaming it hears so.
    void abandonPage();
    std::filesystem::path nextPath(const char* extension);

    const std::string uuid_;
    const ScanSettings settings_;
    const AP record_;
    Scanner& scanner_;
    const std::filesystem::path spool_;
    const tvscan::PagePipeline::RowFilter correction_;
    const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();

    std::atomic<bool> cancel_{false};
    std::atomic<bool> reading_{false}; // between StartScan and StopScan
    unsigned fileCount_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    JobState state_ = JobState::Pending;
    std::string reason_ = "JobQueued";
    std::string detail_;
    std::chrono::steady_clock::time_point finishedAt_{};
    std::deque<PageFile> encoding_; // streamed pages begun and not yet whole, in order (each with progress)
    std::deque<PageFile> ready_;
    unsigned completed_ = 0;
    unsigned handedOut_ = 0; // pages taken by next() and not yet delivered or returned
    bool haveLast_ = false;
    PageFile last_;

    std::unique_ptr<tvscan::PagePipeline> pipeline_;
    tvscan::DocumentFile document_; // the job's PDF
    std::filesystem::path documentPath_;
    std::thread thread_;
};

} // namespace tovarin::tvscand

// One opened scanner: its options, and the pages of a scan handed to the frontend.
#pragma once

#include "cancel_watch.h"
#include "driver.h"
#include "driver_thread.h"
#include "options.h"

#include "platform/unique_fd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tovarin::sane {

// A page is read in one of two ways. Directly: each sane_read reads the driver into the frontend's
// buffer on the frontend's thread, which costs nothing beyond the driver's own work. Through a
// pipe: once the frontend asks for a descriptor to wait on or for non-blocking reads, the driver
// thread pumps the rest of the page into a pipe that sane_read drains.
class Session {
public:
    // `driver` is called on `thread`, except for the reads of a page. `lampWait` bounds the wait
    // for a lamp that is warming up.
    Session(Driver& driver, DriverThread& thread, ScannerCaps caps, std::chrono::seconds lampWait);
    // Cancels what is running and gives the scanner back.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    [[nodiscard]] const SANE_Option_Descriptor* descriptor(SANE_Int index) const { return options_.descriptor(index); }
    SANE_Status control(SANE_Int index, SANE_Action action, void* value, SANE_Int* info);
    SANE_Status parameters(SANE_Parameters& out);
    // Starts the next page: the first of a scan, the rear side of a duplex sheet, or the next sheet.
    SANE_Status start();
    SANE_Status read(SANE_Byte* data, SANE_Int max, SANE_Int& length);
    // Async-signal-safe, from any thread: marks the scan cancelled and wakes the cancel watcher,
    // which ends a driver wait on the scanner at once. The call that is reading (or the next call)
    // ends the scan and gives the scanner back; sane_read then answers CANCELLED.
    void cancel() noexcept;
    SANE_Status setIoMode(bool nonBlocking);
    SANE_Status selectFd(SANE_Int& fd);

private:
    enum class Page { None, Reading, Ended };
    using CallLock = std::unique_lock<std::mutex>;
    void settle();                              // under calls_: ends a scan that was cancelled
    void onCancel();                            // cancel watcher's thread
    int driverStop(bool endsScan);              // driver thread: StopScan, kept in step with onCancel
    void endScan();                             // under calls_: what cancel() does after marking
    SANE_Status cancelledPage();                // under calls_: ends a page cancelled under a read
    SANE_Status beginPage(bool newSheet);      // driver thread
    SANE_Status finishPage(SANE_Status result); // driver thread: stops the page, keeps a rear side
    SANE_Status readDirect(SANE_Byte* data, SANE_Int max, SANE_Int& length);
    SANE_Status readPipe(SANE_Byte* data, SANE_Int max, SANE_Int& length);
    SANE_Status startPump();                   // under calls_ and reading_
    void pump();                               // driver thread: the rest of the page into the pipe
    bool sensor(unsigned button);
    bool writeAll(const std::uint8_t* p, std::size_t n);
    SANE_Status failure();

    Driver& driver_;
    DriverThread& thread_;
    Options options_;
    std::chrono::seconds lampWait_;

    // Frontend calls, serialised by `calls_`. cancel() takes no lock at all.
    std::mutex calls_;
    Frame frame_{};
    bool scanOpen_ = false;  // started and not ended: options are frozen
    bool duplexFront_ = false;
    bool nonBlocking_ = false;
    bool piped_ = false;     // this page goes through the pipe
    bool stopped_ = false;   // a directly read page has been stopped in the driver
    Page page_ = Page::None;
    std::uint64_t pageBytes_ = 0; // driver bytes of the page
    std::uint64_t readBytes_ = 0; // driver bytes read so far
    SANE_Status endStatus_ = SANE_STATUS_EOF;
    std::vector<std::uint8_t> stage_; // converted bytes a small read could not take yet
    std::size_t staged_ = 0;          // of stage_, already handed out
    std::vector<std::uint8_t> narrow_; // 4-bit lines before widening
    platform::UniqueFd readEnd_;

    // Shared with the driver thread.
    std::mutex pumpMutex_;
    std::condition_variable pumpDone_;
    bool pumping_ = false;
    bool rearPending_ = false; // a duplex front page is done; the driver holds the scanner for the rear
    SANE_Status pumpResult_ = SANE_STATUS_GOOD;
    platform::UniqueFd writeEnd_;
    platform::UniqueFd cancelNotice_; // readable once the watcher has seen a cancel; the pump polls it
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> readInFlight_{false}; // a driver ReadScan is under way
    // Between the watcher's StopScan and the driver thread's StartScan/StopScan: a stop from
    // another thread is only asked for while the driver runs a scan that this session started.
    std::mutex stopGate_;
    bool driverScanning_ = false;

    std::uint8_t pendingButtons_ = 0;
    CancelWatch watch_; // last: its thread ends before anything it touches
};

} // namespace tovarin::sane

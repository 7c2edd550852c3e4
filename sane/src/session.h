// One opened scanner: its options, and the pages of a scan flowing to the frontend through a pipe.
#pragma once

#include "driver.h"
#include "driver_thread.h"
#include "options.h"

#include "platform/unique_fd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tovarin::sane {

class Session {
public:
    // `driver` is used on `thread` only. `lampWait` bounds the wait for a lamp warming up.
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
    // Safe from any thread: stops the page, ends the scan and gives the scanner back.
    void cancel();
    SANE_Status setIoMode(bool nonBlocking);
    SANE_Status selectFd(SANE_Int& fd);

private:
    enum class Page { None, Reading, Ended };
    SANE_Status beginPage(bool newSheet);   // driver thread
    void pump();                            // driver thread: the page's lines into the pipe
    void endScan();                         // driver thread: stops whatever the driver still holds
    bool sensor(unsigned button);
    bool writeAll(const std::uint8_t* p, std::size_t n);
    SANE_Status failure();

    Driver& driver_;
    DriverThread& thread_;
    Options options_;
    std::chrono::seconds lampWait_;

    // Owned by the frontend's calls (serialised by `calls_`).
    std::mutex calls_;
    Frame frame_{};
    bool scanOpen_ = false;   // started and not ended: options are frozen
    bool rearPending_ = false; // a duplex front page is done; the driver holds the scanner for the rear
    bool nonBlocking_ = false;
    Page page_ = Page::None;
    platform::UniqueFd readEnd_;

    // Shared with the pump.
    std::mutex pumpMutex_;
    std::condition_variable pumpDone_;
    bool pumping_ = false;
    SANE_Status pumpResult_ = SANE_STATUS_GOOD;
    platform::UniqueFd writeEnd_;
    platform::UniqueFd cancelEvent_;
    std::atomic<bool> cancelled_{false};

    std::uint8_t pendingButtons_ = 0;
};

} // namespace tovarin::sane

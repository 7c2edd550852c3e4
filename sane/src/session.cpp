// Options and scanning of one opened scanner.
#include "session.h"

#include "busy_check.h"
#include "samples.h"
#include "status.h"

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tovarin::sane {

Session::Session(Driver& driver, DriverThread& thread, ScannerCaps caps, std::chrono::seconds lampWait)
    : driver_(driver), thread_(thread), options_(std::move(caps), [this](unsigned b) { return sensor(b); }),
      lampWait_(lampWait), cancelNotice_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), watch_([this] { onCancel(); })
{
}

Session::~Session()
{
    cancel();
    CallLock lock(calls_);
    endScan();
}

void Session::cancel() noexcept
{
    cancelled_.store(true);
    watch_.notify();
}

void Session::onCancel()
{
    const std::uint64_t one = 1;
    (void)!::write(cancelNotice_.get(), &one, sizeof one);
    // A driver read normally ends soon and the reading side then ends the page cleanly. One that
    // is still waiting on the scanner after a moment is stuck: the driver's StopScan from this
    // thread ends that wait at once (it does so only while a scan runs; outside one it would end
    // a scan itself, so never then).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (cancelled_ && readInFlight_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard gate(stopGate_);
    if (cancelled_ && readInFlight_ && driverScanning_)
        (void)driver_.api.StopScan();
}

int Session::driverStop(bool endsScan)
{
    std::lock_guard gate(stopGate_);
    const int result = driver_.api.StopScan();
    if (endsScan)
        driverScanning_ = false;
    return result;
}

void Session::settle()
{
    if (cancelled_ && (scanOpen_ || page_ != Page::None))
        endScan();
}

SANE_Status Session::control(SANE_Int index, SANE_Action action, void* value, SANE_Int* info)
{
    CallLock lock(calls_);
    settle();
    if (action != SANE_ACTION_GET_VALUE && scanOpen_) {
        if (info != nullptr)
            *info = 0;
        return SANE_STATUS_DEVICE_BUSY;
    }
    return options_.control(index, action, value, info);
}

bool Session::sensor(unsigned button)
{
    // Called under `calls_`. While a scan holds the scanner the last reading stands.
    if (!scanOpen_) {
        thread_.call([this] {
            std::uint8_t state[16] = {};
            if (driver_.api.ReadPushButton == nullptr || driver_.api.ReadPushButton(state) != 1)
                return;
            // The scanner latches a press until it is reset; each sensor then reports it once.
            if (state[0] != 0 && driver_.api.ResetPushButton != nullptr)
                driver_.api.ResetPushButton();
            pendingButtons_ |= state[0];
        });
    }
    const bool pressed = (pendingButtons_ >> button) & 1u;
    pendingButtons_ &= static_cast<std::uint8_t>(~(1u << button));
    return pressed;
}

SANE_Status Session::parameters(SANE_Parameters& out)
{
    CallLock lock(calls_);
    settle();
    if (scanOpen_) {
        out = frame_.params;
        return SANE_STATUS_GOOD;
    }
    Frame f;
    (void)options_.frame(f); // before a start the parameters are the best estimate, even of a refused area
    out = f.params;
    return SANE_STATUS_GOOD;
}

SANE_Status Session::failure()
{
    return statusFromDriver(driver_.api.status(), frame_.source != Source::Flatbed);
}

SANE_Status Session::beginPage(bool newSheet)
{
    auto& api = driver_.api;
    if (frame_.source != Source::Flatbed) {
        std::uint8_t adf = 0;
        if (api.GetADFStatus(&adf) != 1)
            return failure();
        if (newSheet && adf != 1)
            return SANE_STATUS_NO_DOCS;
    }
    const auto until = std::chrono::steady_clock::now() + lampWait_;
    for (;;) {
        AP copy = frame_.ap; // the call takes a writable record; ours stays as the options made it
        if (api.SetScanParameter(&copy) == 1)
            break;
        const std::uint32_t code = api.status();
        if (code != 164 || std::chrono::steady_clock::now() >= until)
            return statusFromDriver(code, frame_.source != Source::Flatbed);
        if (cancelled_)
            return SANE_STATUS_CANCELLED;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::lock_guard gate(stopGate_);
    if (cancelled_) // nothing is held yet: stop before the scanner starts
        return SANE_STATUS_CANCELLED;
    if (api.StartScan() != 1)
        return failure();
    driverScanning_ = true;
    return SANE_STATUS_GOOD;
}

SANE_Status Session::start()
{
    CallLock lock(calls_);
    settle(); // a cancel of the scan before this one
    if (page_ == Page::Reading)
        return SANE_STATUS_INVAL; // the page under way must be read to its end first
    if (!cancelNotice_ || !watch_.valid())
        return SANE_STATUS_NO_MEM;
    {
        // From here on a cancel is this page's: it ends the start, or the read that follows.
        std::lock_guard gate(stopGate_);
        cancelled_ = false;
    }
    std::uint64_t drain = 0;
    while (::read(cancelNotice_.get(), &drain, sizeof drain) > 0) {
    }

    bool rear = false;
    if (!scanOpen_) {
        if (const SANE_Status s = options_.frame(frame_); s != SANE_STATUS_GOOD)
            return s;
        if (anotherProgramHoldsTheScanner())
            return SANE_STATUS_DEVICE_BUSY; // at once, not after the driver's wait for its lock
    } else {
        std::lock_guard pumpLock(pumpMutex_);
        rear = rearPending_;
    }
    duplexFront_ = frame_.source == Source::Duplex && !rear;
    const SANE_Status s = thread_.call([this, rear] {
        SANE_Status r = beginPage(!rear);
        if (r == SANE_STATUS_GOOD && cancelled_)
            r = finishPage(SANE_STATUS_CANCELLED); // cancelled while the scanner started
        else if (r != SANE_STATUS_GOOD && rear)
            driverStop(true); // the rear side the driver kept for this start is given back
        return r;
    });
    {
        std::lock_guard pumpLock(pumpMutex_);
        rearPending_ = false;
    }
    if (s != SANE_STATUS_GOOD) {
        scanOpen_ = false;
        page_ = Page::None;
        return s;
    }
    scanOpen_ = true;
    page_ = Page::Reading;
    piped_ = false;
    stopped_ = false;
    pageBytes_ = std::uint64_t{frame_.driverBytesPerLine} * static_cast<std::uint64_t>(frame_.params.lines);
    readBytes_ = 0;
    endStatus_ = SANE_STATUS_EOF;
    stage_.clear();
    staged_ = 0;
    readEnd_.reset();
    if (nonBlocking_) // asked for during an earlier page of this scan
        return startPump();
    return SANE_STATUS_GOOD;
}

SANE_Status Session::finishPage(SANE_Status result)
{
    if (cancelled_ && result != SANE_STATUS_GOOD)
        result = SANE_STATUS_CANCELLED; // whatever the stopped driver call reported
    bool pending = false;
    if (result == SANE_STATUS_GOOD) {
        if (driverStop(!duplexFront_) != 1)
            result = failure();
        pending = duplexFront_ && result == SANE_STATUS_GOOD;
    } else {
        // An abandoned duplex front page needs a second stop to give the scanner back.
        driverStop(!duplexFront_);
        if (duplexFront_)
            driverStop(true);
    }
    std::lock_guard pumpLock(pumpMutex_);
    rearPending_ = pending;
    return result;
}

SANE_Status Session::startPump()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return SANE_STATUS_NO_MEM;
    platform::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    // A larger pipe lets the driver run ahead of a frontend that reads in small pieces.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    if (nonBlocking_)
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    readEnd_ = std::move(readEnd);
    piped_ = true;
    if (page_ != Page::Reading)
        return SANE_STATUS_GOOD; // the page is over: the descriptor reads as ended at once
    {
        std::lock_guard pumpLock(pumpMutex_);
        writeEnd_ = std::move(writeEnd);
        pumping_ = true;
        pumpResult_ = SANE_STATUS_GOOD;
    }
    thread_.post([this] {
        pump();
        SANE_Status result;
        {
            std::lock_guard pumpLock(pumpMutex_);
            result = pumpResult_;
        }
        result = finishPage(result);
        {
            std::lock_guard pumpLock(pumpMutex_);
            pumpResult_ = result;
            pumping_ = false;
            writeEnd_.reset(); // the frontend's read sees the end of the page only now
        }
        pumpDone_.notify_all();
    });
    return SANE_STATUS_GOOD;
}

bool Session::writeAll(const std::uint8_t* p, std::size_t n)
{
    const int fd = writeEnd_.get();
    while (n > 0) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {cancelNotice_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return false;
        if (fds[1].revents != 0) {
            if (cancelled_)
                return false;
            std::uint64_t stale = 0; // from a cancel of the page before
            (void)!::read(cancelNotice_.get(), &stale, sizeof stale);
            continue;
        }
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void Session::pump()
{
    // The page's state is this thread's until the pump ends: the frontend only drains the pipe.
    SANE_Status result = SANE_STATUS_GOOD;
    if (staged_ < stage_.size() && !writeAll(stage_.data() + staged_, stage_.size() - staged_))
        result = SANE_STATUS_CANCELLED;
    const std::uint32_t inLine = frame_.driverBytesPerLine;
    const std::uint64_t chunk = std::uint64_t{std::max<std::uint32_t>(1, 262144 / inLine)} * inLine;
    std::vector<std::uint8_t> in(chunk), wide(frame_.expandNibbles ? 2 * chunk : 0);
    while (result == SANE_STATUS_GOOD && readBytes_ < pageBytes_) {
        if (cancelled_) {
            result = SANE_STATUS_CANCELLED;
            break;
        }
        const std::size_t bytes = static_cast<std::size_t>(std::min(chunk, pageBytes_ - readBytes_));
        std::uint8_t status = 0;
        readInFlight_ = true;
        const int read = driver_.api.ReadScan(&status, in.data(), static_cast<std::uint32_t>(bytes));
        readInFlight_ = false;
        if (read != 1) {
            result = cancelled_ ? SANE_STATUS_CANCELLED : statusFromReadFailure(driver_.api.status());
            break;
        }
        readBytes_ += bytes;
        std::size_t size = 0;
        const std::uint8_t* data = frontendSamples(frame_, in.data(), bytes, wide.data(), size);
        if (!writeAll(data, size))
            result = SANE_STATUS_CANCELLED;
    }
    std::lock_guard pumpLock(pumpMutex_);
    pumpResult_ = result;
}

SANE_Status Session::readDirect(SANE_Byte* data, SANE_Int max, SANE_Int& length)
{
    if (staged_ < stage_.size()) {
        const std::size_t n = std::min(stage_.size() - staged_, static_cast<std::size_t>(max));
        std::memcpy(data, stage_.data() + staged_, n);
        staged_ += n;
        length = static_cast<SANE_Int>(n);
        return SANE_STATUS_GOOD;
    }
    if (readBytes_ == pageBytes_) {
        const SANE_Status end = endStatus_;
        page_ = end == SANE_STATUS_EOF ? Page::Ended : Page::None;
        if (end != SANE_STATUS_EOF)
            scanOpen_ = false;
        return end;
    }
    // Whole samples only: two bytes of a 16-bit sample; a 4-bit byte becomes two output bytes.
    const std::uint64_t unit = frame_.swap16 ? 2 : 1;
    const std::uint64_t widen = frame_.expandNibbles ? 2 : 1;
    const std::uint64_t remaining = pageBytes_ - readBytes_;
    std::uint64_t want = std::min<std::uint64_t>(remaining, static_cast<std::uint64_t>(max) / widen) / unit * unit;
    const bool small = want == 0; // the frontend's buffer holds less than one sample
    if (small)
        want = std::min(remaining, unit);
    std::uint8_t* target = data;
    if (small || frame_.expandNibbles) {
        narrow_.resize(static_cast<std::size_t>(want));
        target = narrow_.data();
    }
    std::uint8_t status = 0;
    readInFlight_ = true;
    const int read = driver_.api.ReadScan(&status, target, static_cast<std::uint32_t>(want));
    readInFlight_ = false;
    if (read != 1) {
        if (cancelled_) // the watcher stopped the driver's wait
            return cancelledPage();
        // The status read takes the access lock, which the driver thread holds for the scan.
        const SANE_Status failed =
            thread_.call([this] { return finishPage(statusFromReadFailure(driver_.api.status())); });
        stopped_ = true;
        page_ = Page::None;
        scanOpen_ = false;
        return failed;
    }
    readBytes_ += want;
    if (cancelled_) // by a signal handler while the driver read
        return cancelledPage();
    if (readBytes_ == pageBytes_) {
        // The last bytes are in: give the scanner back now, not when the frontend asks again.
        const SANE_Status stopped = thread_.call([this] { return finishPage(SANE_STATUS_GOOD); });
        stopped_ = true;
        endStatus_ = stopped == SANE_STATUS_GOOD ? SANE_STATUS_EOF : stopped;
    }
    if (small) {
        stage_.resize(static_cast<std::size_t>(want * widen));
        std::size_t size = 0;
        const std::uint8_t* out = frontendSamples(frame_, narrow_.data(), narrow_.size(), stage_.data(), size);
        if (out != stage_.data())
            std::memcpy(stage_.data(), out, size);
        staged_ = 0;
        return readDirect(data, max, length);
    }
    std::size_t size = 0;
    const std::uint8_t* out = frontendSamples(frame_, target, static_cast<std::size_t>(want), data, size);
    if (out != data)
        std::memcpy(data, out, size);
    length = static_cast<SANE_Int>(size);
    return SANE_STATUS_GOOD;
}

SANE_Status Session::readPipe(SANE_Byte* data, SANE_Int max, SANE_Int& length)
{
    ssize_t n;
    do {
        n = ::read(readEnd_.get(), data, static_cast<std::size_t>(max));
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        length = static_cast<SANE_Int>(n);
        return SANE_STATUS_GOOD;
    }
    if (n < 0)
        return errno == EAGAIN ? SANE_STATUS_GOOD : SANE_STATUS_IO_ERROR;
    std::unique_lock pumpLock(pumpMutex_);
    pumpDone_.wait(pumpLock, [this] { return !pumping_; });
    return pumpResult_ == SANE_STATUS_GOOD ? SANE_STATUS_EOF : pumpResult_;
}

SANE_Status Session::cancelledPage()
{
    endScan();
    return SANE_STATUS_CANCELLED;
}

SANE_Status Session::read(SANE_Byte* data, SANE_Int max, SANE_Int& length)
{
    length = 0;
    CallLock lock(calls_);
    if (page_ == Page::None)
        return cancelled_ ? SANE_STATUS_CANCELLED : SANE_STATUS_INVAL;
    if (cancelled_)
        return cancelledPage();
    if (page_ == Page::Ended)
        return SANE_STATUS_EOF;
    if (data == nullptr || max <= 0)
        return SANE_STATUS_INVAL;
    if (!piped_)
        return readDirect(data, max, length); // bounded: one driver read, which a cancel ends
    // The pipe is drained without the call lock, so that a cancel from another thread can end
    // the page under a blocked read.
    lock.unlock();
    const SANE_Status s = readPipe(data, max, length);
    if (s == SANE_STATUS_GOOD)
        return s;
    lock.lock();
    if (cancelled_)
        return cancelledPage();
    if (page_ != Page::Reading)
        return page_ == Page::Ended ? SANE_STATUS_EOF : SANE_STATUS_CANCELLED;
    if (s == SANE_STATUS_EOF) {
        page_ = Page::Ended;
        return SANE_STATUS_EOF;
    }
    page_ = Page::None;
    scanOpen_ = false;
    return s;
}

void Session::endScan()
{
    {
        std::unique_lock pumpLock(pumpMutex_);
        pumpDone_.wait(pumpLock, [this] { return !pumping_; });
    }
    if (page_ == Page::Reading && !piped_ && !stopped_)
        thread_.call([this] { return finishPage(SANE_STATUS_CANCELLED); });
    bool pending = false;
    {
        std::lock_guard pumpLock(pumpMutex_);
        pending = std::exchange(rearPending_, false);
    }
    if (pending) // the driver still holds the scanner for the rear side nobody wants now
        thread_.call([this] { driverStop(true); });
    scanOpen_ = false;
    page_ = Page::None;
    nonBlocking_ = false;
}

SANE_Status Session::setIoMode(bool nonBlocking)
{
    CallLock lock(calls_);
    settle();
    if (page_ == Page::None)
        return SANE_STATUS_INVAL;
    nonBlocking_ = nonBlocking;
    if (nonBlocking && !piped_)
        if (const SANE_Status s = startPump(); s != SANE_STATUS_GOOD)
            return s;
    if (!readEnd_)
        return SANE_STATUS_GOOD;
    const int flags = ::fcntl(readEnd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(readEnd_.get(), F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0)
        return SANE_STATUS_IO_ERROR;
    return SANE_STATUS_GOOD;
}

SANE_Status Session::selectFd(SANE_Int& fd)
{
    CallLock lock(calls_);
    settle();
    if (page_ == Page::None)
        return SANE_STATUS_INVAL;
    if (!piped_)
        if (const SANE_Status s = startPump(); s != SANE_STATUS_GOOD)
            return s;
    fd = readEnd_.get();
    return SANE_STATUS_GOOD;
}

} // namespace tovarin::sane

// Options and scanning of one opened scanner.
#include "session.h"

#include "samples.h"
#include "status.h"

#include <algorithm>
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
      lampWait_(lampWait), cancelEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

Session::~Session() { cancel(); }

SANE_Status Session::control(SANE_Int index, SANE_Action action, void* value, SANE_Int* info)
{
    std::lock_guard lock(calls_);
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
            if (driver_.ReadPushButton == nullptr || driver_.ReadPushButton(state) != 1)
                return;
            // The scanner latches a press until it is reset; each sensor then reports it once.
            if (state[0] != 0 && driver_.ResetPushButton != nullptr)
                driver_.ResetPushButton();
            pendingButtons_ |= state[0];
        });
    }
    const bool pressed = (pendingButtons_ >> button) & 1u;
    pendingButtons_ &= static_cast<std::uint8_t>(~(1u << button));
    return pressed;
}

SANE_Status Session::parameters(SANE_Parameters& out)
{
    std::lock_guard lock(calls_);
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
        AP copy = frame_.ap; // the driver may keep what it reads, never what it is given
        if (api.SetScanParameter(&copy) == 1)
            break;
        const std::uint32_t code = api.status();
        if (code != 164 || std::chrono::steady_clock::now() >= until)
            return statusFromDriver(code, frame_.source != Source::Flatbed);
        if (cancelled_)
            return SANE_STATUS_CANCELLED;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (cancelled_) // nothing is held yet: stop before the scanner starts
        return SANE_STATUS_CANCELLED;
    if (api.StartScan() != 1)
        return failure();
    return SANE_STATUS_GOOD;
}

SANE_Status Session::start()
{
    std::lock_guard lock(calls_);
    if (page_ == Page::Reading)
        return SANE_STATUS_INVAL; // the page under way must be read to its end first
    cancelled_ = false;
    std::uint64_t drain = 0;
    while (::read(cancelEvent_.get(), &drain, sizeof drain) > 0) {
    }
    if (!cancelEvent_)
        return SANE_STATUS_NO_MEM;

    bool rear = false;
    if (!scanOpen_) {
        if (const SANE_Status s = options_.frame(frame_); s != SANE_STATUS_GOOD)
            return s;
    } else {
        std::lock_guard pumpLock(pumpMutex_);
        rear = rearPending_;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return SANE_STATUS_NO_MEM;
    platform::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    // A larger pipe lets the driver run ahead of a frontend that reads in small pieces.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    if (nonBlocking_)
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);

    const SANE_Status s = thread_.call([this, rear] { return beginPage(!rear); });
    if (s != SANE_STATUS_GOOD) {
        // Nothing of this page is held by the driver; a rear side still pending is given back.
        if (rear)
            thread_.call([this] { driver_.api.StopScan(); });
        std::lock_guard pumpLock(pumpMutex_);
        rearPending_ = false;
        scanOpen_ = false;
        page_ = Page::None;
        return s;
    }
    scanOpen_ = true;
    page_ = Page::Reading;
    readEnd_ = std::move(readEnd);
    {
        std::lock_guard pumpLock(pumpMutex_);
        writeEnd_ = std::move(writeEnd);
        pumping_ = true;
        rearPending_ = false;
        pumpResult_ = SANE_STATUS_GOOD;
    }
    const bool duplexFront = frame_.source == Source::Duplex && !rear;
    thread_.post([this, duplexFront] {
        pump();
        SANE_Status result;
        {
            std::lock_guard pumpLock(pumpMutex_);
            result = pumpResult_;
        }
        auto& api = driver_.api;
        bool pending = false;
        if (result == SANE_STATUS_GOOD) {
            if (api.StopScan() != 1)
                result = failure();
            pending = duplexFront && result == SANE_STATUS_GOOD;
        } else {
            // An abandoned duplex front page needs a second stop to give the scanner back.
            api.StopScan();
            if (duplexFront)
                api.StopScan();
        }
        {
            std::lock_guard pumpLock(pumpMutex_);
            pumpResult_ = result;
            rearPending_ = pending;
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
        pollfd fds[2] = {{fd, POLLOUT, 0}, {cancelEvent_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return false;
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
    const std::uint32_t inLine = frame_.driverBytesPerLine;
    const std::uint32_t outLine = static_cast<std::uint32_t>(frame_.params.bytes_per_line);
    const std::uint32_t lines = static_cast<std::uint32_t>(frame_.params.lines);
    const std::uint32_t perRead = std::max<std::uint32_t>(1, 262144 / inLine);
    std::vector<std::uint8_t> in(std::size_t{perRead} * inLine), out;
    if (frame_.expandNibbles)
        out.resize(std::size_t{perRead} * outLine);
    SANE_Status result = SANE_STATUS_GOOD;
    for (std::uint32_t line = 0; line < lines;) {
        if (cancelled_) {
            result = SANE_STATUS_CANCELLED;
            break;
        }
        const std::uint32_t n = std::min(perRead, lines - line);
        const std::size_t bytes = std::size_t{n} * inLine;
        std::uint8_t status = 0;
        if (driver_.api.ReadScan(&status, in.data(), static_cast<std::uint32_t>(bytes)) != 1) {
            result = failure();
            break;
        }
        std::size_t size = 0;
        const std::uint8_t* data = frontendSamples(frame_, in.data(), bytes, out.data(), size);
        if (!writeAll(data, size)) {
            result = SANE_STATUS_CANCELLED;
            break;
        }
        line += n;
    }
    std::lock_guard pumpLock(pumpMutex_);
    pumpResult_ = result;
}

SANE_Status Session::read(SANE_Byte* data, SANE_Int max, SANE_Int& length)
{
    length = 0;
    int fd = -1;
    {
        std::lock_guard lock(calls_);
        if (page_ == Page::None)
            return cancelled_ ? SANE_STATUS_CANCELLED : SANE_STATUS_INVAL;
        if (page_ == Page::Ended)
            return SANE_STATUS_EOF;
        fd = readEnd_.get();
    }
    if (data == nullptr || max <= 0)
        return SANE_STATUS_INVAL;
    // The blocking read runs without the call lock, so that a cancel from another thread can
    // end the page under it.
    ssize_t n;
    do {
        n = ::read(fd, data, static_cast<std::size_t>(max));
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        length = static_cast<SANE_Int>(n);
        return SANE_STATUS_GOOD;
    }
    if (n < 0)
        return errno == EAGAIN ? SANE_STATUS_GOOD : SANE_STATUS_IO_ERROR;

    SANE_Status result;
    {
        std::unique_lock pumpLock(pumpMutex_);
        pumpDone_.wait(pumpLock, [this] { return !pumping_; });
        result = pumpResult_;
    }
    std::lock_guard lock(calls_);
    if (page_ != Page::Reading)
        return page_ == Page::Ended ? SANE_STATUS_EOF : SANE_STATUS_CANCELLED;
    if (result == SANE_STATUS_GOOD) {
        page_ = Page::Ended;
        return SANE_STATUS_EOF;
    }
    page_ = Page::None;
    scanOpen_ = false;
    return result;
}

void Session::cancel()
{
    cancelled_ = true;
    const std::uint64_t one = 1;
    if (cancelEvent_)
        (void)!::write(cancelEvent_.get(), &one, sizeof one);
    std::lock_guard lock(calls_);
    bool pending = false;
    {
        std::unique_lock pumpLock(pumpMutex_);
        pumpDone_.wait(pumpLock, [this] { return !pumping_; });
        pending = std::exchange(rearPending_, false);
    }
    if (pending) // the driver still holds the scanner for the rear side nobody wants now
        thread_.call([this] { driver_.api.StopScan(); });
    scanOpen_ = false;
    page_ = Page::None;
    nonBlocking_ = false;
}

SANE_Status Session::setIoMode(bool nonBlocking)
{
    std::lock_guard lock(calls_);
    if (page_ == Page::None)
        return SANE_STATUS_INVAL;
    nonBlocking_ = nonBlocking;
    const int flags = ::fcntl(readEnd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(readEnd_.get(), F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0)
        return SANE_STATUS_IO_ERROR;
    return SANE_STATUS_GOOD;
}

SANE_Status Session::selectFd(SANE_Int& fd)
{
    std::lock_guard lock(calls_);
    if (page_ == Page::None)
        return SANE_STATUS_INVAL;
    fd = readEnd_.get();
    return SANE_STATUS_GOOD;
}

} // namespace tovarin::sane

// The update procedure and its two worker threads.
#include "updater/updater.h"

#include "platform/process.h"
#include "platform/scanner_object_names.h"
#include "updater/firmware_image.h"
#include "updater/texts.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace tovarin::updater {

// Carries out the update: Updater::create reads the settings, and activate runs the procedure
// once, from the pre-command through finding, locking and identifying the scanner to the checks on
// file and image. If all pass, a transfer thread writes the flash in pieces, reads it back and
// starts a second thread that counts the progress display. The owner waits until threadsEnded is
// true and then calls close, which frees the scanner and shows the result. Failures travel through
// LastScsiResult and ErrorFlag, and the reason for an early end through endReason_.
std::string accessLockName() {
    return platform::scopedObjectName(platform::kAccessMutexName);
}

// Makes revisions comparable as whole numbers, major times 100 plus a two-digit minor: "1.2" and
// "1.20" both give 120, "1.02" gives 102. Text of another form gives no value, and the callers
// treat that as not newer.
std::optional<int> revisionNumber(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
    const auto dot = text.find('.');
    // Needs at least one character before the dot and one or two after it, so ".5", "1." and
    // "1.234" are turned down.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 >= text.size() || text.size() - dot - 1 > 2) {
        return std::nullopt;
    }
    const auto digits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    };
    const std::string_view major = text.substr(0, dot);
    const std::string_view minor = text.substr(dot + 1);
    // The length limit also keeps std::stoi in range: the largest result is 999 * 100 + 99 =
    // 99999. A second dot fails the digit test.
    if (major.size() > 3 || !digits(major) || !digits(minor)) return std::nullopt;
    // A single digit counts as tenths: the 2 of "1.2" becomes 20.
    const int minorValue = std::stoi(std::string(minor)) * (minor.size() == 1 ? 10 : 1);
    return std::stoi(std::string(major)) * 100 + minorValue;
}

void boundRequests(AspiChannel& channel, std::chrono::milliseconds bound) {
    channel.setTimeout(bound);
    // A manager that completes a request on the caller's thread returns only after its own limit,
    // and the channel's wait would start after that: completion from the manager's thread lets
    // the channel's bound cover the whole request.
    setenv("TOVARIN_ASPI_ASYNC", "1", 1);
    // The last argument makes setenv replace a value inherited from the environment, so the
    // manager's limit and the channel's stay equal.
    setenv("TOVARIN_ASPI_TIMEOUT_MS", std::to_string(bound.count()).c_str(), 1);
}

namespace {

// Reports, every `interval`, a request the scanner has not answered yet; clears the report when
// the request ends.
class RequestWatch {
public:
    RequestWatch(UpdaterUi& ui, std::chrono::milliseconds bound, std::chrono::milliseconds interval)
        : ui_(ui), thread_([this, bound, interval] { watch(bound, interval); }) {}
    // The thread is joined before reported_ is read, so that read needs no lock, and no waiting
    // report can appear after the status has been cleared.
    ~RequestWatch() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        thread_.join();
        if (reported_) ui_.showStatus("");
    }
    RequestWatch(const RequestWatch&) = delete;
    RequestWatch& operator=(const RequestWatch&) = delete;

private:
    void watch(std::chrono::milliseconds bound, std::chrono::milliseconds interval) {
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        // wait_until returns true only once done_ is set, which ends the loop. The next time is
        // counted from the previous one and not from now, so slow reports do not shift the
        // schedule.
        for (auto next = start + interval; !ended_.wait_until(lock, next, [this] { return done_; }); next += interval) {
            const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
            reported_ = true;
            // Runs on the watch's own thread with mutex_ held. The user interface must accept
            // calls from other threads, and the destructor waits until this call returns.
            ui_.showStatus("Waiting for the scanner: " + std::to_string(waited.count()) + " s of " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + " s");
        }
    }

    UpdaterUi& ui_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    bool reported_ = false;
    // Declared last so that it is initialised last: the thread uses the mutex, the condition and
    // both flags as soon as it starts.
    std::thread thread_;
};

std::string revisionText(std::span<const std::uint8_t> bytes) {
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

} // namespace

// Runs one configured command and returns its exit code. While the command runs, the user
// interface's events are served, so calls into the Updater can arrive before this returns.
int cmdrun(std::string_view commandLine, UpdaterUi& ui) {
    const auto argv = platform::splitCommandLine(commandLine);
    // No command configured counts as success, which lets the post-command run later.
    if (argv && argv->empty()) return 0;
    platform::ProcessResult result;
    if (argv) result = platform::runProcess(*argv, [&ui] { ui.processEvents(); }, std::chrono::milliseconds(100));
    if (!result.started) {
        ui.showPlainMessage(kMsgCreateProcessFailed);
        return kCommandNotStarted;
    }
    return result.exitCode;
}

WorkerThread::WorkerThread(std::string name, std::function<void()> body)
    : thread_([this, name = std::move(name), body = std::move(body)] {
          // Thread names are limited to 15 characters; the name is only for debuggers.
          pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
          body();
          // The last act of the thread. The release order makes the body's writes visible to a
          // reader that acquires the flag.
          ended_.store(true, std::memory_order_release);
      }) {}

// Resetting a pointer to a worker therefore blocks until its body has returned.
WorkerThread::~WorkerThread() {
    if (thread_.joinable()) thread_.join();
}

Updater::Updater(UpdaterUi& ui, AspiChannel& channel, UpdaterOptions options)
    : ui_(ui), channel_(channel), options_(std::move(options)) {}

Updater::~Updater() {
    // Only progressBody looks at this flag: the counting stops early, while a transfer already
    // under way runs to its end.
    stopping_.store(true);
    {
        std::lock_guard lock(threadsMutex_);
        transferThread_.reset();
        progressThread_.reset();
    }
    // close clears lockHeld_, so the lock is not released a second time here.
    if (lockHeld_) accessLock_->release();
}

// Every command with a data phase that the Updater sends goes through here. The watch lives until
// send has returned, and its destructor then clears the report.
template <typename Request> int Updater::request(Request&& send) {
    // A short bound still gets a report before it runs out.
    const auto interval = std::min<std::chrono::milliseconds>(options_.waitReportInterval, settings_.requestTimeout / 2);
    const RequestWatch watch(ui_, settings_.requestTimeout, interval);
    return send();
}

// Runs blocking work on a thread of its own while the calling thread keeps serving events. The
// worker uses this function's locals by reference, so the join must come before the return.
template <typename Work> int Updater::offWindowThread(Work&& work) {
    std::atomic<bool> done{false};
    int result = 0;
    std::thread worker([&] {
        result = work();
        // Set after result, with release order; the caller reads result only after it has seen the
        // flag and joined.
        done.store(true, std::memory_order_release);
    });
    while (!done.load(std::memory_order_acquire)) {
        ui_.processEvents();
        std::this_thread::sleep_for(kEventPause);
    }
    worker.join();
    return result;
}

// Serves events at least once, even for a pause of zero. The sleep is cut to the time left and
// never below zero, so the pause does not overrun by a whole kEventPause.
void Updater::serveEventsFor(std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    do {
        ui_.processEvents();
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
            kEventPause, std::max<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now(), {})));
    } while (std::chrono::steady_clock::now() < until);
}

bool Updater::takeAccessLock() {
    accessLock_ = platform::NamedMutex::create(accessLockName());
    if (!accessLock_) return false;
    // An abandoned lock (its holder died) is ours now, as after a plain wait.
    const auto result = accessLock_->wait(options_.lockWait);
    lockHeld_ = result == platform::WaitResult::Signalled || result == platform::WaitResult::Abandoned;
    // False covers both a lock that could not be created and one that stayed taken for the whole
    // wait; the procedure reports both as busy.
    return lockHeld_;
}

// Must come before activate, which takes the commands, the time-out and the file path from
// settings_.
const Settings& Updater::create() {
    settings_ = readSettings(options_.folder);
    return settings_;
}

DialogButton Updater::message(std::string_view text, DialogKind kind, DialogButtons set) {
    return ui_.showScaledMessage(text, kind, set, settings_.fontSize);
}

// Runs the command at most once, and only if the pre-command ended with 0. The ends of the
// procedure and close can all call it without checking first.
void Updater::runPostCommand() {
    if (postCommandRun_ || preCommandExit_ != 0) return;
    // Set before the command starts: cmdrun serves events while it waits, and a call arriving then
    // must not start the command again.
    postCommandRun_ = true;
    (void)cmdrun(settings_.postCommand, ui_);
}

Activation Updater::activate() {
    // Activation can come again while the procedure waits for a command; it runs once.
    if (activated_) return Activation::AlreadyStarted;
    activated_ = true;
    return procedure();
}

// Returns the first scanner in order of adapter and target. Targets stop at 6 because 7 is by
// convention the host adapter's own number. A support value of 0x0102 means two adapters and so at
// most 14 queries.
std::optional<ScannerFound> Updater::findScanner(AspiChannel& channel, std::uint32_t supportInfo) {
    const unsigned adapters = supportInfo & 0xFF;
    for (unsigned a = 0; a < adapters; ++a) {
        for (unsigned t = 0; t <= 6; ++t) {
            const auto reply = channel.GetDeviceType(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(t));
            if (reply.status == SS_COMP && reply.deviceType == kScannerDeviceType)
                return ScannerFound{static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(t)};
        }
    }
    return std::nullopt;
}

// Serves two cases: no scanner on the bus, and one that was found but failed INQUIRY on each
// attempt.
Activation Updater::scannerNotFound() {
    endReason_ = EndReason::NoScanner;
    // The bus is not searched again: only Cancel leaves the message.
    while (message(kMsgCantFindScanner, DialogKind::Error, DialogButton::Cancel | DialogButton::Retry) !=
           DialogButton::Cancel) {
    }
    runPostCommand();
    return Activation::Ended;
}

// Returns TransferStarted only after every check has passed; each early end sets endReason_ first,
// from which the command line picks its exit code. The order matters: the driver mark and the
// access lock are taken before the first command that ExecScsi sends.
Activation Updater::procedure() {
    // A failing pre-command does not stop the update; its exit code only keeps the post-command
    // from running.
    preCommandExit_ = cmdrun(settings_.preCommand, ui_);

    // Another program with the driver initialised may be in a batch or start one at any moment
    // (the button watcher too): flashing beside it breaks both, so nothing is sent, whatever
    // --force says. A mark that cannot be made at all does not stand in the way.
    platform::UseMark::Outcome use{};
    // Kept in a member, so the mark stays in force after this method returns, while the transfer
    // thread is writing.
    driverUse_ = platform::UseMark::take(platform::scopedObjectName(platform::kDriverUseName),
                                         platform::UseMark::Mode::Exclusive, &use);
    if (use == platform::UseMark::Outcome::HeldByOthers) {
        endReason_ = EndReason::Busy;
        runPostCommand();
        message(kMsgScannerBusy, DialogKind::Error, buttons(DialogButton::Cancel));
        return Activation::Ended;
    }

    // Set before the manager is opened, so that each request sent through ExecScsi is already
    // bounded.
    channel_.setTimeout(settings_.requestTimeout);
    const std::uint32_t info = channel_.AspiOpen();
    if (((info >> 8) & 0xFF) != SS_COMP) {
        endReason_ = EndReason::NoScanner;
        ui_.showPlainMessage(kMsgScsiError);
        return Activation::Ended;
    }
    const auto found = findScanner(channel_, info);
    // Comes before the first ExecScsi call, which asks for event notification only if the event
    // exists. If it could not be created, the channel polls.
    channel_.createCompletionEvent();
    if (!found) return scannerNotFound();
    channel_.select(found->adapter, found->target);

    // From the first command on, no program that uses the driver may talk to the scanner: a scan
    // running beside the update breaks both.
    if (!takeAccessLock()) {
        endReason_ = EndReason::Busy;
        runPostCommand();
        message(kMsgScannerBusy, DialogKind::Error, buttons(DialogButton::Cancel));
        return Activation::Ended;
    }

    // A scanner that never answers INQUIRY gets a bounded number of tries, each on a thread of its
    // own while the window goes on serving its events and shows what it waits for.
    int result = 1;
    const int attempts = std::max(1, options_.inquiryAttempts);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) {
            ui_.showStatus("Asking the scanner again: attempt " + std::to_string(attempt + 1) + " of " +
                           std::to_string(attempts));
            serveEventsFor(options_.inquiryRetryPause);
        }
        inquiry_.fill(0);
        // Three threads take part: the worker blocks in ScsiInquiry, the watch inside request
        // reports the waiting time, and this thread goes on serving events.
        result = offWindowThread([this] {
            return request([this] { return channel_.ScsiInquiry(inquiry_.data(), kInquiryLength); });
        });
        LastScsiResult.store(result);
        // The bytes of inquiry_ are used only after a successful attempt; from here on, product
        // and revision are taken from them.
        if (result == 0) break;
    }
    if (attempts > 1) ui_.showStatus("");
    if (result != 0) return scannerNotFound();
    // Only a view: it points into the member inquiry_, so it stays valid as long as that is not
    // filled again.
    const std::span<const std::uint8_t> product(inquiry_.data() + 16, kProductLength);

    ui_.setFirmwareText(std::string(kFirmwareDataPrefix) + settings_.firmwareFile.filename().string());

    // The file only has to be there: the data sent is always the built-in image.
    int error = 0;
    firmwareFile_ = platform::UniqueFd(::open(settings_.firmwareFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!firmwareFile_) {
        error = errno;
    } else if (struct stat st{}; fstat(firmwareFile_.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
        // A directory can be opened read-only, so it needs this test of its own and gets EISDIR.
        // If fstat failed, st is still zeroed, S_ISDIR is false and errno is taken.
        error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        firmwareFile_.reset();
    }
    if (error != 0) {
        endReason_ = EndReason::FileError;
        runPostCommand();
        // The path tells a newcomer where the file is looked for.
        message(settings_.firmwareFile.string() + ": " + std::generic_category().message(error), DialogKind::Error,
                buttons(DialogButton::Cancel));
        return Activation::Ended;
    }

    // Checked before the version comparison below, so --force lifts only the onlyNewer rule and
    // never writes an image for another product.
    switch (matchImage(options_.image, product)) {
    case ImageMatch::WrongModel:
        endReason_ = EndReason::Refused;
        runPostCommand();
        message(kMsgWrongModel, DialogKind::Error, buttons(DialogButton::Cancel));
        return Activation::Ended;
    case ImageMatch::WrongVersion:
        endReason_ = EndReason::Refused;
        message(kMsgVersionError, DialogKind::Error, buttons(DialogButton::OK));
        return Activation::Ended;
    case ImageMatch::Matches:
        break;
    }
    if (options_.onlyNewer) {
        const auto scanner = revisionNumber(revisionText(std::span(inquiry_).subspan(32, 4)));
        const auto image = revisionNumber(kRequiredVersion);
        // An unreadable revision on either side refuses, as does an equal one: 1.20 against 1.20
        // is 120 >= 120.
        if (!scanner || !image || *scanner >= *image) return refuseNotNewer();
    }

    std::lock_guard lock(threadsMutex_);
    // The return value is dropped because the outcome is already in LastScsiResult, where close
    // reads it. transferEnded follows failures as well, or a waiting terminal would never go on.
    transferThread_ = std::make_unique<WorkerThread>("NVRAMTest", [this] {
        (void)TransferFirmware();
        ui_.transferEnded();
    });
    return Activation::TransferStarted;
}

// Works on the revision bytes of the last successful INQUIRY, so it may be called only after that.
Activation Updater::refuseNotNewer() {
    const std::string scanner = revisionText(std::span(inquiry_).subspan(32, 4));
    endReason_ = EndReason::Refused;
    runPostCommand();
    message("Firmware Data : Version " + std::string(kRequiredVersion) + " is not newer than the scanner's firmware " +
                (scanner.empty() ? "(unknown)" : scanner) + "; nothing was written (--force writes it anyway)",
            DialogKind::Error, buttons(DialogButton::Cancel));
    return Activation::Ended;
}

// Body of the transfer thread: reads the flash information, sends the block in pieces, compares
// the flash with it and only then starts the progress count. The first failure ends it and stays
// in LastScsiResult.
int Updater::TransferFirmware() {
    if (ErrorFlag.load()) return 1;
    // The limit includes the header, which is not sent: image byte kFirmwareHeaderSize goes to the
    // start of the buffer. At most kTransferSize - kFirmwareHeaderSize bytes are copied, so they
    // fit.
    const std::size_t imageLength = std::min<std::size_t>(options_.image.size(), kTransferSize);
    // Zero-filled: the bytes after the image are sent too and must not be leftovers.
    std::vector<std::uint8_t> buffer(kTransferSize, 0);
    if (imageLength > kFirmwareHeaderSize) {
        std::copy(options_.image.begin() + kFirmwareHeaderSize,
                  options_.image.begin() + static_cast<std::ptrdiff_t>(imageLength), buffer.begin());
    }

    std::array<std::uint8_t, kFlashInfoLength> info{};
    // The bytes read are not used here; what counts is that the read succeeds before the first
    // write goes out.
    int result = request([&] { return channel_.ReadData(info.data(), kFlashInfoLength, kFlashInfoType); });
    LastScsiResult.store(result);
    if (result != 0) return result;

    // Rounded up so that a short last piece is counted: 100 bytes with a limit of 30 give (100 +
    // 29) / 30 = 4 pieces of 30, 30, 30 and 10.
    constexpr std::uint32_t pieces = (kTransferSize + kPieceLimit - 1) / kPieceLimit;
    std::uint32_t remaining = kTransferSize;
    std::uint32_t offset = 0;
    for (std::uint32_t n = 1; remaining > 0; ++n) {
        const std::uint32_t piece = std::min(remaining, kPieceLimit);
        ui_.showStatus("Writing the flash: piece " + std::to_string(n) + " of " + std::to_string(pieces));
        // The command carries a length but no offset, so the pieces must go out in order, without
        // gaps or repeats.
        result = request([&] {
            return channel_.SendData(buffer.data() + offset, piece, kFlashDataType, kFlashDataQualifier);
        });
        LastScsiResult.store(result);
        if (result != 0) {
            // No further piece is sent after a failure, and the progress thread is not started.
            ErrorFlag.store(true);
            return result;
        }
        offset += piece;
        remaining -= piece;
    }

    // A write the scanner accepted is not yet a flash that holds the image.
    result = verifyFlash(buffer);
    LastScsiResult.store(result);
    if (result != 0) {
        ErrorFlag.store(true);
        return result;
    }

    std::lock_guard lock(threadsMutex_);
    // Created while the transfer thread is still running, so threadsEnded never finds both
    // pointers empty between the two threads.
    progressThread_ = std::make_unique<WorkerThread>("thread2", [this] { progressBody(); });
    return LastScsiResult.load();
}

// Reads back as many bytes as were sent, zero filling included, and compares them. Returns the
// failing request's result, 1 for a difference, or 0 when all bytes agree.
int Updater::verifyFlash(std::span<const std::uint8_t> sent) {
    ui_.showStatus("Reading the flash back to compare it with the image");
    // The flash information read starts the read-back at the block's beginning.
    std::array<std::uint8_t, kFlashInfoLength> info{};
    if (const int r = request([&] { return channel_.ReadData(info.data(), kFlashInfoLength, kFlashInfoType); }); r != 0)
        return r;
    std::vector<std::uint8_t> flash(sent.size(), 0);
    for (std::uint32_t offset = 0; offset < flash.size();) {
        const std::uint32_t piece = std::min<std::uint32_t>(kPieceLimit, static_cast<std::uint32_t>(flash.size()) - offset);
        // Built here because ReadData always sends qualifier 0 and this read needs
        // kFlashDataQualifier. Bytes 6 to 8 hold the length, high byte first: 0x8000 becomes 00 80
        // 00.
        const std::array<std::uint8_t, 10> cdb{0x28, 0, kFlashReadType, 0, 0, kFlashDataQualifier,
                                               static_cast<std::uint8_t>(piece >> 16),
                                               static_cast<std::uint8_t>(piece >> 8), static_cast<std::uint8_t>(piece),
                                               0};
        if (const int r = request([&] { return channel_.ExecScsi(cdb, flash.data() + offset, piece, kDataIn); }); r != 0)
            return r;
        offset += piece;
    }
    // flash has the size of sent, so the three-iterator form cannot run past the end of sent.
    const auto differs = std::mismatch(flash.begin(), flash.end(), sent.begin()).first;
    if (differs != flash.end()) {
        // The position counts from the start of the sent block, which begins after the image's
        // header.
        ui_.showStatus("The flash differs from the image from byte " + std::to_string(differs - flash.begin()) + " on");
        return 1;
    }
    return 0;
}

// Counts by time alone, one step per progressStep: the flash has already been written and compared
// when this thread starts. An error or the Updater's destruction ends the count early.
void Updater::progressBody() {
    progress_.store(0);
    ui_.setProgress(0, kProgressMaximum);
    for (int i = 0; i < kProgressMaximum && !ErrorFlag.load() && !stopping_.load(); ++i) {
        std::this_thread::sleep_for(options_.progressStep);
        ui_.setProgress(progress_.fetch_add(1) + 1, kProgressMaximum);
    }
}

// Meant to be polled. Only a worker that has set its ended flag is reset, so the join behind the
// reset takes next to no time. True means that both workers are gone.
bool Updater::threadsEnded() {
    std::lock_guard lock(threadsMutex_);
    if (transferThread_ && transferThread_->ended()) transferThread_.reset();
    if (progressThread_ && progressThread_->ended()) progressThread_.reset();
    return !transferThread_ && !progressThread_;
}

// Returns true for success, which the command line turns into its exit code.
bool Updater::close() {
    channel_.AspiClose();
    {
        std::lock_guard lock(threadsMutex_);
        transferThread_.reset();
    }
    if (lockHeld_) {
        // Given back before the post-command and the final message, so other programs need not
        // wait for the command to finish or for the user to answer.
        accessLock_->release();
        lockHeld_ = false;
    }
    firmwareFile_.reset();
    runPostCommand();
    // After a complete transfer this is the result of verifyFlash, so a single differing byte
    // leads to the failure message.
    const bool ok = LastScsiResult.load() == 0;
    if (ok) message(kMsgUpdateDone, DialogKind::Information, buttons(DialogButton::OK));
    else message(kMsgUpdateFail, DialogKind::Error, buttons(DialogButton::Cancel));
    return ok;
}

} // namespace tovarin::updater

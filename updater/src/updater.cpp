// The update procedure and its two worker threads.
#include "updater/updater.h"

#include "platform/process.h"
#include "updater/firmware_image.h"
#include "updater/texts.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace tovarin::updater {

int cmdrun(std::string_view commandLine, UpdaterUi& ui) {
    const auto argv = platform::splitCommandLine(commandLine);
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
          ended_.store(true, std::memory_order_release);
      }) {}

WorkerThread::~WorkerThread() {
    if (thread_.joinable()) thread_.join();
}

Updater::Updater(UpdaterUi& ui, AspiChannel& channel, UpdaterOptions options)
    : ui_(ui), channel_(channel), options_(std::move(options)) {}

Updater::~Updater() {
    stopping_.store(true);
    std::lock_guard lock(threadsMutex_);
    transferThread_.reset();
    progressThread_.reset();
}

const Settings& Updater::create() {
    settings_ = readSettings(options_.folder);
    return settings_;
}

DialogButton Updater::message(std::string_view text, DialogKind kind, DialogButtons set) {
    return ui_.showScaledMessage(text, kind, set, settings_.fontSize);
}

void Updater::runPostCommand() {
    if (postCommandRun_ || preCommandExit_ != 0) return;
    postCommandRun_ = true;
    (void)cmdrun(settings_.postCommand, ui_);
}

Activation Updater::activate() {
    // Activation can come again while the procedure waits for a command; it runs once.
    if (activated_) return Activation::AlreadyStarted;
    activated_ = true;
    return procedure();
}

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

Activation Updater::scannerNotFound() {
    // The bus is not searched again: only Cancel leaves the message.
    while (message(kMsgCantFindScanner, DialogKind::Error, DialogButton::Cancel | DialogButton::Retry) !=
           DialogButton::Cancel) {
    }
    runPostCommand();
    return Activation::Ended;
}

Activation Updater::procedure() {
    preCommandExit_ = cmdrun(settings_.preCommand, ui_);

    const std::uint32_t info = channel_.AspiOpen();
    if (((info >> 8) & 0xFF) != SS_COMP) {
        ui_.showPlainMessage(kMsgScsiError);
        return Activation::Ended;
    }
    const auto found = findScanner(channel_, info);
    channel_.createCompletionEvent();
    if (!found) return scannerNotFound();
    channel_.select(found->adapter, found->target);

    // A scanner that never answers INQUIRY gets a bounded number of tries, not a frozen window.
    int result = 1;
    for (int attempt = 0; attempt < std::max(1, options_.inquiryAttempts); ++attempt) {
        if (attempt > 0) {
            ui_.processEvents();
            std::this_thread::sleep_for(options_.inquiryRetryPause);
        }
        inquiry_.fill(0);
        result = channel_.ScsiInquiry(inquiry_.data(), kInquiryLength);
        LastScsiResult.store(result);
        if (result == 0) break;
    }
    if (result != 0) return scannerNotFound();
    const std::span<const std::uint8_t> product(inquiry_.data() + 16, kProductLength);

    ui_.setFirmwareText(std::string(kFirmwareDataPrefix) + settings_.firmwareFile.filename().string());

    // The file only has to be there: the data sent is always the built-in image.
    int error = 0;
    firmwareFile_ = platform::UniqueFd(::open(settings_.firmwareFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!firmwareFile_) {
        error = errno;
    } else if (struct stat st{}; fstat(firmwareFile_.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        firmwareFile_.reset();
    }
    if (error != 0) {
        runPostCommand();
        message(std::generic_category().message(error), DialogKind::Error, buttons(DialogButton::Cancel));
        return Activation::Ended;
    }

    switch (matchImage(options_.image, product)) {
    case ImageMatch::WrongModel:
        runPostCommand();
        message(kMsgWrongModel, DialogKind::Error, buttons(DialogButton::Cancel));
        return Activation::Ended;
    case ImageMatch::WrongVersion:
        message(kMsgVersionError, DialogKind::Error, buttons(DialogButton::OK));
        return Activation::Ended;
    case ImageMatch::Matches:
        break;
    }

    std::lock_guard lock(threadsMutex_);
    transferThread_ = std::make_unique<WorkerThread>("NVRAMTest", [this] {
        (void)TransferFirmware();
        ui_.transferEnded();
    });
    return Activation::TransferStarted;
}

int Updater::TransferFirmware() {
    if (ErrorFlag.load()) return 1;
    const std::size_t imageLength = std::min<std::size_t>(options_.image.size(), kTransferSize);
    // Zero-filled: the bytes after the image are sent too and must not be leftovers.
    std::vector<std::uint8_t> buffer(kTransferSize, 0);
    if (imageLength > kFirmwareHeaderSize) {
        std::copy(options_.image.begin() + kFirmwareHeaderSize,
                  options_.image.begin() + static_cast<std::ptrdiff_t>(imageLength), buffer.begin());
    }

    std::array<std::uint8_t, kFlashInfoLength> info{};
    int result = channel_.ReadData(info.data(), kFlashInfoLength, kFlashInfoType);
    LastScsiResult.store(result);
    if (result != 0) return result;

    std::uint32_t remaining = kTransferSize;
    std::uint32_t offset = 0;
    while (remaining > 0) {
        const std::uint32_t piece = std::min(remaining, kPieceLimit);
        result = channel_.SendData(buffer.data() + offset, piece, kFlashDataType, kFlashDataQualifier);
        LastScsiResult.store(result);
        if (result != 0) {
            ErrorFlag.store(true);
            return result;
        }
        offset += piece;
        remaining -= piece;
    }

    std::lock_guard lock(threadsMutex_);
    progressThread_ = std::make_unique<WorkerThread>("thread2", [this] { progressBody(); });
    return LastScsiResult.load();
}

void Updater::progressBody() {
    progress_.store(0);
    ui_.setProgress(0, kProgressMaximum);
    for (int i = 0; i < kProgressMaximum && !ErrorFlag.load() && !stopping_.load(); ++i) {
        std::this_thread::sleep_for(options_.progressStep);
        ui_.setProgress(progress_.fetch_add(1) + 1, kProgressMaximum);
    }
}

bool Updater::threadsEnded() {
    std::lock_guard lock(threadsMutex_);
    if (transferThread_ && transferThread_->ended()) transferThread_.reset();
    if (progressThread_ && progressThread_->ended()) progressThread_.reset();
    return !transferThread_ && !progressThread_;
}

bool Updater::close() {
    channel_.AspiClose();
    {
        std::lock_guard lock(threadsMutex_);
        transferThread_.reset();
    }
    firmwareFile_.reset();
    runPostCommand();
    const bool ok = LastScsiResult.load() == 0;
    if (ok) message(kMsgUpdateDone, DialogKind::Information, buttons(DialogButton::OK));
    else message(kMsgUpdateFail, DialogKind::Error, buttons(DialogButton::Cancel));
    return ok;
}

} // namespace tovarin::updater

// The update procedure: preparation command, discovery, image checks, transfer and progress threads.
#pragma once

#include "platform/named_objects.h"
#include "platform/unique_fd.h"
#include "updater/aspi_channel.h"
#include "updater/dialogs.h"
#include "updater/settings.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace tovarin::updater {

inline constexpr std::uint32_t kTransferSize = 0x30000;
inline constexpr std::uint32_t kPieceLimit = 0x7FFF;
inline constexpr std::uint8_t kFlashInfoType = 0x6A;
inline constexpr std::uint32_t kFlashInfoLength = 40;
inline constexpr std::uint8_t kFlashDataType = 0x86;
inline constexpr std::uint8_t kFlashDataQualifier = 2;
inline constexpr int kProgressMaximum = 1000;
inline constexpr int kCommandNotStarted = 1000;
inline constexpr std::uint8_t kScannerDeviceType = DTYPE_SCANNER;
inline constexpr std::uint8_t kInquiryLength = 96;
inline constexpr std::uint8_t kFlashReadType = 0x6B;

// The driver library's access lock: the same named mutex, in the same scope, as the driver takes
// around everything it sends to the scanner.
std::string accessLockName();
inline constexpr std::chrono::milliseconds kAccessLockWait{5000};

// What the procedure needs of its window (or of the terminal). The first four are called on the
// thread that runs the procedure; setProgress and transferEnded come from the worker threads.
class UpdaterUi {
public:
    virtual ~UpdaterUi() = default;
    // A dialog with the application title as caption and the window's font size.
    virtual DialogButton showScaledMessage(std::string_view message, DialogKind kind, DialogButtons buttons,
                                           int fontSize) = 0;
    // The platform's plain message box.
    virtual void showPlainMessage(std::string_view text) = 0;
    virtual void setFirmwareText(std::string_view text) = 0;
    // Keeps the window responsive while a command runs.
    virtual void processEvents() = 0;
    virtual void setProgress(int position, int maximum) = 0;
    // The transfer thread has finished: start polling for the threads' end (the window's timer).
    virtual void transferEnded() = 0;
    // What the update is doing now (a piece written, a request the scanner keeps waiting); an
    // empty text clears it. Called from any thread.
    virtual void showStatus(std::string_view text) = 0;
};

// Runs a command line without a shell and returns its exit code; an empty line is not run and
// counts as 0; a line that cannot be started shows "CreateProcess failed!" and gives 1000.
int cmdrun(std::string_view commandLine, UpdaterUi& ui);

// A worker thread that records its own end; the owner joins it.
class WorkerThread {
public:
    WorkerThread(std::string name, std::function<void()> body);
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    [[nodiscard]] bool ended() const { return ended_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

struct UpdaterOptions {
    std::filesystem::path folder;                    // program folder: settings and firmware file
    std::span<const std::uint8_t> image;             // the image to check and send
    std::chrono::milliseconds progressStep{10};
    int inquiryAttempts = 5;
    std::chrono::milliseconds inquiryRetryPause{200};
    std::chrono::milliseconds lockWait = kAccessLockWait;
    // How often a request the scanner has not answered yet is reported.
    std::chrono::milliseconds waitReportInterval{5000};
    // Refuse an image whose version is not newer than the scanner's firmware (command-line mode
    // without --force).
    bool onlyNewer = false;
};

// Firmware revision text ("1.34", "1.5") as a number (134, 150); nullopt when it is not one.
std::optional<int> revisionNumber(std::string_view text);

// Applies the one time-out of every request to the channel and to the ASPI manager it loads: the
// manager completes requests from its own thread and gives up on the target after `bound` too, so
// that no second wait follows the first. It sets the manager's environment: call it at program
// start, before any other thread runs and before AspiOpen.
void boundRequests(AspiChannel& channel, std::chrono::milliseconds bound);

enum class Activation {
    AlreadyStarted,  // the procedure ran before; nothing happened
    TransferStarted, // wait for threadsEnded(), then close()
    Ended            // the program ends now (a failure, already reported)
};

// Why the procedure ended before the transfer.
enum class EndReason { None, NoScanner, Busy, FileError, Refused };

struct ScannerFound {
    std::uint8_t adapter = 0;
    std::uint8_t target = 0;
};

class Updater {
public:
    Updater(UpdaterUi& ui, AspiChannel& channel, UpdaterOptions options);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Window creation: reads the settings; returns them for the window's font.
    const Settings& create();
    // Window activation: the update procedure, once.
    Activation activate();
    // Timer tick: frees the ended threads; true when none is left.
    bool threadsEnded();
    // Window close: closes the firmware file, runs PostCommand and shows the result. True on success.
    bool close();

    // Discovery over adapters 0..n-1 and targets 0..6; the first scanner-type device.
    static std::optional<ScannerFound> findScanner(AspiChannel& channel, std::uint32_t supportInfo);
    // The transfer itself (transfer thread); 0 or the failing command's result.
    int TransferFirmware();

    [[nodiscard]] int lastScsiResult() const { return LastScsiResult.load(); }
    [[nodiscard]] bool errorFlag() const { return ErrorFlag.load(); }
    [[nodiscard]] EndReason endReason() const { return endReason_; }
    [[nodiscard]] int progressPosition() const { return progress_.load(); }
    [[nodiscard]] const std::array<std::uint8_t, kInquiryLength>& inquiryData() const { return inquiry_; }
    [[nodiscard]] const Settings& settings() const { return settings_; }

private:
    Activation procedure();
    Activation scannerNotFound();
    void runPostCommand();
    void progressBody();
    bool takeAccessLock();
    Activation refuseNotNewer();
    // Runs one request under the watch that reports a scanner keeping it waiting.
    template <typename Request> int request(Request&& send);
    // Runs `work` on a thread of its own while the window's events are served; its result.
    template <typename Work> int offWindowThread(Work&& work);
    // Serves the window's events for `pause`.
    void serveEventsFor(std::chrono::milliseconds pause);
    // How often the window's events are served while the procedure waits.
    static constexpr std::chrono::milliseconds kEventPause{10};
    int verifyFlash(std::span<const std::uint8_t> sent);
    DialogButton message(std::string_view text, DialogKind kind, DialogButtons buttons);

    UpdaterUi& ui_;
    AspiChannel& channel_;
    UpdaterOptions options_;
    Settings settings_;
    bool activated_ = false;
    EndReason endReason_ = EndReason::None;
    bool postCommandRun_ = false;
    int preCommandExit_ = -1;
    platform::UniqueFd firmwareFile_;
    // Held from before the first command to the scanner until close(), on the procedure's thread.
    std::unique_ptr<platform::NamedMutex> accessLock_;
    // Held alone for the whole update: no program has the driver initialised meanwhile.
    std::unique_ptr<platform::UseMark> driverUse_;
    bool lockHeld_ = false;
    std::array<std::uint8_t, kInquiryLength> inquiry_{};

    std::atomic<int> LastScsiResult{0};
    std::atomic<bool> ErrorFlag{false};
    std::atomic<int> progress_{0};
    std::atomic<bool> stopping_{false};

    std::mutex threadsMutex_;
    std::unique_ptr<WorkerThread> transferThread_; // NVRAMTestThread
    std::unique_ptr<WorkerThread> progressThread_; // thread2
};

} // namespace tovarin::updater

// What the program's logic needs from its user interface: the one message box, the busy flag,
// timed waits and the small status and progress windows. Widget-free, so logic runs in tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovarin::buttons {

// Message box styles and answers, with the values of the Win32 flags the texts were written for.
enum MessageFlag : unsigned {
    kMbOk = 0x00,
    kMbOkCancel = 0x01,
    kMbYesNo = 0x04,
    kMbIconError = 0x10,
    kMbIconQuestion = 0x20,
    kMbIconWarning = 0x30,
    kMbIconInformation = 0x40,
    kMbNoOwner = 0x10000, // shown without the main window as owner
};
enum MessageAnswer : int { kIdOk = 1, kIdCancel = 2, kIdYes = 6, kIdNo = 7 };

// The caption of every message box and dialog of the program.
inline constexpr std::string_view kCaption = "Keyrelay";

// A small modeless box with one text and an optional seconds counter (the "initialising the
// scanner" box and the lamp warm-up box). Closed when the object goes.
class StatusView {
  public:
    virtual ~StatusView() = default;
    virtual void setText(std::string_view text) = 0;
    // Seconds shown by the lamp warm-up box (its item 1009); ignored by boxes without a counter.
    virtual void setCounter(int seconds) = 0;
};

// The modeless scanning progress dialog: a text (item 1002), a bar 0..100 (item 1000) and a
// cancel button (item 1004). Closed when the object goes.
class ProgressView {
  public:
    virtual ~ProgressView() = default;
    virtual void setText(std::string_view text) = 0;
    virtual void setPercent(int percent) = 0;
    // Shows or hides the bar and the cancel button together (hidden during a prescan).
    virtual void setBarVisible(bool visible) = 0;
    // True once the user pressed cancel; the dialog then shows the "abandon" text by itself.
    [[nodiscard]] virtual bool cancelRequested() const = 0;
};

// Makes the progress dialog; an action library may install its own (ActionRegistry).
using ProgressFactory = std::function<std::unique_ptr<ProgressView>(std::string_view text)>;

// Which status box to open.
enum class StatusKind {
    Initialising, // text only, centred on the main window
    LampWait,     // text plus the seconds counter, centred on the desktop
};

// The user interface as the logic sees it. One per process; every method runs on the one thread.
class Host {
  public:
    virtual ~Host() = default;

    // The program's one message box: caption kCaption, `flags` from MessageFlag; returns the
    // button chosen (MessageAnswer). Tests replace the host to capture every call.
    virtual int message(std::string_view text, unsigned flags = kMbOk) = 0;

    // Dispatches the user-interface events that are waiting, without blocking.
    virtual void processEvents() = 0;
    // Keeps the interface alive for `total` while the caller waits, calling `onSecond` with the
    // whole seconds elapsed once per second. Returns after `total` (no busy spinning).
    virtual void wait(std::chrono::milliseconds total, const std::function<void(int seconds)>& onSecond) = 0;
    // True when Escape was pressed in the program's windows since the last call (consumes it).
    virtual bool takeEscape() = 0;
    virtual void setWaitCursor(bool wait) = 0;

    [[nodiscard]] virtual std::unique_ptr<StatusView> openStatus(StatusKind kind, std::string_view text) = 0;
    [[nodiscard]] virtual std::unique_ptr<ProgressView> openProgress(std::string_view text) = 0;

    // The process-wide busy flag: set while a driver load, an action or the settings sheet's file
    // dialog runs; the tray greys its menu and the dispatcher drops commands while it is set.
    [[nodiscard]] bool busy() const { return busy_; }
    void setBusy(bool busy) { busy_ = busy; }

  private:
    bool busy_ = false;
};

// Sets the busy flag for a scope and restores the previous value.
class BusyScope {
  public:
    explicit BusyScope(Host& host) : host_(host), previous_(host.busy()) { host_.setBusy(true); }
    ~BusyScope() { host_.setBusy(previous_); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

  private:
    Host& host_;
    bool previous_;
};

} // namespace tovarin::buttons

// The button program's main-window logic without widgets: the creation sequence, the event
// dispatch, the commands with their busy rules, forwarded presses and the exit order.
#pragma once

#include "app/action.h"
#include "app/command_line.h"
#include "driver_binding/driver_binding.h"
#include "settings/program_paths.h"
#include "settings/twain_store.h"

#include "platform/registry.h"

#include <deque>
#include <string>

namespace tovarin::buttons {

// Command numbers of the main window.
enum Command : int {
    kCmdModifyTray = 32784,
    kCmdRemoveTray = 32785,
    kCmdAddTray = 32786,
    kCmdExit = 40001,
    kCmdSettings = 40002,
    kCmdSelectSource = 40003,
};

// What the window system does for the logic. The Qt shell implements it; tests record it.
class Shell {
  public:
    virtual ~Shell() = default;
    // Queues `command` behind the events already waiting (PostMessage).
    virtual void post(int command) = 0;
    virtual void addTray() = 0;
    virtual void modifyTray() = 0;
    virtual void removeTray() = 0;
    // Shows the settings sheet modally; returns when it closes.
    virtual void openSettings() = 0;
    // The scanner source choice; below 1 when nothing was chosen.
    virtual int selectSource() = 0;
    // Ends the main loop with `code` once the events already queued have been handled.
    virtual void quit(int code) = 0;
};

// What one call of DispatchEvent did, for the caller and for tests.
enum class DispatchResult {
    Settings,     // the settings sheet was opened
    Ran,          // an action ran
    NotAvailable, // the event names an action this build does not have (the user was told)
    NoAction,     // the event maps to no action (missing or unknown name)
};

class ButtonProgram {
  public:
    // Borrows everything for its life.
    ButtonProgram(Host& host, Shell& shell, const StringTable& strings, platform::Registry& registry,
                  const ActionRegistry& actions, platform::OsVersion os);

    void setCommandText(std::string text) { commandText_ = std::move(text); }
    [[nodiscard]] const std::string& commandText() const { return commandText_; }

    // The creation sequence of the main window: store probe, paths, tray, driver, dispatch.
    void create();
    // The event dispatch for the current command text.
    DispatchResult DispatchEvent(int firstRunValue);
    // A command of the main window, with the busy rules (exit, settings and source selection are
    // dropped, not queued, while busy). Returns false when the command was dropped.
    bool handleCommand(int command);
    // WM_CLOSE / WM_DESTROY: the exit order (tray removal queued, driver unloaded, quit 0).
    void exit();
    // A press forwarded by a second start: run after the current action, never dropped.
    void forward(std::string commandText);
    // The notice a second start sends when "First Load" is set; recorded only.
    void notice() { ++notices_; }

    [[nodiscard]] bool settingsOpen() const { return settingsOpen_; }
    void setSettingsOpen(bool open) { settingsOpen_ = open; }
    // "First Load" as it is stored now (0 when missing).
    [[nodiscard]] std::uint32_t firstLoad() const;

    // The scanner answered when the program started (the settings sheet opens without one).
    [[nodiscard]] bool scannerAnswered() const { return scannerAnswered_; }

    [[nodiscard]] DriverBinding& driver() { return driver_; }
    [[nodiscard]] TwainStore& twain() { return twain_; }
    [[nodiscard]] const ProgramPaths& paths() const { return paths_; }
    [[nodiscard]] platform::Registry& registry() { return registry_; }
    [[nodiscard]] const StringTable& strings() const { return strings_; }
    [[nodiscard]] Host& host() { return host_; }
    [[nodiscard]] const platform::OsVersion& os() const { return os_; }
    [[nodiscard]] const std::deque<std::string>& pendingPresses() const { return pending_; }
    [[nodiscard]] int notices() const { return notices_; }
    [[nodiscard]] DispatchResult lastDispatch() const { return lastDispatch_; }

  private:
    DispatchResult runAction(const std::string& name, int firstRunValue);
    void selectSource();
    bool runPendingPress();
    // Stores the scanner's base resolution when it answered; else takes the stored one (0, the
    // defaults, when no scanner ever answered).
    void keepAbilities();

    Host& host_;
    Shell& shell_;
    const StringTable& strings_;
    platform::Registry& registry_;
    const ActionRegistry& actions_;
    platform::OsVersion os_;
    TwainStore twain_;
    DriverBinding driver_;
    ProgramPaths paths_;
    std::string commandText_;
    bool settingsOpen_ = false;
    bool scannerAnswered_ = false;
    bool actionRunning_ = false;
    std::deque<std::string> pending_;
    int notices_ = 0;
    DispatchResult lastDispatch_ = DispatchResult::NoAction;
};

} // namespace tovarin::buttons

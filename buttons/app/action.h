// How an action ("Scan", "Copy", "EMail") plugs into the event dispatch, and what it is given.
#pragma once

#include "app/host.h"
#include "driver_binding/driver_binding.h"
#include "settings/program_paths.h"
#include "settings/registry_tree.h"
#include "settings/twain_store.h"
#include "strings/string_table.h"

#include "platform/os_version.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tovarin::buttons {

// Everything an action may use while it runs. All references are borrowed for the run only.
struct ActionContext {
    DriverBinding& driver; // entries(), abilities(), WaitForLamp, ReportStatus
    Host& host;            // message box, busy flag, waits, status and progress windows
    const StringTable& strings;
    SettingsKey settings; // "Software\Scanner\Keyrelay\<Action>"
    SettingsKey keyrelay; // "Software\Scanner\Keyrelay" itself
    TwainStore& twain;    // "GUISETTING" and friends
    const ProgramPaths& paths;
    platform::OsVersion os;
    int firstRunValue = 0;    // the "First Load" value this start runs with
    ProgressFactory progress; // makes the scanning progress dialog (host's own when empty)

    // The progress dialog: the installed factory's, else the host's.
    [[nodiscard]] std::unique_ptr<ProgressView> openProgress(std::string_view text) const {
        return progress ? progress(text) : host.openProgress(text);
    }
};

// Runs the action. The dispatcher sets Busy before and clears it after; the driver is unloaded
// and the program ends after the action returns.
using ActionRun = std::function<void(ActionContext&)>;

class ActionRegistry {
  public:
    // Registers the action `name` (compared exactly, letter case included). A later add replaces.
    void add(std::string name, ActionRun run) { actions_[std::move(name)] = std::move(run); }
    [[nodiscard]] const ActionRun* find(std::string_view name) const {
        const auto it = actions_.find(std::string(name));
        return it == actions_.end() ? nullptr : &it->second;
    }
    // An action library may supply the scanning progress dialog.
    void setProgressFactory(ProgressFactory factory) { progress_ = std::move(factory); }
    [[nodiscard]] const ProgressFactory& progressFactory() const { return progress_; }

  private:
    std::map<std::string, ActionRun, std::less<>> actions_;
    ProgressFactory progress_;
};

// Calls the registration function of every action library that is part of the build (generated
// by buttons/CMakeLists.txt from btnmon_register_action calls).
void registerBuiltInActions(ActionRegistry& registry);

} // namespace tovarin::buttons

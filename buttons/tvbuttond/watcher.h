// The button watcher: polls the scanner's buttons through the driver and starts btnmon for every
// press, with the event the registry maps that button to.
#pragma once

#include "driver_binding/driver_binding.h"

#include "platform/os_version.h"
#include "platform/registry.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tovarin::buttons {

// Where the watcher keeps its mapping: "Device Id" (REG_SZ, "{...}") and "Button <n>" (REG_SZ,
// the event identifier with braces) for n = 1..8.
inline constexpr std::string_view kWatcherKey = "Software\\Tovarin\\ButtonEvents";

// The btnmon command line for one press: the device identifier, then the event identifier. The
// program takes the event from the second brace on most OS profiles and from the first on major
// version 4, so there the device goes without braces.
std::vector<std::string> btnmonArguments(std::string_view deviceId, std::string_view eventId,
                                         const platform::OsVersion& os);

// Writes the default set (events, actions and their settings, watcher mapping) without
// overwriting any value that exists. Returns the number of values written, -1 on a write failure.
int provision(platform::Registry& registry);

class ButtonWatcher {
  public:
    // `launch` starts btnmon with the given arguments; `log` takes one line of diagnostics.
    ButtonWatcher(platform::Registry& registry, platform::OsVersion os,
                  std::function<bool(const std::vector<std::string>& args)> launch,
                  std::function<void(const std::string& line)> log);
    ~ButtonWatcher() { entries_.unload(); }
    ButtonWatcher(const ButtonWatcher&) = delete;
    ButtonWatcher& operator=(const ButtonWatcher&) = delete;

    // Loads the driver at `path` and brings driver and scanner up; false (logged) on failure.
    // driverFound() tells a driver that cannot be used at all from a scanner not there yet.
    bool open(const std::filesystem::path& path);
    // One poll: reads the buttons and launches btnmon once per press, then resets them. A busy
    // scanner (status 162) is simply tried again next time. A scanner that does not come up or
    // is lost: the driver is terminated and unloaded and loaded again after a pause that doubles
    // from 1 s to 30 s; the loss and the return are logged once each.
    void poll();

    [[nodiscard]] bool driverLoaded() const { return entries_.loaded(); }
    [[nodiscard]] bool driverFound() const { return !path_.empty(); }

    // Counters for the service's log and for tests.
    struct Counts {
        unsigned polls = 0;
        unsigned busy = 0;
        unsigned presses = 0;
        unsigned launches = 0;
        unsigned failures = 0;
    };
    [[nodiscard]] const Counts& counts() const { return counts_; }

  private:
    bool initialise();
    bool reload();
    void lose(const std::string& why);

    platform::Registry& registry_;
    platform::OsVersion os_;
    std::function<bool(const std::vector<std::string>&)> launch_;
    std::function<void(const std::string&)> log_;
    DriverEntries entries_;
    bool ready_ = false;
    int lastStatus_ = -1;
    std::filesystem::path path_;
    bool lost_ = false;
    std::chrono::steady_clock::time_point nextLoad_{};
    std::chrono::milliseconds pause_{1000};
    // Buttons whose press started btnmon but whose reset failed: never sent again.
    std::uint8_t served_ = 0;
    Counts counts_;
};

} // namespace tovarin::buttons

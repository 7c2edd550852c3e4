// Polling the scanner's buttons and turning each press into a btnmon start.
#include "tvbuttond/watcher.h"

#include "settings/registry_tree.h"

#include "platform/locations.h"

#include <QStandardPaths>

#include <cstdlib>
#include <filesystem>

namespace tovarin::buttons {
namespace {

// Turns the button bits read from the driver into btnmon starts, and keeps trying when the scanner
// goes away. open() loads the driver, checks its entry points and initialises it; poll() repeats
// the loading or initialising when needed and then reads the buttons. Failures other than a busy
// scanner go through lose(), which unloads the driver and sets the time of the next attempt. What
// is ready, lost or already served is kept from one poll to the next. provision() writes the
// registry values from which a press finds its event.
constexpr std::uint8_t kStatusScannerBusy = 162;
// One for each bit of the first state byte.
constexpr int kButtons = 8;

// The events the default set binds; any unique identifiers would do.
constexpr std::string_view kScanEvent = "{7B3E1A40-5C2D-4E61-9F0A-1B2C3D4E5F01}";
constexpr std::string_view kCopyEvent = "{7B3E1A40-5C2D-4E61-9F0A-1B2C3D4E5F02}";
constexpr std::string_view kEMailEvent = "{7B3E1A40-5C2D-4E61-9F0A-1B2C3D4E5F03}";
constexpr std::string_view kDeviceId = "{7B3E1A40-5C2D-4E61-9F0A-1B2C3D4E5F00}";

std::filesystem::path picturesFolder() {
    // The user's pictures folder as the desktop names it (user-dirs.dirs), else ~/Pictures.
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty()) return pictures.toStdString();
    // An unset HOME and an empty one are treated alike and give /tmp/Pictures.
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr && *home != '\0' ? home : "/tmp") / "Pictures";
}

std::string defaultEditor() {
    std::error_code ec;
    // The first file that exists wins, so the order is the preference. With none of them the
    // result is empty and provision() leaves "AP FileName" out.
    for (const char* candidate : {"/usr/bin/xdg-open", "/usr/bin/gimp", "/usr/bin/eog"})
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    return {};
}

} // namespace

std::vector<std::string> btnmonArguments(std::string_view deviceId, std::string_view eventId,
                                         const platform::OsVersion& os) {
    std::string device(deviceId);
    // For major version 4 the device identifier loses its braces, "{AB}" becoming "AB". The event
    // identifier keeps its own.
    if (os.major == 4) {
        std::erase(device, '{');
        std::erase(device, '}');
    }
    return {device, std::string(eventId)};
}

int provision(platform::Registry& registry) {
    using platform::RegStatus;
    using platform::RegType;
    using platform::RegValue;
    int written = 0;
    // A failure does not stop the run: the remaining values are still tried, and the result is
    // then -1 in place of the count.
    bool failed = false;
    auto ensureKey = [&](const std::string& key) {
        if (!registry.keyExists(key) && registry.createKey(key) != RegStatus::Ok) failed = true;
    };
    auto put = [&](const std::string& key, std::string_view name, RegValue value) {
        RegValue existing;
        // An existing value is kept whatever its type and is not counted, so a second run over a
        // complete registry returns 0.
        if (registry.queryValue(key, name, existing) == RegStatus::Ok) return;
        if (registry.setValue(key, name, value) == RegStatus::Ok)
            ++written;
        else
            failed = true;
    };
    auto text = [](std::string_view t) {
        RegValue v;
        v.type = RegType::Sz;
        v.text = std::string(t);
        return v;
    };
    auto number = [](std::uint32_t n) {
        RegValue v;
        v.type = RegType::Dword;
        v.dword = n;
        return v;
    };

    const std::string top(kKeyrelayKey);
    // The empty name stands for the top key itself, which comes before its subkeys.
    for (const char* sub : {"", "\\Scan", "\\Copy", "\\EMail"})
        ensureKey(top + sub);
    put(top, "First Load", number(0));
    put(top, kScanEvent, text("Scan"));
    put(top, kCopyEvent, text("Copy"));
    put(top, kEMailEvent, text("EMail"));
    const auto exportFolder = picturesFolder() / "Keyrelay";
    put(top, "Export Path", text(exportFolder.string()));
    // A folder that cannot be made is not counted as a failure, since ec is not looked at.
    std::error_code ec;
    std::filesystem::create_directories(exportFolder, ec); // the scan action saves into it
    put(top, "Program Path", text(picturesFolder().string()));

    put(top + "\\Scan", "Scan Size", number(0));
    put(top + "\\Scan", "Image Type", number(4));
    put(top + "\\Scan", "Resolution", number(300));
    put(top + "\\Scan", "Image Format", number(3));
    if (const auto editor = defaultEditor(); !editor.empty())
        put(top + "\\Scan", "AP FileName", text(editor));
    put(top + "\\Copy", "Scan Size", number(0));
    put(top + "\\Copy", "Image Type", number(3));
    put(top + "\\Copy", "Resolution", number(300));
    put(top + "\\Copy", "Copies", number(1));
    put(top + "\\Copy", "Printout Style", number(0));
    put(top + "\\EMail", "Scan Size", number(0));
    put(top + "\\EMail", "Image Type", number(4));
    put(top + "\\EMail", "Resolution", number(150));

    const std::string watcher(kWatcherKey);
    ensureKey(watcher);
    put(watcher, "Device Id", text(kDeviceId));
    put(watcher, "Button 1", text(kScanEvent));
    put(watcher, "Button 2", text(kCopyEvent));
    put(watcher, "Button 3", text(kEMailEvent));
    return failed ? -1 : written;
}

ButtonWatcher::ButtonWatcher(platform::Registry& registry, platform::OsVersion os,
                             std::function<bool(const std::vector<std::string>& args)> launch,
                             std::function<void(const std::string& line)> log)
    : registry_(registry), os_(os), launch_(std::move(launch)), log_(std::move(log)) {}

bool ButtonWatcher::open(const std::filesystem::path& path) {
    if (!entries_.load(path)) {
        log_("cannot load the driver " + path.string() + ": " + entries_.library.lastError());
        return false;
    }
    // ReadPushButton and the others are called later without a check, so a driver that lacks one
    // of them is unloaded here.
    for (auto* slot : {reinterpret_cast<void*>(entries_.InitializeDriver),
                       reinterpret_cast<void*>(entries_.InitializeScanner),
                       reinterpret_cast<void*>(entries_.ReadPushButton),
                       reinterpret_cast<void*>(entries_.ResetPushButton)}) {
        if (slot == nullptr) {
            log_("the driver " + path.string() + " lacks a button entry point");
            entries_.unload();
            return false;
        }
    }
    // Kept only after the checks. If a first open() fails before this point, path_ stays empty and
    // reload() does not try that driver.
    path_ = path;
    return initialise();
}

bool ButtonWatcher::initialise() {
    // The scanner is initialised only once the driver has been.
    ready_ = entries_.InitializeDriver() != 0 && entries_.InitializeScanner() != 0;
    if (!ready_) {
        // Read before lose(), which unloads the driver that is asked for it. A busy scanner keeps
        // its driver loaded, and the next poll initialises again.
        const int status = entries_.status();
        if (status != kStatusScannerBusy)
            lose("the scanner does not answer (status " + std::to_string(status) + ")");
        lastStatus_ = status;
    }
    return ready_;
}

// A driver that failed once keeps failing (its state and the device it found are stale): it is
// terminated and unloaded, and loaded afresh after the pause.
void ButtonWatcher::lose(const std::string& why) {
    // Logged once for each outage: lost_ stays set through the later attempts until a read
    // succeeds.
    if (!lost_) log_(why + "; trying again until it is back");
    lost_ = true;
    ready_ = false;
    served_ = 0;
    entries_.unload();
    nextLoad_ = std::chrono::steady_clock::now() + pause_;
    // A good read sets the pause to one second, so the failures after it wait 1, 2, 4, 8 and 16
    // seconds, then 30 each time.
    pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, std::chrono::seconds(30));
}

bool ButtonWatcher::reload() {
    if (path_.empty() || std::chrono::steady_clock::now() < nextLoad_) return false;
    if (!entries_.load(path_)) {
        // Puts the next attempt off further; while lost_ is set this adds no line to the log.
        lose("cannot load the driver " + path_.string() + ": " + entries_.library.lastError());
        return false;
    }
    return true;
}

void ButtonWatcher::poll() {
    ++counts_.polls;
    if (!entries_.loaded() && !reload()) return;
    if (!ready_ && !initialise()) return;
    std::uint8_t state[16] = {};
    if (entries_.ReadPushButton(state) == 0) {
        const int status = entries_.status();
        if (status == kStatusScannerBusy) {
            // Another program is scanning and holds the scanner: ask again later, quietly.
            ++counts_.busy;
            return;
        }
        ++counts_.failures;
        lose("the scanner is lost: reading the buttons failed (status " + std::to_string(status) + ")");
        lastStatus_ = status;
        return;
    }
    if (lost_) {
        log_("the scanner is back");
        lost_ = false;
    }
    pause_ = std::chrono::milliseconds(1000);
    lastStatus_ = -1;
    // Only the first byte is used, with one bit for each button.
    const std::uint8_t pressed = state[0];
    if (pressed == 0) {
        // Nothing is pressed, so the next bit seen is a new press even if an earlier reset failed.
        served_ = 0;
        return;
    }
    // A press is served once: it is remembered until the scanner's reset succeeds.
    const std::uint8_t mask = pressed & static_cast<std::uint8_t>(~served_);
    // Say button 1 was served and its reset failed, so served_ is binary 01. If 11 is read now,
    // the mask is 10: only button 2 starts btnmon, and served_ becomes 11.
    served_ |= pressed;
    if (entries_.ResetPushButton() != 0)
        served_ = 0;
    else
        log_("resetting the buttons failed (status " + std::to_string(entries_.status()) + ")");

    const SettingsKey watcher(registry_, std::string(kWatcherKey));
    const std::string device =
        watcher.readText("Device Id", 256).value_or("{00000000-0000-0000-0000-000000000000}");
    for (int button = 1; button <= kButtons; ++button) {
        // Bit 0 belongs to "Button 1". A mask of binary 101 serves buttons 1 and 3, in that order.
        if ((mask & (1U << (button - 1))) == 0) continue;
        // Counted before the mapping is looked up, so presses can exceed launches.
        ++counts_.presses;
        const auto event = watcher.readText("Button " + std::to_string(button), 256);
        if (!event || event->empty()) {
            log_("button " + std::to_string(button) + " is mapped to no event");
            continue;
        }
        // A start that fails is logged and not repeated, because the press already counts as
        // served.
        if (launch_(btnmonArguments(device, *event, os_)))
            ++counts_.launches;
        else
            log_("cannot start btnmon for button " + std::to_string(button));
    }
}

} // namespace tovarin::buttons

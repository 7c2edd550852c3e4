// Main-window logic of the button program.
#include "app/program.h"

#include "settings/registry_tree.h"

#include "platform/ini_file.h"
#include "platform/locations.h"

namespace tovarin::buttons {
namespace {

// Runs a press forwarded by a second start once the program is idle (internal command).
constexpr int kCmdRunForwarded = 40100;

} // namespace

// Only wires up the members; choosing and running a press is left to create(), which expects
// setCommandText() to have been called.
ButtonProgram::ButtonProgram(Host& host, Shell& shell, const StringTable& strings,
                             platform::Registry& registry, const ActionRegistry& actions,
                             platform::OsVersion os)
    : host_(host), shell_(shell), strings_(strings), registry_(registry), actions_(actions), os_(os),
      twain_(registry), driver_(host, strings) {}

// Reads the registry on each call instead of keeping a copy, because create() resets the value to
// 0 in the same run.
std::uint32_t ButtonProgram::firstLoad() const {
    std::uint32_t value = 0;
    SettingsKey(registry_, std::string(kKeyrelayKey)).readDword("First Load", value);
    return value;
}

// Takes one of three paths: a first run ("First Load" not 0), a settings start, or an ordinary
// press. The tray icon is posted before any of them, so it is queued ahead of an exit command that
// follows a missing driver.
void ButtonProgram::create() {
    settingsOpen_ = false;
    twain_.SetTwainValue("TESTNTFS", "OK");
    paths_ = readProgramPaths(registry_, os_);
    shell_.post(kCmdAddTray);

    const std::uint32_t firstLoadValue = firstLoad();
    // On a first run with a working driver a settings start dispatches nothing and just stays in
    // the tray. A stored value above 0x7FFFFFFF turns negative in the cast, and DispatchEvent then
    // treats it as an ordinary press.
    if (firstLoadValue != 0) {
        if (driver_.ResolveDriverPath(twain_) == 0)
            shell_.post(kCmdExit);
        else if (commandText_ != kSettingsCommand)
            DispatchEvent(static_cast<std::int32_t>(firstLoadValue));
        // Cleared only after the dispatch, so the first-run action still finds the old value in
        // the registry. It is cleared when the driver was not found as well, so the next start is
        // an ordinary one.
        SettingsKey(registry_, std::string(kKeyrelayKey)).writeDword("First Load", 0);
        return;
    }
    if (commandText_ == kSettingsCommand) {
        // The sheet opens with or without a scanner: it says so itself rather than in a box.
        driver_.setQuiet(true);
        scannerAnswered_ = driver_.ResolveDriverPath(twain_) != 0;
        driver_.setQuiet(false);
        // Comes before the dispatch so that the settings sheet, which opens inside it, already
        // sees the remembered resolution when no scanner answered.
        keepAbilities();
        DispatchEvent(0);
        return;
    }
    if (driver_.ResolveDriverPath(twain_) != 0) {
        scannerAnswered_ = true;
        keepAbilities();
        DispatchEvent(0);
    } else {
        shell_.post(kCmdExit);
    }
}

// `base` refers into the driver's own record, so assigning it changes what the rest of the program
// sees. If the scanner reports 1200 and 600 is stored, 1200 is written; a later start without a
// scanner gets 1200 back. A stored 70000 is ignored, as the 16-bit field would turn it into 4464.
void ButtonProgram::keepAbilities() {
    SettingsKey top(registry_, std::string(kKeyrelayKey));
    std::uint32_t stored = 0;
    top.readDword(kLastBaseResolution, stored);
    std::uint16_t& base = driver_.abilities().record.BaseResolution;
    if (scannerAnswered_) {
        if (base != 0 && base != stored) (void)top.writeDword(kLastBaseResolution, base);
    } else if (stored <= 0xFFFF) {
        base = static_cast<std::uint16_t>(stored);
    }
}

// A settings start returns early, leaving the driver loaded and the program running. Any other
// command text ends with the driver unloaded and an exit command posted, whether or not an action
// ran.
DispatchResult ButtonProgram::DispatchEvent(int firstRunValue) {
    if (commandText_ == kSettingsCommand) {
        handleCommand(kCmdSettings);
        lastDispatch_ = DispatchResult::Settings;
        return lastDispatch_;
    }
    // The event identifier is itself the value name, so "{E1}" holding "Copy" runs Copy. A missing
    // value gives an empty name, which matches no action.
    const std::string name =
        SettingsKey(registry_, std::string(kKeyrelayKey)).readText(commandText_, 128).value_or("");
    DispatchResult result = DispatchResult::NoAction;
    // On a first run only EMail goes ahead; any other name, even an empty one, opens the settings
    // sheet instead.
    if (firstRunValue > 0) {
        if (name == "EMail") {
            result = runAction(name, firstRunValue);
        } else {
            handleCommand(kCmdSettings);
            result = DispatchResult::Settings;
        }
    } else if (name == "Copy" || name == "EMail" || name == "Scan") {
        result = runAction(name, firstRunValue);
    }
    driver_.Unload();
    shell_.post(kCmdExit);
    lastDispatch_ = result;
    return result;
}

// Looks the action up before setting the busy flag, so the "not available" box appears while the
// program is not yet marked busy by this call.
DispatchResult ButtonProgram::runAction(const std::string& name, int firstRunValue) {
    const ActionRun* run = actions_.find(name);
    if (run == nullptr) {
        // Never a silent success: the user learns that this build cannot do what was asked.
        host_.message(std::string(strings_.text(ids::kActionNotAvailable)) + name, kMbOk | kMbIconWarning);
        return DispatchResult::NotAvailable;
    }
    BusyScope busy(host_);
    // Kept apart from the busy flag: a forwarded press stays blocked even if the action clears
    // that flag through the host it was given.
    actionRunning_ = true;
    ActionContext context{driver_,
                          host_,
                          strings_,
                          SettingsKey(registry_, std::string(kKeyrelayKey) + "\\" + name),
                          SettingsKey(registry_, std::string(kKeyrelayKey)),
                          twain_,
                          paths_,
                          os_,
                          firstRunValue,
                          actions_.progressFactory()};
    (*run)(context);
    actionRunning_ = false;
    return DispatchResult::Ran;
}

// False means the command was dropped or is unknown; nothing here posts it again.
bool ButtonProgram::handleCommand(int command) {
    switch (command) {
    case kCmdModifyTray:
        shell_.modifyTray();
        return true;
    case kCmdRemoveTray:
        shell_.removeTray();
        return true;
    case kCmdAddTray:
        shell_.addTray();
        return true;
    case kCmdExit:
        // Each exit command serves at most one waiting press. An event press posts a new exit
        // command when it is done, so the queue empties step by step before exit() is reached.
        if (host_.busy()) return false;
        // A press forwarded while this one ran is served before the program ends.
        if (runPendingPress()) return true;
        exit();
        return true;
    case kCmdSettings:
        if (host_.busy() || settingsOpen_) return false;
        // Set before the sheet opens, because the sheet is modal and commands can arrive while it
        // is up; a second settings command is then refused.
        settingsOpen_ = true;
        shell_.openSettings();
        return true;
    case kCmdSelectSource:
        if (host_.busy()) return false;
        selectSource();
        return true;
    case kCmdRunForwarded:
        if (host_.busy() || settingsOpen_ || actionRunning_)
            return false; // the press stays queued for the exit command
        runPendingPress();
        return true;
    default:
        return false;
    }
}

// The tray removal is posted before quit(), which lets events already queued finish, so the icon
// is gone before the loop ends.
void ButtonProgram::exit() {
    host_.setWaitCursor(true);
    shell_.post(kCmdRemoveTray);
    driver_.Unload();
    shell_.quit(0);
    host_.setWaitCursor(false);
}

// An empty text or one of 100 characters or more is discarded silently. The press is queued before
// the command is posted, so the command finds it there.
void ButtonProgram::forward(std::string commandText) {
    // Whatever reaches the socket is held to the command-line rule's limits.
    if (commandText.empty() || commandText.size() > kMaxCommandText) return;
    pending_.push_back(std::move(commandText));
    shell_.post(kCmdRunForwarded);
}

// Removes the oldest press before running it, so events handled meanwhile cannot start it twice.
// The driver is resolved again because the previous dispatch unloaded it. Returns true even if
// that fails: the press is used up, and the posted exit command carries on.
bool ButtonProgram::runPendingPress() {
    if (pending_.empty()) return false;
    commandText_ = pending_.front();
    pending_.pop_front();
    if (driver_.ResolveDriverPath(twain_) != 0)
        DispatchEvent(0);
    else
        shell_.post(kCmdExit);
    return true;
}

void ButtonProgram::selectSource() {
    if (shell_.selectSource() < 1) return;
    const auto windows = platform::windowsDir();
    const std::string entry =
        platform::iniReadString(windows / "tvscan32.ini", "Tovarin Scanner", "Interface IniFile", "", 128);
    // Keeps the part before the first backslash: "a.ini\\b" gives "a.ini". Without a backslash
    // find() returns npos and the whole entry is used.
    const std::filesystem::path ini = entry.substr(0, entry.find('\\'));
    const std::string folder = platform::iniReadString(ini, "DS", "PATH", "", 128);
    const std::string file = platform::iniReadString(ini, "DS", "INTERFACE", "", 128);
    const auto path = buildDriverPath(folder, file);
    // Returning here leaves the driver binding as it was before the choice.
    if (path.empty()) {
        host_.message(strings_.text(ids::kDriverNotReady), kMbOk);
        return;
    }
    driver_.LoadScannerDriver(path);
}

} // namespace tovarin::buttons

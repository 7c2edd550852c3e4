// Binding the scanner driver library by name and bringing driver and scanner up.
#include "driver_binding/driver_binding.h"

#include "driver_binding/status_codes.h"

#include "settings/twain_store.h"

#include "platform/ini_file.h"
#include "platform/locations.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <type_traits>

namespace tovarin::buttons {
namespace {

// Finds the scanner driver library, binds its functions by name, starts driver and scanner, and
// keeps the scanner's abilities in one extended record. ResolveDriverPath gets a path from
// locateDriver and passes it to LoadScannerDriver, which loads the entries, refuses an incomplete
// library, initialises, waits for the lamp if needed and then captures the abilities. The bound
// slots are shared state: they are usable only between a successful load and the next unload, and
// the failure paths after loading unload again.
constexpr int kLampAttempts = 5;
constexpr std::chrono::milliseconds kLampWait{30000};
constexpr std::size_t kExtendedMarkOffset = 76;


// True when `path` (lexically normal) lies inside `folder`.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // The relative path starts with ".." as soon as `path` leaves the folder. Comparing whole
    // components keeps "/a/bc" out of "/a/b", since it gives "../bc", where a plain text prefix
    // test would accept it.
    const auto base = folder.lexically_normal();
    const auto rel = path.lexically_normal().lexically_relative(base);
    return !rel.empty() && *rel.begin() != ".." && rel.is_relative();
}

std::string slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// The driver the package installs, for machines where no data source names one.
std::filesystem::path defaultDriver() {
    std::error_code ec;
    const auto installed = platform::systemDir() / "libscanlink32.so";
    if (std::filesystem::exists(installed, ec)) return installed;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto beside = self.parent_path().parent_path() / "lib" / "libscanlink32.so";
        if (std::filesystem::exists(beside, ec)) return beside;
    }
    // A bare name without a folder leaves the search to the dynamic loader.
    return "libscanlink32.so";
}

} // namespace

std::filesystem::path buildDriverPath(std::string_view folder, std::string_view file) {
    // The data source writes the folder relative to the Windows directory with a leading
    // backslash; anything that climbs out of the package's folders is refused.
    const auto windows = platform::windowsDir();
    // A folder written as "\x\y" becomes "/x/y"; the doubled separator this gives after the
    // Windows directory is collapsed by lexically_normal, which also resolves ".." before the
    // folder test below.
    const std::filesystem::path path =
        std::filesystem::path(windows.string() + "/" + slashes(std::string(folder)) + "/" +
                              slashes(std::string(file)))
            .lexically_normal();
    if (file.empty() || !(inside(path, windows) || inside(path, platform::systemDir()))) return {};
    return path;
}

// Reads the code the driver holds now, so it has to be called after the failing call and before
// unload() empties the slot.
std::uint8_t DriverEntries::status() const {
    std::uint8_t code = 0;
    if (GetScannerStatus != nullptr) GetScannerStatus(0, 0, 0, &code);
    return code;
}

bool DriverEntries::load(const std::filesystem::path& path) {
    unload();
    if (!library.load(path)) return false;
    // The slot's own type supplies the function signature for the cast, so each name must be
    // paired with the slot of the same function. A missing name does not make load() fail; callers
    // test the slots they need.
    auto bind = [this](auto& slot, const char* name) {
        slot = library.resolveAs<std::remove_reference_t<decltype(slot)>>(name);
    };
    bind(TerminateDriver, "TerminateDriver");
    bind(InitializeDriver, "InitializeDriver");
    bind(InitializeScanner, "InitializeScanner");
    bind(GetScannerAbility, "GetScannerAbility");
    bind(GetScannerAbilityEx, "GetScannerAbilityEx");
    bind(SetGammaTable, "SetGammaTable");
    bind(SetScanParameter, "SetScanParameter");
    bind(GetScannerStatus, "GetScannerStatus");
    bind(ReadScan, "ReadScan");
    bind(ReadScanEx, "ReadScanEx");
    bind(StopScan, "StopScan");
    bind(StartScan, "StartScan");
    bind(GetADFStatus, "GetADFStatus");
    bind(SetPowerSaveTime, "SetPowerSaveTime");
    bind(InitialButton, "InitialButton");
    bind(ReadPushButton, "ReadPushButton");
    SearchPushButton = library.resolve("SearchPushButton");
    bind(ResetPushButton, "ResetPushButton");
    bind(CheckPushButton, "CheckPushButton");
    bind(LampOff, "LampOff");
    bind(LampOn, "LampOn");
    return true;
}

// The order matters: TerminateDriver is code inside the library, so it runs while the library is
// still mapped. Afterwards the slots would point into freed code, so they are all reset to null. A
// second call finds nothing loaded and calls no driver function.
void DriverEntries::unload() {
    if (library.isLoaded() && TerminateDriver != nullptr) TerminateDriver();
    library.unload();
    *this = DriverEntries{};
}

bool Abilities::extendedObtained() const {
    std::uint32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const std::uint8_t*>(&record) + kExtendedMarkOffset, sizeof word);
    return (word & 1U) != 0;
}

// Changes bit 0 alone and keeps the other 31 bits of the word. memcpy is used because the word is
// reached by byte offset and not through a typed field.
void Abilities::setExtendedObtained(bool obtained) {
    auto* at = reinterpret_cast<std::uint8_t*>(&record) + kExtendedMarkOffset;
    std::uint32_t word = 0;
    std::memcpy(&word, at, sizeof word);
    word = obtained ? (word | 1U) : (word & ~1U);
    std::memcpy(at, &word, sizeof word);
}

std::filesystem::path locateDriver(TwainStore& store) {
    std::string dsloc;
    store.GetTwainValue("DSLOC", dsloc, 144);
    std::string folder;
    std::string file;
    if (!dsloc.empty()) {
        const std::filesystem::path ini = slashes(dsloc);
        folder = platform::iniReadString(ini, "DS", "PATH", "", 128);
        file = platform::iniReadString(ini, "DS", "INTERFACE", "", 128);
    }
    // The default applies only when both values are empty. A folder without a file name goes on to
    // buildDriverPath, which returns an empty path, and the load is then refused.
    if (folder.empty() && file.empty()) return defaultDriver();
    return buildDriverPath(folder, file);
}

int DriverBinding::ResolveDriverPath(TwainStore& store) {
    BusyScope busy(host_);
    const auto path = locateDriver(store);
    if (path.empty()) {
        tell(strings_.text(ids::kDriverNotReady), kMbOk);
        return 0;
    }
    return LoadScannerDriver(path);
}

int DriverBinding::LoadScannerDriver(const std::filesystem::path& path) {
    if (!entries_.load(path)) {
        tell(strings_.text(ids::kDriverNotReady), kMbOk);
        return 0;
    }
    auto& e = entries_;

    host_.setWaitCursor(true);
    auto box =
        host_.openStatus(StatusKind::Initialising, std::string(strings_.text(ids::kInitialising)) + "...");
    // The status box is closed and the cursor restored before the message appears, and this order
    // is repeated in the check below.
    if (e.InitializeDriver == nullptr || e.InitializeScanner == nullptr) {
        box.reset();
        host_.setWaitCursor(false);
        entries_.unload();
        tell(std::string(strings_.text(ids::kDriverIncomplete)) +
                 (e.InitializeScanner == nullptr ? "InitializeScanner" : "InitializeDriver"),
             kMbOk | kMbIconError);
        return 0;
    }
    // The actions call these without a test: a library without one of them is refused before
    // anything could call through an empty slot.
    for (const char* name : kEntriesCalledUntested) {
        if (e.library.resolve(name) == nullptr) {
            box.reset();
            host_.setWaitCursor(false);
            entries_.unload();
            tell(std::string(strings_.text(ids::kDriverIncomplete)) + name, kMbOk | kMbIconError);
            return 0;
        }
    }

    // The scanner is initialised only if the driver came up; nonzero means success for both calls.
    if (e.InitializeDriver() != 0 && e.InitializeScanner() != 0) {
        CaptureAbilities();
        host_.setWaitCursor(false);
        return 1;
    }
    host_.setWaitCursor(false);
    box.reset();
    // The status has to be read before entries_.unload(), which would leave no GetScannerStatus to
    // ask.
    int status = e.status();
    bool report = true;
    // Only a warming lamp is worth waiting for; other codes are reported at once.
    if (status == status::kLampWarming) {
        int failed = 0;
        if (WaitForLamp([&] { return entries_.InitializeScanner() != 0; }, &failed)) {
            CaptureAbilities();
            return 1;
        }
        // 0: the give-up message has been shown already.
        report = failed != 0;
        status = failed;
    }
    if (report) ReportStatus(status);
    entries_.unload();
    return 0;
}

// Reads the short record first, because its ExtendedAvailable field decides whether the extended
// call is made. Otherwise the short values are copied by byte offset into the extended layout, and
// bytes not named below keep what they held.
void DriverBinding::CaptureAbilities() {
    AbilityRecord shortRecord{};
    entries_.GetScannerAbility(&shortRecord);
    abilities_.setExtendedObtained(false);
    if (shortRecord.ExtendedAvailable != 0) {
        entries_.GetScannerAbilityEx(&abilities_.record);
        // The mark lies inside the record the driver has just been given to fill, so it is set
        // after the call.
        abilities_.setExtendedObtained(true);
        return;
    }
    const auto* from = reinterpret_cast<const std::uint8_t*>(&shortRecord);
    auto* to = reinterpret_cast<std::uint8_t*>(&abilities_.record);
    auto copy = [&](std::size_t toOffset, std::size_t fromOffset, std::size_t width) {
        std::memcpy(to + toOffset, from + fromOffset, width);
    };
    // Turns a single byte into a 16-bit value: a byte of 8 at offset 20 becomes the 16-bit value 8
    // at offset 98.
    auto widen = [&](std::size_t toOffset, std::size_t fromOffset) {
        const std::uint16_t value = from[fromOffset];
        std::memcpy(to + toOffset, &value, sizeof value);
    };
    copy(12, 0, 8);
    copy(32, 8, 4);
    copy(80, 22, 2);
    copy(82, 24, 2);
    copy(84, 26, 2);
    copy(86, 28, 2);
    copy(88, 12, 2);
    // The 16-bit values at 14 and 16 are each stored twice, at 90 and 94 and at 92 and 96.
    copy(90, 14, 2);
    copy(94, 14, 2);
    copy(92, 16, 2);
    copy(96, 16, 2);
    widen(98, 20);
    widen(100, 21);
    copy(106, 31, 1);
}

bool DriverBinding::WaitForLamp(const std::function<bool()>& retry, int* failedStatus) {
    if (failedStatus != nullptr) *failedStatus = 0;
    auto box = host_.openStatus(StatusKind::LampWait, strings_.text(ids::kLampNotStable));
    box->setCounter(30);
    // Each round waits first and retries afterwards, so five rounds of 30 seconds give up after
    // about 150 seconds of waiting.
    for (int attempt = 0; attempt < kLampAttempts; ++attempt) {
        host_.wait(kLampWait, [&](int seconds) { box->setCounter(seconds); });
        if (retry()) return true;
        // Another status means that more waiting will not help, so the loop ends early and leaves
        // the report to the caller.
        const int status = entries_.status();
        if (status != status::kLampWarming) {
            if (failedStatus != nullptr) *failedStatus = status;
            return false;
        }
    }
    box.reset();
    tell(std::string(strings_.text(ids::kErrorNumber)) + " : " + std::string(strings_.text(ids::kBrightnessLow)),
         kMbOk);
    return false;
}

// Messages of this class pass through here, so quiet mode silences them without changing return
// values.
void DriverBinding::tell(std::string_view text, unsigned flags) {
    if (!quiet_) host_.message(text, flags);
}

void DriverBinding::ReportStatus(int code) {
    tell(StatusMessage(strings_, code), kMbOk | kMbIconWarning);
}

} // namespace tovarin::buttons

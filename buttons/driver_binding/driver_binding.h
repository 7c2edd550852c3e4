// Loading the scanner driver library by path, binding its entry points by name, initialising the
// scanner (with the lamp warm-up wait) and keeping a copy of its abilities.
#pragma once

#include "driver_binding/status_codes.h"

#include "app/host.h"
#include "scanlink32.h"
#include "strings/string_table.h"

#include "platform/shared_library.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace tovarin::buttons {

class TwainStore;

// The bound entry points of the loaded driver library. A slot is null when the library does not
// export the name. The library stays loaded while the object holds it; unload() frees it.
struct DriverEntries {
    decltype(&::TerminateDriver) TerminateDriver = nullptr;
    decltype(&::InitializeDriver) InitializeDriver = nullptr;
    decltype(&::InitializeScanner) InitializeScanner = nullptr;
    decltype(&::GetScannerAbility) GetScannerAbility = nullptr;
    decltype(&::GetScannerAbilityEx) GetScannerAbilityEx = nullptr;
    decltype(&::SetGammaTable) SetGammaTable = nullptr;
    decltype(&::SetScanParameter) SetScanParameter = nullptr;
    decltype(&::GetScannerStatus) GetScannerStatus = nullptr;
    decltype(&::ReadScan) ReadScan = nullptr;
    decltype(&::ReadScanEx) ReadScanEx = nullptr; // optional: ReadScan is used without it
    decltype(&::StopScan) StopScan = nullptr;
    decltype(&::StartScan) StartScan = nullptr;
    decltype(&::GetADFStatus) GetADFStatus = nullptr;
    decltype(&::SetPowerSaveTime) SetPowerSaveTime = nullptr;
    // Looked up but never called by this program.
    decltype(&::InitialButton) InitialButton = nullptr;
    decltype(&::ReadPushButton) ReadPushButton = nullptr;
    void* SearchPushButton = nullptr; // not part of the driver header; only its presence is kept
    decltype(&::ResetPushButton) ResetPushButton = nullptr;
    decltype(&::CheckPushButton) CheckPushButton = nullptr;
    decltype(&::LampOff) LampOff = nullptr;
    decltype(&::LampOn) LampOn = nullptr;

    // Loads the library at `path` (after unloading any other) and looks up every name; a name
    // the library lacks leaves its slot empty. False when the library cannot be loaded.
    bool load(const std::filesystem::path& path);
    [[nodiscard]] bool loaded() const { return library.isLoaded(); }
    // The status code of the last failure through GetScannerStatus; 0 when the entry is missing.
    [[nodiscard]] std::uint8_t status() const;
    // TerminateDriver when bound, then frees the library and empties every slot.
    void unload();

    platform::SharedLibrary library;
};

// The program's copy of the scanner's abilities: an extended record, filled from the short one
// when the scanner has no extended record. Bit 0 of the 32-bit word at offset 76 (a field the
// driver leaves 0) marks that the extended record itself was obtained.
struct Abilities {
    AbilityRecordEx record{};

    [[nodiscard]] bool extendedObtained() const;
    void setExtendedObtained(bool obtained);
};

// The names whose slots the actions call without a test: a library lacking one is refused.
inline constexpr const char* kEntriesCalledUntested[] = {
    "GetScannerAbility", "GetScannerAbilityEx", "SetGammaTable", "SetScanParameter", "ReadScan",
    "StopScan",          "StartScan",           "GetADFStatus",  "SetPowerSaveTime"};

// The driver library path from a data source's "PATH" (relative to the Windows directory, with
// backslashes) and "INTERFACE"; empty when the result would leave the Windows or system folder.
std::filesystem::path buildDriverPath(std::string_view folder, std::string_view file);

// Where the TWAIN store says the driver is: the DSLOC file's "PATH" and "INTERFACE", or the
// installed libscanlink32.so when the store names none. Empty when the named path is refused.
std::filesystem::path locateDriver(TwainStore& store);


// The loaded driver, its entries and abilities. Borrows the host and the string table.
class DriverBinding {
  public:
    DriverBinding(Host& host, const StringTable& strings) : host_(host), strings_(strings) {}
    ~DriverBinding() { entries_.unload(); }
    DriverBinding(const DriverBinding&) = delete;
    DriverBinding& operator=(const DriverBinding&) = delete;

    // Builds the driver path from the TWAIN store's DSLOC file and loads it (Busy set meanwhile).
    int ResolveDriverPath(TwainStore& store);
    // Loads, binds and initialises the driver at `path`; 1 when driver and scanner are ready.
    // Failures are reported to the user as the program does (see the source).
    int LoadScannerDriver(const std::filesystem::path& path);
    // Fills abilities() from the scanner.
    void CaptureAbilities();
    // Waits for the lamp and retries `retry` up to five times (30 s apart); true when a retry
    // succeeded. After five warm-up answers it shows the give-up message itself and sets
    // `*failedStatus` to 0; a retry failing with another status ends the wait at once with that
    // status in `*failedStatus`, for the caller to report.
    bool WaitForLamp(const std::function<bool()>& retry, int* failedStatus = nullptr);
    // Composes and shows the failure message for status `code` as the driver load does.
    void ReportStatus(int code);
    void Unload() { entries_.unload(); }

    // While quiet, a failed load shows no message (the caller says it its own way).
    void setQuiet(bool quiet) { quiet_ = quiet; }

    [[nodiscard]] DriverEntries& entries() { return entries_; }
    [[nodiscard]] const Abilities& abilities() const { return abilities_; }
    [[nodiscard]] Abilities& abilities() { return abilities_; }
    [[nodiscard]] Host& host() { return host_; }
    [[nodiscard]] const StringTable& strings() const { return strings_; }

  private:
    void tell(std::string_view text, unsigned flags);

    Host& host_;
    const StringTable& strings_;
    DriverEntries entries_;
    Abilities abilities_;
    bool quiet_ = false;
};

} // namespace tovarin::buttons

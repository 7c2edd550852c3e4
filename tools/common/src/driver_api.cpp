// Loading libscanlink32.so and binding its exported calls by name.
#include "tools/driver_api.h"

#include "platform/locations.h"

#include <algorithm>
#include <type_traits>

namespace tovarin::tools {

// Finds the driver library, binds its calls into the slots of DriverApi and reads its status code.
// load() tries the given path, or the candidates listed here in order, and keeps the first that
// loads; it then fills the slots and checks the required names. A refusal and unload() both reset
// the whole object, so the slots are emptied together with the library they point into.
std::vector<std::filesystem::path> DriverApi::defaultCandidates()
{
    std::vector<std::filesystem::path> candidates;
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Two steps up from the program give the prefix: /opt/x/bin/tool leads to
    // /opt/x/lib/libscanlink32.so. If the link cannot be read, this candidate is left out.
    if (!ec)
        candidates.push_back(self.parent_path().parent_path() / "lib" / "libscanlink32.so");
    const std::filesystem::path installed = platform::systemDir() / "libscanlink32.so";
    // The system folder may be the one just derived from the program; it is then not tried twice.
    if (candidates.empty() || installed != candidates.front())
        candidates.push_back(installed);
    candidates.emplace_back("libscanlink32.so");
    return candidates;
}

void DriverApi::unload()
{
    *this = DriverApi{};
}

bool DriverApi::load(const std::filesystem::path& path, std::string& error, const std::vector<std::string>& required)
{
    const std::vector<std::filesystem::path> candidates = path.empty() ? defaultCandidates()
                                                                       : std::vector<std::filesystem::path>{path};
    std::filesystem::path loaded;
    // The search ends at the first library that loads, even if it turns out to lack a required
    // call; later candidates are not tried then. When none loads, error holds the last candidate's
    // reason.
    for (const auto& candidate : candidates) {
        if (library_.load(candidate)) {
            loaded = candidate;
            break;
        }
        error = library_.lastError();
    }
    if (!library_.isLoaded())
        return false;
    std::vector<std::string> missing;
    std::vector<std::string> bound;
    // The slot's own type gives the function pointer type to resolve, so a call's signature is
    // stated once, in the header. Each name lands in exactly one of the two lists.
    auto bind = [&](auto& slot, const char* name) {
        slot = library_.resolveAs<std::remove_reference_t<decltype(slot)>>(name);
        (slot != nullptr ? bound : missing).emplace_back(name);
    };
    bind(InitializeDriver, "InitializeDriver");
    bind(InitializeScanner, "InitializeScanner");
    bind(TerminateDriver, "TerminateDriver");
    bind(GetScannerAbility, "GetScannerAbility");
    bind(GetScannerAbilityEx, "GetScannerAbilityEx");
    bind(GetADFStatus, "GetADFStatus");
    bind(SetScanParameter, "SetScanParameter");
    bind(StartScan, "StartScan");
    bind(ReadScan, "ReadScan");
    bind(StopScan, "StopScan");
    bind(GetScannerStatusEx, "GetScannerStatusEx");
    bind(ReadNVMData, "ReadNVMData");
    bind(WriteNVMData, "WriteNVMData");
    bind(TestNVM, "TestNVM");
    bind(ReadFlashRAMInfo, "ReadFlashRAMInfo");
    bind(ReadFlashRAMData, "ReadFlashRAMData");
    bind(GetRawDataInfo, "GetRawDataInfo");
    bind(SendEdgeData, "SendEdgeData");
    bind(SetGammaTable, "SetGammaTable");
    bind(GetScannerStatus, "GetScannerStatus");
    bind(SetPowerSaveTime, "SetPowerSaveTime");
    bind(LampOn, "LampOn");
    bind(LampOff, "LampOff");
    bind(InitialButton, "InitialButton");
    bind(CheckPushButton, "CheckPushButton");
    bind(ResetPushButton, "ResetPushButton");
    bind(ReadPushButton, "ReadPushButton");
    bind(ChooseSCSIScannerByID, "ChooseSCSIScannerByID");
    // Every call when none is named; a named call must be one of the table above and present.
    const std::vector<std::string>& needed = required.empty() ? missing : required;
    for (const auto& name : needed) {
        // With nothing required, needed is the missing list itself, so its first entry fails here
        // and an empty list passes. A required name outside the table is refused even if the
        // library exports it.
        if (std::find(bound.begin(), bound.end(), name) == bound.end()) {
            error = loaded.string() + ": the driver library has no " + name;
            *this = DriverApi{};
            return false;
        }
    }
    return true;
}

std::uint32_t DriverApi::status() const
{
    // The code counts only when the call returns 1. Before load() or after unload() the slot is
    // null, and the answer is 162.
    std::uint32_t code = 0;
    // The status call takes the access lock itself; when even that fails, the scanner is busy.
    if (GetScannerStatusEx == nullptr || GetScannerStatusEx(0, 0, 0, &code) != 1)
        return 162;
    return code;
}

} // namespace tovarin::tools

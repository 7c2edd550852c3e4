// Loading libscanlink32.so and binding its exported calls by name.
#include "tools/driver_api.h"

#include <algorithm>
#include <type_traits>

namespace tovarin::tools {

std::vector<std::filesystem::path> DriverApi::defaultCandidates()
{
    std::vector<std::filesystem::path> candidates;
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        candidates.push_back(self.parent_path().parent_path() / "lib" / "libscanlink32.so");
    candidates.emplace_back("libscanlink32.so");
    return candidates;
}

bool DriverApi::load(const std::filesystem::path& path, std::string& error, const std::vector<std::string>& required)
{
    const std::vector<std::filesystem::path> candidates = path.empty() ? defaultCandidates()
                                                                       : std::vector<std::filesystem::path>{path};
    std::filesystem::path loaded;
    for (const auto& candidate : candidates) {
        if (library_.load(candidate)) {
            loaded = candidate;
            break;
        }
        error = library_.lastError();
    }
    if (!library_.isLoaded())
        return false;
    bool ok = true;
    auto bind = [&](auto& slot, const char* name) {
        slot = library_.resolveAs<std::remove_reference_t<decltype(slot)>>(name);
        const bool needed = required.empty() || std::find(required.begin(), required.end(), name) != required.end();
        if (slot == nullptr && needed && ok) {
            error = loaded.string() + ": the driver library has no " + name;
            ok = false;
        }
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
    if (!ok)
        library_.unload();
    return ok;
}

std::uint32_t DriverApi::status() const
{
    std::uint32_t code = 0;
    // The status call takes the access lock itself; when even that fails, the scanner is busy.
    if (GetScannerStatusEx == nullptr || GetScannerStatusEx(0, 0, 0, &code) != 1)
        return 162;
    return code;
}

} // namespace tovarin::tools

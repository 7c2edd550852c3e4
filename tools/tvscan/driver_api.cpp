// Loading libscanlink32.so and binding its exported calls by name.
#include "driver_api.h"

#include <type_traits>
#include <vector>

namespace tovarin::tvscan {

// Finds the driver library, loads it and fills the struct's function pointers, through which
// callers reach the driver. The candidates are tried in order up to the first that loads, and then
// each call is looked up by name. status() reads a failure's code through one of those pointers,
// so it has a real code to give only after a successful load.
bool DriverApi::load(const std::filesystem::path& path, std::string& error)
{
    std::vector<std::filesystem::path> candidates;
    if (!path.empty()) {
        candidates.push_back(path);
    } else {
        std::error_code ec;
        // A program at /opt/x/bin/tool tries /opt/x/lib/libscanlink32.so first; if the link cannot
        // be read, only the loader's search is left.
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec)
            candidates.push_back(self.parent_path().parent_path() / "lib" / "libscanlink32.so");
        candidates.emplace_back("libscanlink32.so");
    }
    for (const auto& candidate : candidates) {
        if (library_.load(candidate))
            break;
        error = library_.lastError();
    }
    if (!library_.isLoaded())
        return false;
    bool ok = true;
    // A missing name does not end the binding: ok stays false and error names the last one
    // missing.
    auto bind = [&](auto& slot, const char* name) {
        slot = library_.resolveAs<std::remove_reference_t<decltype(slot)>>(name);
        if (slot == nullptr) {
            error = std::string("the driver library has no ") + name;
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

} // namespace tovarin::tvscan

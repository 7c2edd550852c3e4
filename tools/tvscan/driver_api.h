// The driver library's exported calls, bound by name at run time.
#pragma once

#include "scanlink32.h"

#include "platform/shared_library.h"

#include <filesystem>
#include <string>

namespace tovarin::tvscan {

struct DriverApi {
    decltype(&::InitializeDriver) InitializeDriver = nullptr;
    decltype(&::InitializeScanner) InitializeScanner = nullptr;
    decltype(&::TerminateDriver) TerminateDriver = nullptr;
    decltype(&::GetScannerAbility) GetScannerAbility = nullptr;
    decltype(&::GetScannerAbilityEx) GetScannerAbilityEx = nullptr;
    decltype(&::GetADFStatus) GetADFStatus = nullptr;
    decltype(&::SetScanParameter) SetScanParameter = nullptr;
    decltype(&::StartScan) StartScan = nullptr;
    decltype(&::ReadScan) ReadScan = nullptr;
    decltype(&::StopScan) StopScan = nullptr;
    decltype(&::GetScannerStatusEx) GetScannerStatusEx = nullptr;

    // Loads `path` (or, when empty, libscanlink32.so beside this program, then by the loader's
    // search) and binds every call. False with a reason on failure.
    bool load(const std::filesystem::path& path, std::string& error);

    // The status code of the last failure (reading it clears it); 162 when the status call could
    // not take the access lock.
    [[nodiscard]] std::uint32_t status() const;

private:
    platform::SharedLibrary library_;
};

} // namespace tovarin::tvscan

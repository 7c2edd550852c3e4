// The driver library's exported calls, loaded and bound by name at run time: the one loader of the
// programs that drive a scanner through libscanlink32.so.
#pragma once

#include "scanlink32.h"

#include "platform/shared_library.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tovarin::tools {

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
    decltype(&::ReadNVMData) ReadNVMData = nullptr;
    decltype(&::WriteNVMData) WriteNVMData = nullptr;
    decltype(&::TestNVM) TestNVM = nullptr;
    decltype(&::ReadFlashRAMInfo) ReadFlashRAMInfo = nullptr;
    decltype(&::ReadFlashRAMData) ReadFlashRAMData = nullptr;
    decltype(&::GetRawDataInfo) GetRawDataInfo = nullptr;
    decltype(&::SendEdgeData) SendEdgeData = nullptr;
    decltype(&::SetGammaTable) SetGammaTable = nullptr;
    decltype(&::GetScannerStatus) GetScannerStatus = nullptr;
    decltype(&::SetPowerSaveTime) SetPowerSaveTime = nullptr;
    decltype(&::LampOn) LampOn = nullptr;
    decltype(&::LampOff) LampOff = nullptr;
    decltype(&::InitialButton) InitialButton = nullptr;
    decltype(&::CheckPushButton) CheckPushButton = nullptr;
    decltype(&::ResetPushButton) ResetPushButton = nullptr;
    decltype(&::ReadPushButton) ReadPushButton = nullptr;
    decltype(&::ChooseSCSIScannerByID) ChooseSCSIScannerByID = nullptr;

    // Where load() looks when given no path: libscanlink32.so in the package's library folder
    // (beside the program's bin folder in a build tree or an install under any prefix), then the
    // loader's search.
    static std::vector<std::filesystem::path> defaultCandidates();

    // Loads `path` (or the default candidates when it is empty) and binds every call above. A
    // name the library lacks leaves its slot empty; load() fails only when one of `required` is
    // missing (every call when `required` is empty). False with a reason that names the library.
    bool load(const std::filesystem::path& path, std::string& error, const std::vector<std::string>& required = {});

    // Unloads the library (every slot empty again). A driver that lost its scanner keeps the device
    // it opened until it is unloaded, so a program that waits for the scanner to come back loads it
    // afresh.
    void unload();

    // The status code of the last failure (reading it clears it); 162 when the status call could
    // not take the access lock or is missing.
    [[nodiscard]] std::uint32_t status() const;

private:
    platform::SharedLibrary library_;
};

} // namespace tovarin::tools

// The two SCSI transports (still-image device file and ASPI manager) and device discovery.
#pragma once

#include "scsi/endpoint.h"
#include "wnaspi32.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace tovarin::link {

// --- Still-image device file transport ---------------------------------------------------------

// Opens the device node a still-image name ("\\.\Scanner3") maps to; null when it does not open.
using EndpointOpener = std::function<std::unique_ptr<scsi::Endpoint>(const std::filesystem::path&, std::error_code&)>;
// Replaces how device nodes are opened (tests); an empty opener restores the SCSI endpoint opener.
void SetEndpointOpener(EndpointOpener opener);
// Opens a still-image device by its Windows-style name; null when the name is outside the device
// namespace or the node does not open.
std::unique_ptr<scsi::Endpoint> OpenStillImageDevice(const std::string& win32Name);

// One command through ghScanner. Success: the endpoint reported good status (and, for INQUIRY, exactly
// 96 bytes moved). Failure sets gErrorCode 0 when gSenseBuffer holds sense, else 129; the sense stays
// in gSenseBuffer for the caller.
// `moved`, when given, receives the bytes the endpoint reported as transferred.
int ExecScsiScan(std::span<const std::uint8_t> cdb, scsi::Direction direction, std::uint8_t* buffer,
                 std::uint32_t length, std::size_t* moved = nullptr);

// Asks the device for its SCSI address: gHaId = host, low byte of gTargetIndex = target. Returns 1,
// or 0 with gErrorCode 129 when there is no device.
int QueryScsiScanAddress();
// Sets the device's command time-out in seconds. Returns 1, or 0 when there is no device.
int SetScsiScanTimeout(std::uint32_t seconds);

// Still-image discovery: the version-specific search, then the fallback probe. True when ghScanner
// is open on a scanner.
bool DiscoverStillImageDevice();
bool SearchStillImageByVersion();
bool ProbeStillImageFallback();

// Registry keys the discovery reads (HKEY_LOCAL_MACHINE).
inline constexpr const char* kImageClassKey =
    "System\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
inline constexpr const char* kLegacyImageKey = "System\\CurrentControlSet\\Services\\Class\\Image";

// --- ASPI manager transport --------------------------------------------------------------------

// The manager library's file name in the system folder.
inline constexpr const char* kAspiLibraryName = "libwnaspi32.so";
inline constexpr std::uint32_t kNtPollLimitMs = 12000;
inline constexpr std::size_t kMaxAdapters = 4;

// Loads the manager from the system folder, resolves its two entry points and asks for the adapter
// count (at most 4). Returns 1, or 0 with gErrorCode 128 (library or entry point missing) or 130
// (support information not "completed"); nothing stays loaded on failure.
int LoadAspiManager();
// Uses the given entry points as the manager (tests); runs the same support-information check.
int InstallAspiEntryPoints(GetASPI32SupportInfo_t getInfo, SendASPI32Command_t send);
// Unloads the manager. Requests it may still own stay abandoned until then and are freed here.
void UnloadAspiManager();

// Kind of result rule applied to an ASPI completion.
enum class AspiRule : std::uint8_t { Plain, Read, Scan };

struct AspiCommand {
    std::span<const std::uint8_t> cdb;
    scsi::Direction direction = scsi::Direction::None;
    std::uint8_t* data = nullptr; // caller's data; travels through the request's bounce buffer
    std::uint32_t length = 0;
    std::uint8_t adapter = 0;
    std::int32_t targetIndex = 0; // 0-7, mapped to a target id by the target table
    std::uint32_t timeoutMs = 0;
    AspiRule rule = AspiRule::Plain;
    std::uint8_t dataType = 0; // READ(10) data type for the failure trace
    // Read rule: an underrun or overrun is a failure (image data) instead of a success.
    bool wholeTransfer = false;
};

// Submits one request and waits: NT family polls the request status for at most 12000 ms; the 9x
// family waits on the completion event for the command's time-out. Then applies the result rule:
// success on status 1, or on zero adapter and target status (Read: also adapter status 0x12; Scan:
// its own rule). Failure: no device → 129; check condition → sense triple saved; a request still
// pending when the wait gave up → 129, and the request is abandoned to the manager. A Read with
// wholeTransfer that under- or overran → 186 with the sense triple cleared.
int ExecAspi(const AspiCommand& command);

// The SCSI target id of a target index (0-7 → 0,1,2,3,4,5,6,0); -1 for other indexes.
int TargetIdOfIndex(std::int32_t targetIndex);

} // namespace tovarin::link

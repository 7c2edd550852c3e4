// The per-process driver state that every part of the scanner driver library reads and writes.
#pragma once

#include "scsi/endpoint.h"
#include "wnaspi32.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tovarin::platform {
class NamedMutex;
class NamedEvent;
class SharedCounter;
class SharedRecord;
class UseMark;
class SharedLibrary;
} // namespace tovarin::platform

namespace tovarin::link {

// Which transport every command uses; None until InitializeDriver or ChooseSCSIScannerByID chose one.
enum class TransportKind : std::uint8_t { None, ScsiScan, Aspi };

inline constexpr std::size_t kInquiryLength = 96;
inline constexpr std::size_t kSenseLength = 22;
inline constexpr std::size_t kWindowHeaderLength = 8;
inline constexpr std::size_t kWindowDescriptorLength = 62;
inline constexpr std::size_t kScratchLength = 768;

inline constexpr std::uint8_t kNoAdapter = 0xFF;
inline constexpr std::int32_t kNoTarget = -1;

// Driver error codes kept in gErrorCode by the driver itself.
enum ErrorCode : int {
    kErrNone = 0,
    kErrNoMemory = 127,
    kErrManagerLoad = 128,
    kErrNoScanner = 129,
    kErrManagerSupport = 130,
    kErrNoRasterMemory = 152,
    kErrSpool = 157,
    kErrLock = 162,
    kErrLampNotReady = 164,
    kErrChartEdges = 185,
    kErrReadPipeline = 186,
    kErrStopped = 188, // the scan was stopped from another thread while it waited on the device
    kErrObjects = 250,
    kErrLampFailure = 251,
};

// The work buffers, allocated once per process by the first successful InitializeDriver and freed at
// process detach. Sizes are fixed; every pointer is null until allocated.
struct WorkBuffers {
    static constexpr std::size_t kIoSize = 90111;      // I/O buffer of the read pipeline
    static constexpr std::size_t kSecondSize = 90111;  // second transfer buffer of the read pipeline
    static constexpr std::size_t kLargeSize = 65535;   // scaled output and a spare of the same size
    static constexpr std::size_t kTableSize = 16384;
    static constexpr std::size_t kSmallSize = 1024;
    static constexpr std::size_t kLineSize = 9600;
    static constexpr std::size_t kTinySize = 80;

    std::unique_ptr<std::uint8_t[]> io;          // 90111
    std::unique_ptr<std::uint8_t[]> second;      // 90111
    std::unique_ptr<std::uint8_t[]> scratch;     // 768: gScratch, ASPI small fixed data
    std::unique_ptr<std::uint8_t[]> scaledOutput; // 65535
    std::unique_ptr<std::uint8_t[]> large2;      // 65535
    std::unique_ptr<std::uint8_t[]> table;       // 16384
    std::unique_ptr<std::uint8_t[]> small1;      // 1024
    std::unique_ptr<std::uint8_t[]> line;        // 9600
    std::unique_ptr<std::uint8_t[]> tiny;        // 80
    std::unique_ptr<std::uint8_t[]> small2;      // 1024

    [[nodiscard]] bool allocated() const { return io != nullptr; }
};

// One ASPI execute request with room for the full sense area behind it, plus the bounce buffer its
// data travel through. A request the manager still owns after the wait gave up is abandoned whole
// (block, bounce buffer and completion event) and never touched again by the driver.
struct AspiRequest {
    SRB_ExecSCSICmd srb{};
    std::uint8_t senseTail[kSenseLength]{}; // SenseArea continues here up to 22 bytes
    std::unique_ptr<std::uint8_t[]> bounce;
    std::size_t bounceSize = 0;
    int eventFd = -1; // ghAspiEvent on the 9x family: an eventfd the manager writes on completion

    AspiRequest() = default;
    AspiRequest(const AspiRequest&) = delete;
    AspiRequest& operator=(const AspiRequest&) = delete;
    ~AspiRequest();

    [[nodiscard]] std::uint8_t* sense() { return srb.SenseArea; }
};
static_assert(offsetof(AspiRequest, senseTail) == sizeof(SRB_ExecSCSICmd),
              "the sense area must continue without a gap");

// The loaded ASPI manager and its two entry points.
struct AspiManager {
    std::unique_ptr<platform::SharedLibrary> library; // null when entry points were installed directly
    GetASPI32SupportInfo_t getSupportInfo = nullptr;
    SendASPI32Command_t sendCommand = nullptr;

    [[nodiscard]] bool loaded() const { return sendCommand != nullptr && getSupportInfo != nullptr; }
};

struct DriverState {
    // Platform and transport.
    int gPlatform = 1; // 1 = 9x family, 2 = NT family
    TransportKind gTransport = TransportKind::None;
    std::unique_ptr<scsi::Endpoint> ghScanner; // the opened still-image device; null when none

    // ASPI transport.
    AspiManager aspi;
    std::unique_ptr<AspiRequest> gAspiSrb;                 // the live request block
    std::vector<std::unique_ptr<AspiRequest>> abandoned;   // requests the manager may still own
    std::uint16_t gAdapterCount = 0;

    // Chosen SCSI address.
    std::uint8_t gHaId = kNoAdapter;
    std::int32_t gTargetIndex = kNoTarget;

    // The scanner.
    std::array<std::uint8_t, kInquiryLength> gInquiryData{};
    std::int16_t ScannerModel = 0;
    std::int16_t FirmwareRevision = 0;
    std::uint8_t gScannerReady = 0;
    std::uint8_t gADFConnect = 0;

    // Failure report.
    int gErrorCode = 0;
    std::uint8_t SenseKey = 0;
    std::uint8_t SenseCode = 0;
    std::uint8_t SenseState = 0;
    std::array<std::uint8_t, kSenseLength> gSenseBuffer{};

    // Capability flag words (computed by the two ability calls) and values derived with them.
    std::uint32_t gAbilityFlags1 = 0;
    std::uint32_t gAbilityFlags2 = 0;
    std::uint32_t gAbilityFlags3 = 0;
    std::uint32_t gAbilityFlags4 = 0;
    std::uint32_t gDriverFlags = 0;
    std::uint16_t gBaseResolution = 0;
    std::uint8_t gHalftoneCount = 0;
    std::uint8_t gSpeedMode = 0;

    // SET WINDOW data block: 8-byte header followed by the 62-byte WindowDescription, kept between
    // calls (the ASPI SetWindow sends what the parameter code prepared here).
    std::array<std::uint8_t, kWindowHeaderLength + kWindowDescriptorLength> gWindowData{};

    // Read pipeline counters that the page spool also resets on failure.
    std::uint32_t gLinesToRead = 0;
    std::uint32_t gBlockLeft = 0;

    // Calibration.
    int gCarridgeSteps = 0;

    // Page spool: lines already read back from the spool file.
    std::uint32_t spoolReadPosition = 0;

    // Cross-process lock.
    std::unique_ptr<platform::SharedCounter> gAttachCount;
    std::unique_ptr<platform::NamedMutex> ghMutex;
    std::unique_ptr<platform::NamedEvent> ghAccessEvent;
    std::unique_ptr<platform::NamedMutex> ghScanFlag; // only in the process that created the objects
    bool attachFailed = false;                          // creating or opening the objects failed
    std::unique_ptr<platform::SharedRecord> gBatchClaim; // whose feeder batch the scanner serves
    std::unique_ptr<platform::UseMark> driverInUse;      // held while the driver is initialised

    WorkBuffers buffers;

    [[nodiscard]] std::uint8_t* gScratch() { return buffers.scratch.get(); }
    [[nodiscard]] bool addressChosen() const { return gHaId < 0x80 && gTargetIndex >= 0; }
    void forgetAddress() {
        gHaId = kNoAdapter;
        gTargetIndex = kNoTarget;
    }

    DriverState();
    ~DriverState();
    DriverState(const DriverState&) = delete;
    DriverState& operator=(const DriverState&) = delete;
};

// The one driver state of this process.
extern DriverState g;

// Returns the state to its freshly loaded form (closes the device, drops the manager and the lock
// objects, frees the buffers). For tests that run several driver lifetimes in one process.
void resetStateForTests();

} // namespace tovarin::link

// Names of the objects every program that talks to the scanner shares: the driver's lock and
// counter, the batch claim and the driver-use mark (which the updater also reads).
#pragma once

#include <cstdlib>
#include <string>

namespace tovarin::platform {

inline constexpr const char* kAccessMutexName = "TV_SCANNER";
inline constexpr const char* kAccessEventName = "ACCESS_EVENT";
inline constexpr const char* kScanFlagName = "SCAN_FLAG";
inline constexpr const char* kAttachCounterName = "gAttachCount";
// Which process's feeder batch the scanner serves: words 0 (process id, 0 for none) and 1 (end of
// its claim on the monotonic clock in ms, 0 while a page is being scanned).
inline constexpr const char* kBatchClaimName = "TV_BATCH";
inline constexpr int kBatchOwnerWord = 0;
inline constexpr int kBatchUntilWord = 1;
// Held shared by every process that has the driver initialised; the updater needs it exclusively.
inline constexpr const char* kDriverUseName = "TV_DRIVER_USE";

// $TOVARIN_OBJECT_SCOPE, when set, puts every shared object in a namespace of its own, so that test
// runs share nothing with each other or with a real session.
inline std::string scopedObjectName(const char* name) {
    const char* scope = std::getenv("TOVARIN_OBJECT_SCOPE");
    if (scope == nullptr || *scope == '\0') return name;
    return std::string(scope) + "/" + name;
}

} // namespace tovarin::platform

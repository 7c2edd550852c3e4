// Whether another program holds the scanner, asked without waiting: the driver itself waits
// seconds for its access lock before it says "busy", which a frontend listing devices or opening
// one must not.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovarin::sane {

// True when the driver's cross-process access lock is held by someone else right now.
[[nodiscard]] bool anotherProgramHoldsTheScanner();

// The devices listed last time, kept so that a scanner another program is using still shows.
struct KnownDevice {
    std::string name, vendor, model, type;
    friend bool operator==(const KnownDevice&, const KnownDevice&) = default;
};
void rememberDevices(const std::vector<KnownDevice>& devices);
[[nodiscard]] std::vector<KnownDevice> lastKnownDevices();

} // namespace tovarin::sane

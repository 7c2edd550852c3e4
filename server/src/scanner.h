// The attached scanner as tvscand sees it: the loaded driver, the scanner's abilities and identity,
// and the last known state that status answers give without waiting for the scanner.
#pragma once

#include "scan_settings.h"

#include "tools/driver_api.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovarin::tvscand {

enum class AdfState { None, Loaded, Empty, Jam };

// What the scanner was last seen doing.
struct DeviceState {
    bool present = false;
    bool lampFailed = false;
    bool busyElsewhere = false; // another program held the driver's lock at the last look
    AdfState adf = AdfState::None;
    std::string reason;         // why it is stopped or busy, for people
};

class Scanner {
public:
    // Loads the driver library (`library`, or the loader's search when empty). False with a reason.
    bool load(const std::string& library, std::string& error);
    // Looks for the scanner and reads its abilities; false when none answers (the state says why).
    // The caller holds device().
    bool open();

    [[nodiscard]] tools::DriverApi& api() { return api_; }
    // Held around every driver call but the cancelling StopScan.
    [[nodiscard]] std::mutex& device() { return device_; }

    [[nodiscard]] DeviceState state() const;
    void setState(const DeviceState& s);
    // Reads the feeder into the state; the caller holds device(). False when the scanner did not
    // answer (status code in `code`).
    bool refreshFeeder(std::uint32_t& code);

    // Abilities, valid once open() has succeeded (the last seen ones afterwards).
    [[nodiscard]] bool known() const { return known_; }
    [[nodiscard]] std::string makeAndModel() const;
    [[nodiscard]] std::string uuid() const; // stable per scanner: from its identity
    [[nodiscard]] bool hasFlatbed() const { return ability_.FlatbedWidth != 0; }
    [[nodiscard]] bool hasFeeder() const { return ability_.FeederWidth != 0; }
    [[nodiscard]] bool hasDuplex() const { return haveEx_ && (abilityEx_.AbilityFlags1 & (1u << 25)) != 0; }
    [[nodiscard]] bool hasSixteenBits() const { return haveEx_ && (abilityEx_.BitDepths & 0x40) != 0; }
    [[nodiscard]] std::uint32_t maxWidth(InputSource s) const;
    [[nodiscard]] std::uint32_t maxHeight(InputSource s) const;
    [[nodiscard]] unsigned opticalResolution() const { return ability_.BaseResolution; }
    // The resolutions offered: the usual steps up to the scanner's highest.
    [[nodiscard]] std::vector<unsigned> resolutions() const;
    [[nodiscard]] std::vector<ColourMode> colourModes() const;

    // The scan record for `s`, or nothing and the reason it cannot be scanned (a 409 answer).
    [[nodiscard]] std::optional<AP> scanRecord(const ScanSettings& s, std::string& error) const;

private:
    tools::DriverApi api_;
    std::mutex device_;
    mutable std::mutex stateMutex_;
    DeviceState state_;
    bool known_ = false;
    AbilityRecord ability_{};
    AbilityRecordEx abilityEx_{};
    bool haveEx_ = false;
    std::string library_; // as given to load()
    bool looked_ = false;  // open() ran before
};

// What a driver status code means, for people.
std::string describeStatus(std::uint32_t code);

} // namespace tovarin::tvscand

// The options a scanner offers through the access interface: descriptors, values, constraints,
// and the scan they describe.
#pragma once

#include "tovarin_sane/sane_api.h"
#include "scanlink32.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovarin::sane {

// What the capability records say about one scanner, in the terms the options need.
struct ScannerCaps {
    std::string vendor;
    std::string model;
    bool flatbed = false;
    bool feeder = false;
    bool duplex = false;
    std::uint16_t flatbedWidth = 0, flatbedLength = 0; // 1/300 inch
    std::uint16_t feederWidth = 0, feederLength = 0;
    std::vector<SANE_Word> resolutions; // ascending
    bool sixteenBit = false;
    std::uint8_t granularityBiLevel = 8, granularityGrey = 1, granularityColour = 1;
    unsigned buttons = 0;
    // The default bottom edge of a feeder scan (the paper in use), where the scanner pads below a
    // shorter sheet instead of telling where it ends; 0: the feeder's whole length.
    std::uint16_t paperLength = 0;
};

// Reads the records filled by GetScannerAbility and (when `ex` is given) GetScannerAbilityEx.
// `buttons` is the number of front-panel buttons (0 for none).
[[nodiscard]] ScannerCaps capsFromAbilities(const AbilityRecord& ability, const AbilityRecordEx* ex, unsigned buttons);

enum class Source { Flatbed, Feeder, Duplex };
enum class Mode { Lineart, Halftone, Gray4, Gray, Color };

// One page as the driver is asked for it, and as the frontend receives it.
struct Frame {
    AP ap{};
    SANE_Parameters params{};
    Source source = Source::Flatbed;
    std::uint32_t driverBytesPerLine = 0;
    bool expandNibbles = false; // 4-bit grey is handed out as 8-bit samples
    bool swap16 = false;        // the driver's 16-bit samples are big-endian
};

class Options {
public:
    // `readSensor(i)` reports whether button i (0-based) was pressed since it was last asked.
    Options(ScannerCaps caps, std::function<bool(unsigned)> readSensor);

    [[nodiscard]] SANE_Int count() const { return static_cast<SANE_Int>(descriptors_.size()); }
    [[nodiscard]] const SANE_Option_Descriptor* descriptor(SANE_Int index) const;
    // Gets or sets option `index`; `info` receives the inexact and reload flags.
    SANE_Status control(SANE_Int index, SANE_Action action, void* value, SANE_Int* info);

    // The page the current values describe; INVAL when they describe nothing the driver can scan.
    [[nodiscard]] SANE_Status frame(Frame& out) const;
    [[nodiscard]] const ScannerCaps& caps() const { return caps_; }

private:
    enum Index : SANE_Int;
    void build();
    void updateActivity();
    void clampGeometry();
    [[nodiscard]] SANE_Word defaultBottom() const;
    [[nodiscard]] Source source() const;
    [[nodiscard]] Mode mode() const;
    [[nodiscard]] std::uint16_t areaWidth() const;
    [[nodiscard]] std::uint16_t areaLength() const;

    ScannerCaps caps_;
    std::function<bool(unsigned)> readSensor_;
    std::vector<SANE_Option_Descriptor> descriptors_;
    std::vector<SANE_Word> values_;      // numeric values by index (strings are kept apart)
    std::string mode_, source_;
    std::vector<SANE_String_Const> modeList_, sourceList_;
    std::vector<SANE_Word> resolutionList_, depthList_;
    SANE_Range xRange_{}, yRange_{}, brightnessRange_{}, thresholdRange_{};
    std::vector<std::string> buttonNames_, buttonTitles_;
    SANE_Int firstButton_ = 0;
};

} // namespace tovarin::sane

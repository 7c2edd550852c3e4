// Raw-data control and optical unit moves of the calibration services, and the state they keep.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tovarin::services {

inline constexpr std::size_t kRawDataControlLength = 33;

// What the calibration exports keep between calls.
struct CalibrationState {
    // The caller's raw-data control record as SendRawDataControl received it (host byte order).
    std::array<std::uint8_t, kRawDataControlLength> gSetRawDataControl{};
    // The raw data mode the last raw data control sent; the flash reads reshape their data by it.
    std::uint8_t gRawDataMode = 0;
};

extern CalibrationState gCalibration;

// Resolution, carriage position and raw data mode fields of gSetRawDataControl.
std::uint16_t RawControlResolution();
std::uint32_t RawControlCarriageSteps();
std::uint8_t RawControlMode();

// The 16-byte raw data control payload for `value` (ShadingCalibration's argument).
std::array<std::uint8_t, 16> BuildRawControlPayload(int value);
// The 8-byte optical unit payload moving from `from` to `to` carriage steps.
std::array<std::uint8_t, 8> BuildOpticalUnitPayload(std::int64_t from, std::int64_t to);

// Back to the freshly loaded form, for tests.
void resetCalibrationStateForTests();

} // namespace tovarin::services

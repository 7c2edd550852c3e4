// The front sensor's white levels and the per-column response with shading and tone curves.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "behaviour.h"
#include "emulator/virtual_scanner.h"

namespace tovarin::emulator {

// Gain of the sensor element at position x (1/1200 inch) of channel c, in thousandths (860..960).
[[nodiscard]] unsigned gainPermille(unsigned channel, std::uint32_t x);

// Shading target (12 bit) the scanner announces for table column j of a scan with `channels`.
[[nodiscard]] std::uint16_t shadingTarget(const Profile& profile, const Behaviour& behaviour,
                                          unsigned channels, std::uint32_t column);

// White level (12 bit) of a sensor element for target t; a multiple of 16 when the white reference
// travels as bytes, so that the host recovers it exactly.
[[nodiscard]] std::uint16_t whiteLevelFor(const Profile& profile, unsigned channel, std::uint32_t x,
                                          std::uint16_t target);

// The 8-bit value the front sensor reports for document value v at one column: the raw signal
// v * white / 255, multiplied by gain / base, rounded to the sensor's 256 steps against target.
[[nodiscard]] std::uint8_t sensorResponse(unsigned v, unsigned white, unsigned gain, unsigned base,
                                          unsigned target);

// The gain a correctly computed shading table holds for a column (capped at 4095).
[[nodiscard]] unsigned correctGain(unsigned white, unsigned target, unsigned base);

} // namespace tovarin::emulator

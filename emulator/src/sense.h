// Sense data the virtual scanner returns: layout and the conditions it reports.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "emulator/virtual_scanner.h"

namespace tovarin::emulator::sense {

inline constexpr std::size_t kLength = 22;
using Data = std::array<std::uint8_t, kLength>;

// Fixed-format sense: byte 0 0x70 (0xF0 with valid information), byte 2 the key (bit 6 end of
// medium), bytes 3-6 information big-endian, byte 7 additional length 14, bytes 12-13 code/qualifier.
[[nodiscard]] Data make(SenseTriple triple, std::optional<std::uint32_t> information = {},
                        bool endOfMedium = false);

// Conditions, as (key, code, qualifier).
inline constexpr SenseTriple kInvalidOpcode{0x05, 0x20, 0x00};
inline constexpr SenseTriple kInvalidCdbField{0x05, 0x24, 0x00};
inline constexpr SenseTriple kInvalidParameter{0x05, 0x26, 0x02}; // parameter value invalid
inline constexpr SenseTriple kInvalidParameterField{0x05, 0x26, 0x00}; // invalid field in parameter list
inline constexpr SenseTriple kParameterLength{0x05, 0x1A, 0x00};
inline constexpr SenseTriple kSequenceError{0x05, 0x2C, 0x00};
inline constexpr SenseTriple kNoPaper{0x02, 0x3A, 0x00};
inline constexpr SenseTriple kBecomingReady{0x02, 0x04, 0x01};
inline constexpr SenseTriple kLampFailure{0x04, 0x60, 0x00};
// End of the paper while reading image data: no-sense key with the end-of-medium bit; the
// information field holds the valid bytes of the transfer.
inline constexpr SenseTriple kEndOfPaper{0x00, 0x80, 0x04};

} // namespace tovarin::emulator::sense

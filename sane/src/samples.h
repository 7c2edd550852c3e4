// The driver's samples as the frontend receives them.
#pragma once

#include "options.h"

#include <cstddef>
#include <cstdint>

namespace tovarin::sane {

// Converts `size` bytes of driver lines for `frame`: 4-bit grey is widened to 8-bit samples into
// `wide` (which holds 2 x size bytes) and returned; 16-bit samples are turned from big-endian into
// the host's order in place in `data`, which is returned. Returns the bytes to hand out in `out`.
const std::uint8_t* frontendSamples(const Frame& frame, std::uint8_t* data, std::size_t size, std::uint8_t* wide,
                                    std::size_t& out);

} // namespace tovarin::sane

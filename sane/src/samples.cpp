// Sample layout conversion between the driver and the frontend.
#include "samples.h"

#include <bit>
#include <utility>

namespace tovarin::sane {

// Turns driver bytes into frontend samples: 4-bit grey is spread into wide, 16-bit samples are
// swapped in data, and the rest passes unchanged. Callers must therefore use the returned pointer
// and out.
const std::uint8_t* frontendSamples(const Frame& frame, std::uint8_t* data, std::size_t size, std::uint8_t* wide,
                                    std::size_t& out)
{
    if (frame.expandNibbles) {
        // 0..15 onto 0..255 exactly: 15 x 17 = 255.
        for (std::size_t i = 0; i < size; ++i) {
            // The high nibble comes first: 0xA3 gives 170, then 51.
            wide[2 * i] = static_cast<std::uint8_t>((data[i] >> 4) * 17);
            wide[2 * i + 1] = static_cast<std::uint8_t>((data[i] & 15) * 17);
        }
        out = 2 * size;
        return wide;
    }
    if (frame.swap16 && std::endian::native == std::endian::little) {
        for (std::size_t i = 0; i + 1 < size; i += 2)
            std::swap(data[i], data[i + 1]);
    }
    out = size;
    return data;
}

} // namespace tovarin::sane

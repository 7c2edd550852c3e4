// Building fixed-format sense data.
#include "sense.h"

namespace tovarin::emulator::sense {

// The array starts zeroed, so unset fields read as 0. A given information value, even 0, marks the
// field valid: 256 valid bytes give 0xF0 and bytes 3-6 as 00 00 01 00.
Data make(SenseTriple triple, std::optional<std::uint32_t> information, bool endOfMedium) {
    Data d{};
    d[0] = information ? 0xF0 : 0x70;
    d[2] = static_cast<std::uint8_t>((triple.key & 0x0F) | (endOfMedium ? 0x40 : 0));
    if (information) {
        d[3] = static_cast<std::uint8_t>(*information >> 24);
        d[4] = static_cast<std::uint8_t>(*information >> 16);
        d[5] = static_cast<std::uint8_t>(*information >> 8);
        d[6] = static_cast<std::uint8_t>(*information);
    }
    d[7] = kLength - 8;
    d[12] = triple.code;
    d[13] = triple.qualifier;
    return d;
}

} // namespace tovarin::emulator::sense

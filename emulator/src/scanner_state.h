// Helpers shared by the command dispatch and the data type handlers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "sense.h"

namespace tovarin::emulator {

// What the target did with one command.
struct Reply {
    std::uint8_t status = 0; // 0 good, 2 check condition
    std::size_t moved = 0;
    std::optional<sense::Data> sense;

    static Reply good(std::size_t moved = 0) { return Reply{0, moved, std::nullopt}; }
    static Reply check(SenseTriple triple, std::size_t moved = 0) {
        return Reply{2, moved, sense::make(triple)};
    }
};

inline std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t be24(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}
inline void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

// Copies a fixed block into the host's buffer: the host may ask for fewer bytes than the block.
inline Reply sendBlock(std::span<const std::uint8_t> block, std::span<std::uint8_t> out) {
    const std::size_t n = std::min(block.size(), out.size());
    std::copy_n(block.begin(), n, out.begin());
    return Reply::good(n);
}

} // namespace tovarin::emulator

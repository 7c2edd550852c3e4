// The circle of line buffers through which colour planes delivered lines apart are realigned.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tovarin::engine {

class LineRing {
public:
    static constexpr std::uint32_t kMaxSlots = 34;
    static constexpr std::uint32_t kMaxOffset = kMaxSlots - 3; // the colour line offset n

    struct Slot {
        std::array<std::int32_t, 3> planePresent{}; // one mark per colour plane written into the slot
        std::vector<std::uint8_t> line;
        std::uint32_t next = 0;
    };

    // Links n + 3 zero-filled slots of `bytesPerLine` in a circle. False (and an empty ring) when
    // n exceeds kMaxOffset or a buffer cannot be had.
    [[nodiscard]] bool allocate(std::uint32_t offset, std::uint32_t bytesPerLine);
    void release();
    // Plane counters to -1, -(n / 2) - 1 and -n - 1; every cursor to the first slot.
    void reset();

    [[nodiscard]] bool empty() const { return slots_.empty(); }
    [[nodiscard]] std::uint32_t offset() const { return offset_; }
    [[nodiscard]] std::vector<Slot>& slots() { return slots_; }

    std::array<std::int32_t, 3> planeCounter{};
    std::array<std::uint32_t, 3> writeCursor{};
    std::uint32_t outputCursor = 0;
    std::uint32_t planeIndex = 0;

private:
    std::vector<Slot> slots_;
    std::uint32_t offset_ = 0;
};

} // namespace tovarin::engine

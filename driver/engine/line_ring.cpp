// Allocation and reset of the colour realignment ring.
#include "line_ring.h"

#include <new>

namespace tovarin::engine {

bool LineRing::allocate(std::uint32_t offset, std::uint32_t bytesPerLine)
{
    release();
    if (offset > kMaxOffset)
        return false;
    try {
        const std::uint32_t count = offset + 3;
        slots_.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            slots_[i].line.assign(bytesPerLine, 0);
            slots_[i].next = (i + 1) % count;
        }
    } catch (const std::bad_alloc&) {
        release();
        return false;
    }
    offset_ = offset;
    reset();
    return true;
}

void LineRing::release()
{
    std::vector<Slot>().swap(slots_);
    offset_ = 0;
}

void LineRing::reset()
{
    const auto n = static_cast<std::int32_t>(offset_);
    planeCounter = {-1, -(n / 2) - 1, -n - 1};
    writeCursor = {0, 0, 0};
    outputCursor = 0;
    planeIndex = 0;
    for (Slot& s : slots_)
        s.planePresent = {0, 0, 0};
}

} // namespace tovarin::engine

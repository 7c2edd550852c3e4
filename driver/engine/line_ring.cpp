// Allocation and reset of the colour realignment store.
#include "line_ring.h"

#include <algorithm>
#include <new>

namespace tovarin::engine {

bool LineRing::allocate(std::uint32_t offset, std::uint32_t bytesPerLine, std::uint32_t blockLines)
{
    release();
    if (offset > kMaxOffset || bytesPerLine == 0)
        return false;
    blockLines = std::max<std::uint32_t>(blockLines, 1);
    // A block is read while the n lines before it are still wanted: n + blockLines slots at least,
    // rounded up to whole blocks.
    const std::uint32_t slots = (offset + blockLines + blockLines - 1) / blockLines * blockLines;
    try {
        store_.assign(std::size_t{slots} * bytesPerLine, 0);
        output_.assign(bytesPerLine, 0);
    } catch (const std::bad_alloc&) {
        release();
        return false;
    }
    slots_ = slots;
    bytesPerLine_ = bytesPerLine;
    offset_ = offset;
    reset();
    return true;
}

void LineRing::release()
{
    std::vector<std::uint8_t>().swap(store_);
    std::vector<std::uint8_t>().swap(output_);
    slots_ = 0;
    bytesPerLine_ = 0;
    offset_ = 0;
    reset();
}

void LineRing::reset()
{
    linesIn = 0;
    nextOutput = 0;
    blockBytes = 0;
}

} // namespace tovarin::engine

// The store of scanner lines through which colour planes delivered lines apart are realigned.
#pragma once

#include <cstdint>
#include <vector>

namespace tovarin::engine {

// Scanner lines are read straight into a circle of line slots; an output line then takes red,
// green and blue from three of them in one pass. The circle holds a whole number of READ blocks,
// so a block always lands in consecutive slots, and enough of them that a new block never
// overwrites a line an output line still needs.
class LineRing {
public:
    static constexpr std::uint32_t kMaxOffset = 31; // the colour line offset n

    // Room for the offset's lines and `blockLines` lines per READ, of `bytesPerLine` each, and one
    // output line. False (and an empty ring) when n exceeds kMaxOffset or memory cannot be had.
    [[nodiscard]] bool allocate(std::uint32_t offset, std::uint32_t bytesPerLine, std::uint32_t blockLines);
    void release();
    // Back to the first scanner line and the first output line.
    void reset();

    [[nodiscard]] bool empty() const { return store_.empty(); }
    [[nodiscard]] std::uint32_t offset() const { return offset_; }
    [[nodiscard]] std::uint32_t slotCount() const { return slots_; }
    // The slot of scanner line `line` (counted from 0); valid until the ring is allocated again.
    [[nodiscard]] std::uint8_t* slot(std::uint32_t line)
    {
        return store_.data() + std::size_t{line % slots_} * bytesPerLine_;
    }
    // Where the output line is built.
    [[nodiscard]] std::uint8_t* outputLine() { return output_.data(); }

    std::uint32_t linesIn = 0;     // scanner lines in the store so far; the next one goes to slot(linesIn)
    std::uint32_t nextOutput = 0;  // the output line the next call builds
    std::uint32_t blockBytes = 0;  // bytes of the last READ block not yet taken as lines

private:
    std::vector<std::uint8_t> store_;
    std::vector<std::uint8_t> output_;
    std::uint32_t slots_ = 0;
    std::uint32_t bytesPerLine_ = 0;
    std::uint32_t offset_ = 0;
};

} // namespace tovarin::engine

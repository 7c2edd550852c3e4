// One running scan: the line streams of the sides, shaped the way the host expects to undo them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "behaviour.h"
#include "emulator/virtual_scanner.h"

namespace tovarin::emulator {

// Everything one side needs to produce its lines; built when the scan starts.
struct SidePlan {
    Side side = Side::Front;
    PageGeometry geometry;   // the page as the host delivers it (window lines per side)
    DocumentPtr doc;         // null: nothing on the glass
    Rgb surround;            // lid or backing
    bool endOfPaper = false; // the stream stops where the paper ends and says so
    bool mirror = false;
    bool planar = false;
    bool bottomUp = false;
    bool leadingLine = false; // an extra first line; planes delayed by 0, delay/2, delay lines
    unsigned delay = 0;
    std::uint32_t extraLines = 0; // lines sent after the page when leadingLine is set
    // Per channel: pixels x 256 values fed to the packer (sensor, shading and tone curve applied).
    std::vector<std::vector<std::uint8_t>> response;
};

class ScanJob {
  public:
    ScanJob(std::vector<SidePlan> sides, bool alternate);

    struct Transfer {
        std::size_t moved = 0;
        std::optional<std::uint32_t> endOfPaper; // valid bytes of this transfer when the paper ended
        bool nothingLeft = false;                // the scan has no more data
    };
    // Moves the next bytes of the scan into `out` (data type 0).
    Transfer read(std::span<std::uint8_t> out);

    [[nodiscard]] bool finished() const;
    [[nodiscard]] bool paperEnded() const { return paperEnded_; }

    // Lines with paper of a side whose stream reports the end of the paper; pageLines otherwise.
    static std::uint32_t paperLines(const SidePlan& plan);

  private:
    struct Stream {
        SidePlan plan;
        std::size_t bytesPerLine = 0;
        std::uint32_t lines = 0; // scanner lines in the stream
        bool reportsEnd = false;
        std::uint64_t cursor = 0;
        bool ended = false;
        std::map<std::int64_t, std::vector<std::uint8_t>> cache; // host-order lines for the delay
        std::vector<std::uint8_t> current;
        std::int64_t currentIndex = -1;
    };

    Transfer readStream(Stream& s, std::span<std::uint8_t> out);
    const std::vector<std::uint8_t>& hostLine(Stream& s, std::int64_t k);
    void scannerLine(Stream& s, std::uint32_t index, std::uint8_t* out);

    std::vector<Stream> streams_;
    bool alternate_ = false;
    std::size_t next_ = 0;
    bool paperEnded_ = false;
};

} // namespace tovarin::emulator

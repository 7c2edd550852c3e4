// Documents the virtual scanner can scan (test page, calibration chart, image file) and the page renderer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "emulator/window.h"

namespace tovarin::emulator {

struct Rgb {
    std::uint8_t r = 255;
    std::uint8_t g = 255;
    std::uint8_t b = 255;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A sheet side as a function of position. Coordinates in 1/1200 inch from the top-left corner of
// the side as a reader looks at it; sample() is only asked inside width() x length().
class Document {
  public:
    virtual ~Document() = default;
    [[nodiscard]] virtual std::uint32_t width() const = 0;
    [[nodiscard]] virtual std::uint32_t length() const = 0;
    [[nodiscard]] virtual Rgb sample(std::uint32_t x, std::uint32_t y) const = 0;
};

using DocumentPtr = std::shared_ptr<const Document>;

// The built-in test page: white paper with registration marks in the four corners, a grey ramp, a
// colour field, primaries and a page-number mark; front and rear sides differ. Every pixel is a
// fixed function of its position, `pageNumber` and `side`. Default size: 8.5 x 11 inches.
[[nodiscard]] DocumentPtr makeTestPage(unsigned pageNumber, Side side, std::uint32_t width = 10200,
                                       std::uint32_t length = 13200);

// White chart, dark (value 20) left of `leftEdge` and from `rightEdge` on (1/1200 inch).
[[nodiscard]] DocumentPtr makeCalibrationChart(std::uint32_t width, std::uint32_t length,
                                               std::uint32_t leftEdge, std::uint32_t rightEdge);

// The calibration chart of a paper path as the chart edge search measures it, across at 300 dpi
// (the search always scans at 300 dpi across; down, the chart is the same at every line): white
// paper framed by two dark lines 150 pixels wide. Flatbed: the left line starts at pixel 150, the
// right line ends at pixel 2476 (2326 pixels apart). Feeder: 260 and 2504 (2244 apart). Broken:
// dark up to pixel 149 and from 150 pixels before the right edge, which the search cannot take
// as a left edge (for its failure path).
enum class ChartKind : std::uint8_t { Flatbed, Feeder, Broken };
[[nodiscard]] DocumentPtr makeEdgeChart(ChartKind kind, std::uint32_t width = 10200, std::uint32_t length = 13200);

// A single-colour side (blank paper is Rgb{}).
[[nodiscard]] DocumentPtr makePlainPage(Rgb colour, std::uint32_t width = 10200,
                                        std::uint32_t length = 13200);

// A PNG (through libpng) or binary PNM (P5, P6) file as a side, printed at `dpi`. Returns null and
// sets `error` on a file it cannot read; the file is read once, here.
[[nodiscard]] DocumentPtr loadImageDocument(const std::filesystem::path& path, unsigned dpi,
                                            std::string& error);

// One sheet of a feeder stack; a null rear side is blank paper of the front's size.
struct Sheet {
    DocumentPtr front;
    DocumentPtr rear;
};

// Image files as a feeder stack, one side each (see loadImageDocument): front, rear, front, ...
// when `twoSided` (a last front without its rear gets blank paper), else one front a sheet.
// `paths` lists the files, or is a single folder whose PNG and PNM files are taken in name order.
// Empty with `error` set when a file cannot be read or the folder holds none.
[[nodiscard]] std::vector<Sheet> loadImageBatch(const std::vector<std::filesystem::path>& paths, unsigned dpi,
                                                bool twoSided, std::string& error);

// An image in the host's delivered layout: `lines` rows of `bytesPerLine` bytes.
struct Image {
    std::uint32_t pixels = 0;
    std::uint32_t lines = 0;
    std::size_t bytesPerLine = 0;
    std::vector<std::uint8_t> data;
    [[nodiscard]] const std::uint8_t* row(std::uint32_t y) const { return data.data() + y * bytesPerLine; }
};

// Grey value of a colour for a grey channel selection (0 red, 1 green, 2 blue, 3 luminance).
[[nodiscard]] std::uint8_t greyOf(Rgb colour, unsigned greyChannel);

// Packs 8-bit channel values of one line into the sample format of `geometry` (line art and
// halftone: 1 = dark, threshold or dither by pixel position; 4 bit: high nibble first; 16 bit:
// big-endian value x 257). `values` holds channels() bytes per pixel. `line` is the line index in
// the page (the dither pattern depends on it).
void packLine(const PageGeometry& geometry, std::uint32_t line, const std::uint8_t* values,
              std::uint8_t* out);

// Renders what the window sees of `doc`: inside the document its samples, elsewhere `surround`
// (the lid or the feeder's backing). Pixel i of line j samples position
// (xStart + i*1200/xRes, yStart + j*1200/yRes), rounded down. A feeder `paperLength` limits the paper.
[[nodiscard]] Image renderPage(const Document* doc, const PageGeometry& geometry, Rgb surround);

} // namespace tovarin::emulator

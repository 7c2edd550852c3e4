// Reading a page of any depth as 8-bit luminance, and telling ink from paper, for the page analyses.
#pragma once

#include "imaging/imaging.h"

#include <array>
#include <cstdint>

namespace tovarin::imaging::detail {

// Row reader that turns 1-bit, 8-bit (palette or grey) and 24-bit rows into luminance, 0 black.
class LumaRows {
  public:
    explicit LumaRows(const PageBitmap& page);
    // Fills `out` (Width() bytes) with row `y`.
    void Read(int y, std::uint8_t* out) const;

  private:
    const PageBitmap& page_;
    std::array<std::uint8_t, 256> palette_{}; // luminance of each palette index
};

// The paper's luminance: the median of a sample of the page (most of any page is paper).
[[nodiscard]] std::uint8_t PaperLuma(const PageBitmap& page);

// Pixels darker than this are ink: well below the paper, so that scanner noise and text showing
// through from the other side stay paper.
[[nodiscard]] inline int InkBelow(std::uint8_t paper) { return paper * 6 / 10; }

// The page's resolution, 300 when the page does not say.
[[nodiscard]] inline int Dpi(const PageBitmap& page) {
    return page.XResolution() > 0 ? page.XResolution() : 300;
}

} // namespace tovarin::imaging::detail

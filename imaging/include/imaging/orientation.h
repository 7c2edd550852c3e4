// Turning pages upright: which quarter turn a page needs, and the lossless quarter turn itself.
#pragma once

#include "imaging/imaging.h"

#include <memory>
#include <string>

namespace tovarin::imaging {

struct OrientationEstimate {
    bool found = false;     // false when the page has too little text to tell
    int turn = 0;           // degrees clockwise (0, 90, 180 or 270) that make the page upright
    double confidence = 0;  // the detector's confidence in `turn`
};

// The confidence above which a detected turn is applied: below it, pages with little text
// (a single line, a number) and pictures give turns no better than a guess.
constexpr double kOrientationConfidence = 2.0;

// Orientation detection from the shapes of the page's characters (the system's orientation and
// script data). One detector serves one thread at a time.
class OrientationDetector {
  public:
    // Null with a reason when the orientation data is not installed.
    static std::unique_ptr<OrientationDetector> Create(std::string& error);
    ~OrientationDetector();
    OrientationDetector(const OrientationDetector&) = delete;
    OrientationDetector& operator=(const OrientationDetector&) = delete;

    // Looks at a 1-, 8- or 24-bit page (1-bit and palette pages through a grey copy).
    [[nodiscard]] OrientationEstimate Detect(const PageBitmap& page);

  private:
    struct Impl;
    explicit OrientationDetector(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Turns the page by `degrees` clockwise (a multiple of 90), exactly; a quarter turn swaps width,
// height and the resolutions. kSuccess, kInvalidBitmap, kInvalidParameter or kNoMemoryForImage.
[[nodiscard]] int TurnPage(PageBitmap& page, int degrees);

// Detects the turn and applies it when its confidence is above `minConfidence`. The turn applied
// goes to `applied` (0 when none). kSuccess or a TurnPage code.
[[nodiscard]] int TurnUpright(OrientationDetector& detector, PageBitmap& page, int* applied = nullptr,
                              double minConfidence = kOrientationConfidence);

} // namespace tovarin::imaging

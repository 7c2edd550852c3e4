// Page acquisition: one page from the scanner into a page bitmap, through the bound driver calls,
// with the fixed paper sizes centred on the feeder or an automatic crop found by a prescan.
#pragma once

#include "app/action.h"

#include "imaging/imaging.h"

#include "abilities/scanner_abilities.h"
#include "scanlink32.h"

#include <array>
#include <cstdint>
#include <string>

namespace tovarin::buttons {

// The settings the calling action puts in place before each page.
struct AcquireSettings {
    std::uint32_t sizeIndex = 0;  // 0..10 fixed sizes, 11 automatic crop
    std::uint32_t imageType = 0;  // 0 line art, 1 halftone, 2 mixed, 3 grey, 4 colour
    std::uint32_t resolution = 0; // dpi
};

// The per-page request; the area is in 1/100 inch until the page is started.
struct ScanRequest {
    std::uint16_t left = 0;
    std::uint16_t top = 0;
    std::uint16_t width = 0;
    std::uint16_t length = 0;
    std::uint16_t gamma = 0; // x 100; 0 counts as 100
    std::uint16_t resolution = 0;
    std::uint8_t mode = 0; // 0 line art, 1 halftone, 2 grey, 3 colour
    std::int8_t contrast = 0;
    std::int8_t brightness = 0;
    std::uint8_t mixed = 0;
    std::uint8_t highlight = 255;
    std::uint8_t shadow = 0;
    std::uint8_t invert = 0;
    std::uint32_t unit = 0; // 0 1/100 inch, 2 millimetres, other 1/300 inch
};

using ToneTable = std::array<std::uint8_t, 256>;

// Tone curve of `request`: the window from shadow to highlight narrowed or compressed by the
// contrast, the brightness added, then the gamma curve.
[[nodiscard]] ToneTable BuildToneTable(const ScanRequest& request);

using abilities::PixelGranularity;

// Lines per read block: at least 2, else as many as fit 1 MiB (NT family) or 64 KiB (9x family).
[[nodiscard]] std::uint32_t LinesPerBlock(bool ntFamily, std::uint32_t bytesPerLine);

// Paper width and length of size index 0..10, in 1/100 inch.
struct PaperSize {
    std::uint16_t width;
    std::uint16_t length;
};
[[nodiscard]] PaperSize PaperSizeOf(std::uint32_t sizeIndex);
inline constexpr std::uint32_t kAutoCropSize = 11;

// One action's page acquisition: the request, the area limits, the prescan record and the
// detected rectangle live as long as the action. The context must outlive it.
class PageAcquisition {
  public:
    explicit PageAcquisition(ActionContext& context);

    AcquireSettings settings;
    // Starts at 1 for each action; the action counts its pages.
    std::uint32_t PageCounter = 1;
    // Set when the progress dialog's Cancel was pressed during a page; the action clears it.
    bool CancelRequested = false;

    // The progress dialog of the calling action, open while pages are acquired (may be null).
    void setProgress(ProgressView* progress) { progress_ = progress; }

    // Scans one page into `page`. 1 with the bitmap allocated and filled (resolution set), else
    // 0 with its image freed; the user has then seen why (except after Cancel).
    [[nodiscard]] int AcquirePage(imaging::PageBitmap& page);

    // The steps of AcquirePage, for the actions and tests.
    // Fills the request's area; false when the feeder is empty (message shown).
    [[nodiscard]] bool ScanArea();
    // The page comes from the feeder (where the automatic crop cuts the page after reading it).
    [[nodiscard]] bool FeederPath();
    // Non-zero when the prescan read to the end without Escape; leaves the document's rectangle
    // (pixels of the half-size prescan image) in detected().
    [[nodiscard]] int AutoCropPrescan();

    [[nodiscard]] const ScanRequest& request() const { return request_; }
    [[nodiscard]] const imaging::Rect& detected() const { return detected_; }
    [[nodiscard]] std::uint16_t maxWidth() const { return maxWidth_; }
    [[nodiscard]] std::uint16_t maxLength() const { return maxLength_; }
    // Driver calls of the last page: AP sent and lines per read block (for tests and the benchmark).
    [[nodiscard]] const AP& lastParameters() const { return ap_; }
    [[nodiscard]] std::uint32_t lastLinesPerBlock() const { return linesPerBlock_; }

  private:
    [[nodiscard]] abilities::FeederKind feederKind() const;
    [[nodiscard]] std::uint8_t adfStatus();
    [[nodiscard]] std::uint8_t colorFilter();
    void showStatus(int code);
    void setText(int id);
    [[nodiscard]] int scanPage(imaging::PageBitmap& page);
    [[nodiscard]] int start(int& failedStatus);

    ActionContext& ctx_;
    ProgressView* progress_ = nullptr;
    ScanRequest request_;
    ScanRequest autoArea_; // the automatic crop's area of the first page, 1/100 inch
    AP prescan_{};
    AP ap_{};
    imaging::Rect detected_;
    std::uint16_t maxWidth_ = 0;
    std::uint16_t maxLength_ = 0;
    std::uint32_t linesPerBlock_ = 0;
    // Lines of the last page that came from the paper (the driver pads after a short sheet).
    std::uint32_t paperLines_ = 0;
};

} // namespace tovarin::buttons

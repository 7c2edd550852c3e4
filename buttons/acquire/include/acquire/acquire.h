// Page acquisition: one page from the scanner into a page bitmap, through the bound driver calls,
// with the fixed paper sizes centred on the feeder or an automatic crop found by a prescan.
#pragma once

#include "imaging/imaging.h"

#include "scanlink32.h"

#include <array>
#include <cstdint>
#include <string>

namespace tovarin::btnmon {

struct DriverEntries;

// What a page scan needs from the program around it: the progress dialog, the one message box,
// the string table and the message loop. The action implements it over its window (or a test
// records it).
class AcquireHost {
public:
    enum class Icon { Warning, Ok };
    virtual ~AcquireHost() = default;
    // The one message box of the program. `text` is already translated.
    virtual void ShowMessage(const std::string& text, Icon icon) = 0;
    // Text of string `id` from the program's string table.
    [[nodiscard]] virtual std::string String(int id) const = 0;
    // The scanning progress dialog: item 1002 (text), item 1000 (bar 0..100), items 1000 and 1004
    // shown or hidden.
    virtual void SetProgressText(const std::string& text) = 0;
    [[nodiscard]] virtual std::string ProgressText() const = 0;
    virtual void SetProgress(int percent) = 0;
    virtual void ShowProgressControls(bool shown) = 0;
    // Serves waiting window messages (Cancel in the dialog sets CancelRequested through
    // RequestCancel of the acquisition).
    virtual void DispatchMessages() = 0;
    // True when an Escape key-down of the main window was waiting (consumed).
    [[nodiscard]] virtual bool TakeEscape() = 0;
    // The timed wait of the driver binding that keeps windows alive.
    virtual void Wait(int milliseconds) = 0;
};

// The platform profile that picks the read block: 1 MiB on the NT family, 64 KiB before.
enum class PlatformProfile { NT, Legacy };

// The settings the calling action puts in place before each page.
struct AcquireSettings {
    std::uint32_t sizeIndex = 0;  // 0..10 fixed sizes, 11 automatic crop
    std::uint32_t imageType = 0;  // 0 line art, 1 halftone, 2 mixed, 3 grey, 4 colour
    std::uint32_t resolution = 0; // dpi
};

// The per-page request, areas in 1/100 inch until the page is started.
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

// Tone curve of `request`: window from shadow to highlight narrowed or compressed by contrast,
// brightness added, then the gamma curve.
[[nodiscard]] ToneTable BuildToneTable(const ScanRequest& request);

// One action's page acquisition. Holds the state that lives for the process: the request, the
// area limits, the prescan record and the detected rectangle. Borrowed references must outlive it.
class PageAcquisition {
public:
    PageAcquisition(const DriverEntries& driver, const AbilityRecordEx* abilities, AcquireHost& host);

    AcquireSettings settings;
    std::uint32_t PageCounter = 1;
    PlatformProfile platform = PlatformProfile::NT;
    // Text of the "Color filter" key the prescan and the page scan send (from the interface INI).
    std::uint8_t colorFilter = 0;

    // Scans one page into `page` (an empty bitmap). 1 with the bitmap allocated and filled, else 0
    // with its image freed. Messages for the user go through the host.
    [[nodiscard]] int AcquirePage(imaging::PageBitmap& page);

    // Set by the progress dialog's Cancel; cleared by AcquirePage at its start and by the action.
    void RequestCancel() { CancelRequested = true; }
    bool CancelRequested = false;

    // Steps of AcquirePage, reachable for the actions and tests.
    // False when the feeder is empty (message shown).
    [[nodiscard]] bool ScanArea();
    // Non-zero when the prescan read to the end without Escape; leaves the rectangle in detected().
    [[nodiscard]] int AutoCropPrescan();

    [[nodiscard]] const ScanRequest& request() const { return request_; }
    [[nodiscard]] const imaging::Rect& detected() const { return detected_; }
    [[nodiscard]] std::uint16_t maxWidth() const { return maxWidth_; }
    [[nodiscard]] std::uint16_t maxLength() const { return maxLength_; }

private:
    const DriverEntries& driver_;
    const AbilityRecordEx* abilities_;
    AcquireHost& host_;
    ScanRequest request_;
    AP prescan_{};
    imaging::Rect detected_;
    std::uint16_t maxWidth_ = 0;
    std::uint16_t maxLength_ = 0;
};

} // namespace tovarin::btnmon

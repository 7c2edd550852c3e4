// AcquirePage: the scan area, the prescan for the automatic crop, and the block-wise page scan.
#include "acquire/acquire.h"

#include "acquire/crop_after_reading.h"

#include "platform/ini_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace tovarin::buttons {
namespace {

using abilities::FeederKind;

// Scans one page into the caller's bitmap according to the settings. AcquirePage has ScanArea fill
// request_ in 1/100 inch, adds mode and tone values, and scanPage turns the area into 1/300 inch
// and pixels, starts the driver through start and copies blocks of lines into the page. An
// automatic crop runs a prescan on page 1 and keeps its area in autoArea_ for later pages, except
// on the feeder, where the finished page is cut instead. ScanArea must come before scanPage, which
// works from request_.
constexpr int kPrescanResolution = 75;
// An even count keeps both lines of a 2 x 2 average in the same block, so only the last block can
// end on a line without a partner.
constexpr std::uint32_t kPrescanBlockLines = 12;

// Width and length in 1/100 inch, indexed by settings.sizeIndex, so the order of the entries must
// not change.
constexpr PaperSize kPaperSizes[] = {
    {827, 1169}, // A4
    {850, 1100}, // Letter
    {359, 217},  // business card
    {600, 400},  // 6"x4"
    {400, 600},  // 4"x6"
    {500, 350},  // 5"x3.5"
    {350, 500},  // 3.5"x5"
    {582, 826},  // A5
    {716, 1011}, // B5
    {150, 200},  // 1.5"x2"
    {1169, 1653} // A3
};

// The request and page values each image type gives.
struct ImageType {
    std::uint8_t mode;
    std::uint8_t mixed;
    std::uint16_t gamma;
    std::uint8_t scanMode;
    std::uint8_t bitsPerPixel;
};
// Index 0 and any unknown index fall to the default, a 1-bit page. Only colour has gamma 100,
// which leaves its samples as they are; the other types get the 2.2 curve.
ImageType ImageTypeOf(std::uint32_t index) {
    switch (index) {
    case 1:
        return {1, 0, 220, 1, 1};
    case 2:
        return {1, 1, 220, 1, 1};
    case 3:
        return {2, 0, 220, 2, 8};
    case 4:
        return {3, 0, 100, 4, 24};
    default:
        return {0, 0, 220, 0, 1};
    }
}

// Values outside 16 bits stop at 0 or 65535 instead of wrapping in the cast.
std::uint16_t Trunc16(double v) {
    return static_cast<std::uint16_t>(std::clamp(std::trunc(v), 0.0, 65535.0));
}

} // namespace

// An index past the table gives 0 x 0, which AcquirePage later refuses as too small an area.
PaperSize PaperSizeOf(std::uint32_t sizeIndex) {
    return sizeIndex < std::size(kPaperSizes) ? kPaperSizes[sizeIndex] : PaperSize{0, 0};
}

// Fits as many whole lines as possible into the block limit: 1000 bytes a line give 1048 lines on
// NT and 65 elsewhere. The minimum of 2 wins over the limit, so 40000 bytes a line still give 2
// lines, and the block buffer must be sized from this result.
std::uint32_t LinesPerBlock(bool ntFamily, std::uint32_t bytesPerLine) {
    const std::uint32_t limit = ntFamily ? 1048576 : 65535;
    if (bytesPerLine == 0) return 2;
    return std::max<std::uint32_t>(2, limit / bytesPerLine);
}

PageAcquisition::PageAcquisition(ActionContext& context) : ctx_(context) {}

abilities::FeederKind PageAcquisition::feederKind() const {
    return abilities::KindOf(abilities::DecodePaperPaths(ctx_.driver.abilities().record));
}

// With both paper paths the driver is asked on each call, so the answer can change as paper is
// loaded or used up. A feeder-only scanner gives true even when it is empty.
bool PageAcquisition::FeederPath() {
    const FeederKind kind = feederKind();
    return kind == FeederKind::FeederOnly || (kind == FeederKind::FlatbedAndFeeder && adfStatus() == 1);
}

// Without the driver entry the status stays 0, which ScanArea takes as no paper on a feeder-only
// scanner and as the flatbed on a combined one.
std::uint8_t PageAcquisition::adfStatus() {
    std::uint8_t status = 0;
    if (ctx_.driver.entries().GetADFStatus != nullptr) ctx_.driver.entries().GetADFStatus(&status);
    return status;
}

// The TWAIN value holds the path of an ini file. No path, or no such key in the file, gives filter
// 0.
std::uint8_t PageAcquisition::colorFilter() {
    std::string file;
    ctx_.twain.GetTwainValue("GUISETTING", file, 144);
    if (file.empty()) return 0;
    return static_cast<std::uint8_t>(platform::iniReadInt(file, "1", "Color filter", 0));
}

void PageAcquisition::showStatus(int code) {
    ctx_.host.message(StatusMessage(ctx_.strings, code), kMbOk | kMbIconWarning);
}

void PageAcquisition::setText(int id) {
    if (progress_ != nullptr) progress_->setText(std::string(ctx_.strings.text(id)) + "...");
}

// Fills the area in request_ in three steps: the wanted size, the limits of the paper path in use
// with centring on a feeder, and the cut to those limits. False means that the user has already
// been told why.
bool PageAcquisition::ScanArea() {
    const AbilityRecordEx& a = ctx_.driver.abilities().record;
    request_.left = 0;
    request_.top = 0;
    const bool autoCrop = settings.sizeIndex == kAutoCropSize;
    // An index above kAutoCropSize matches none of the three branches and keeps the width and
    // length already in request_.
    if (settings.sizeIndex < kAutoCropSize) {
        const PaperSize size = PaperSizeOf(settings.sizeIndex);
        request_.width = size.width;
        request_.length = size.length;
    } else if (autoCrop && FeederPath()) {
        // On the feeder a prescan would feed a sheet of its own: the page is read whole and cut
        // to the document afterwards.
        request_.width = static_cast<std::uint16_t>(a.FeederWidth / 3);
        // The ability record is in 1/300 inch and the request in 1/100, hence the division by 3:
        // 2550 becomes 850.
        request_.length = static_cast<std::uint16_t>(a.FeederLength / 3);
    } else if (autoCrop) {
        if (PageCounter == 1) {
            // The result is dropped because detected_ tells enough: after an escape it still holds
            // a rectangle, and after a failed start it is empty, giving a zero area that
            // AcquirePage refuses.
            static_cast<void>(AutoCropPrescan());
            ctx_.host.wait(std::chrono::milliseconds(1000), {});
            // Rectangle of the half-size 75-dpi prescan to 1/100 inch.
            const imaging::Rect& r = detected_;
            // One pixel of the half-size image is 200/75 hundredths of an inch. The factors 195
            // and 203 widen the area slightly at the sides: columns 75 to 225 give left 195 and
            // width 406, so 195 to 601 around the exact 200 to 600.
            const auto left = std::min<int>(maxWidth_, (r.left * 195) / 75);
            const auto width = std::min<int>(maxWidth_ - left, ((r.right - r.left) * 203) / 75);
            const auto top = std::min<int>(maxLength_, (r.top * 203) / 75);
            const auto length = std::min<int>(maxLength_ - top, ((r.bottom - r.top) * 200) / 75);
            autoArea_ = ScanRequest{};
            autoArea_.left = static_cast<std::uint16_t>(std::max(0, left));
            autoArea_.top = static_cast<std::uint16_t>(std::max(0, top));
            autoArea_.width = static_cast<std::uint16_t>(std::max(0, width));
            autoArea_.length = static_cast<std::uint16_t>(std::max(0, length));
        }
        // Later pages of the batch take the first page's area, its edges included.
        request_.left = autoArea_.left;
        request_.top = autoArea_.top;
        request_.width = autoArea_.width;
        request_.length = autoArea_.length;
    }

    // Moves the area to the middle of the feeder. An automatic crop is left alone, since its area
    // is either the whole feeder or a detected position.
    auto centre = [&] {
        if (autoCrop) return;
        const int left =
            static_cast<int>(static_cast<float>(maxWidth_) * (1.0f / 300.0f) * 50.0f) - request_.width / 2;
        // The first term is half the feeder's width in 1/100 inch. For A3 on a feeder of 2550 it
        // is 425 - 584 = -159, so the area falls back to the full width of 850.
        if (left < 0) {
            // Wider than the feeder: the feeder's whole width.
            request_.left = 0;
            request_.width = static_cast<std::uint16_t>(maxWidth_ / 3);
        } else {
            request_.left = static_cast<std::uint16_t>(left);
        }
    };
    switch (feederKind()) {
    case FeederKind::FeederOnly:
        if (adfStatus() == 0) {
            ctx_.host.message(ctx_.strings.text(ids::kNoPaperInFeeder), kMbIconWarning | kMbNoOwner);
            return false;
        }
        // The limits must be set before centre() runs, because it reads maxWidth_.
        maxWidth_ = a.FeederWidth;
        maxLength_ = a.FeederLength;
        centre();
        break;
    case FeederKind::FlatbedAndFeeder:
        if (adfStatus() == 1) {
            maxWidth_ = a.FeederWidth;
            maxLength_ = a.FeederLength;
            centre();
        } else {
            // The flatbed is not centred: a fixed size starts at the corner and a detected area
            // keeps its place.
            maxWidth_ = a.FlatbedWidth;
            maxLength_ = a.FlatbedLength;
        }
        break;
    case FeederKind::FlatbedOnly:
        maxWidth_ = a.FlatbedWidth;
        maxLength_ = a.FlatbedLength;
        break;
    case FeederKind::None:
        break;
    }

    // Compares 1/100 inch with a limit in 1/300 inch. With start 100, extent 800 and maximum 2550,
    // the end at 900 passes 850 and the extent becomes 750. A start beyond the limit leaves an
    // extent of 0.
    auto clamp = [](std::uint16_t start, std::uint16_t& extent, std::uint16_t maximum) {
        if (static_cast<float>(start + extent) > static_cast<float>(maximum) * (1.0f / 3.0f)) {
            const int room = maximum / 3 - start;
            extent = static_cast<std::uint16_t>(std::max(0, room));
        }
    };
    clamp(request_.left, request_.width, maxWidth_);
    clamp(request_.top, request_.length, maxLength_);
    return true;
}

// Scans the whole area at 75 dpi in colour and leaves the document's rectangle in detected_, in
// pixels of the half-size image. Returns 1 for a full prescan and 0 after a failure or an escape.
int PageAcquisition::AutoCropPrescan() {
    ctx_.host.setBusy(true);
    // Cleared first so that an early return cannot leave the rectangle of an earlier prescan.
    detected_ = {};
    const AbilityRecordEx& a = ctx_.driver.abilities().record;
    DriverEntries& d = ctx_.driver.entries();
    AP& p = prescan_;
    p.Left = 0;
    p.Top = 0;
    if (ctx_.driver.abilities().extendedObtained()) {
        p.ExtScanParam = 0xD800;
        p.RExposure = p.GExposure = p.BExposure = 100;
    }
    // The page scan that follows uses the same source, so its limits are those of the prescan.
    switch (feederKind()) {
    case FeederKind::FeederOnly:
        p.Width = a.FeederWidth;
        p.Length = a.FeederLength;
        request_.left = 0;
        break;
    case FeederKind::FlatbedAndFeeder:
        if (adfStatus() == 1) {
            p.Width = a.FeederWidth;
            p.Length = a.FeederLength;
            // 1 selects the feeder and 0 the flatbed, the same values start() uses for the page
            // scan.
            p.ScanMethod = 1;
            request_.left = 0;
        } else {
            p.Width = a.FlatbedWidth;
            p.Length = a.FlatbedLength;
            p.ScanMethod = 0;
        }
        break;
    case FeederKind::FlatbedOnly:
        p.Width = a.FlatbedWidth;
        p.Length = a.FlatbedLength;
        break;
    case FeederKind::None:
        break;
    }
    // ScanArea converts the rectangle with these limits right after the prescan, before its own
    // switch sets them again.
    maxWidth_ = p.Width;
    maxLength_ = p.Length;
    p.HTPatternNo = 1;
    p.ColorFilter = colorFilter();
    p.Contrast = 0;
    p.Brightness = 0;
    p.Highlight = 255;
    p.Shadow = 0;
    p.ScanMode = 4;
    p.ScanSpeed = 1;
    setText(ids::kPrescanning);
    if (progress_ != nullptr) progress_->setBarVisible(false);
    // The destructor brings back the scanning text and the bar on every return below, early ones
    // included.
    struct RestoreDialog {
        PageAcquisition& self;
        ~RestoreDialog() {
            self.setText(ids::kScanning);
            if (self.progress_ != nullptr) self.progress_->setBarVisible(true);
        }
    } restore{*this};

    p.XResolution = p.YResolution = kPrescanResolution;
    p.LineNum = static_cast<std::uint16_t>(p.Length * kPrescanResolution / 300);
    std::uint32_t pixels = p.Width * kPrescanResolution / 300u;
    // Rounded down to a multiple of 4, then to the driver's granularity: a bed of 3510 gives 877,
    // then 876, and 872 with a granularity of 8.
    pixels = pixels / 4 * 4;
    const unsigned g = PixelGranularity(a, 3, false);
    pixels = pixels / g * g;
    p.PixelNum = static_cast<std::uint16_t>(pixels);
    p.BitsPerPixel = 24;
    const std::uint32_t bpl = pixels * 3;
    const std::uint32_t lines = p.LineNum;
    if (pixels < 2 || lines < 2) return 0; // nothing to scan: the area check reports it

    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> image; // the half-size detection image, top-down, blue-green-red
    const std::uint32_t halfWidth = pixels / 2;
    const std::uint32_t halfHeight = lines / 2;
    try {
        // Both buffers are allocated before the driver is started, so running out of memory leaves
        // no scan open.
        buffer.assign(static_cast<std::size_t>(kPrescanBlockLines) * bpl, 0);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    try {
        image.assign(static_cast<std::size_t>(halfWidth) * 3 * halfHeight, 0);
    } catch (const std::bad_alloc&) {
        ctx_.host.message(ctx_.strings.text(ids::kOutOfMemory), kMbOk);
        return 0;
    }

    if (d.SetScanParameter(&p) == 0) {
        const int status = d.status();
        // A warming lamp is not an error yet: WaitForLamp gets the same call to try again. If the
        // wait fails, a message appears only when it left a nonzero code.
        if (status == status::kLampWarming) {
            int failed = 0;
            if (!ctx_.driver.WaitForLamp([&] { return d.SetScanParameter(&p) != 0; }, &failed)) {
                if (failed != 0) showStatus(failed);
                return 0;
            }
        } else {
            showStatus(status);
            return 0;
        }
    }
    // Gamma 100 with neutral tone values gives a straight curve, so the detection works on the
    // scanner's own levels.
    ScanRequest identity;
    identity.gamma = 100;
    ToneTable tone = BuildToneTable(identity);
    for (int channel = 1; channel <= 3; ++channel)
        d.SetGammaTable(tone.data(), channel, 256);
    if (d.StartScan() == 0) {
        showStatus(d.status());
        return 0;
    }

    int result = 1;
    std::uint32_t read = 0;
    std::uint32_t halfRow = 0;
    while (read < lines) {
        const std::uint32_t n = std::min(kPrescanBlockLines, lines - read);
        std::uint8_t status = 0;
        // A failed read ends the loop but not the method: StopScan and the detection still run on
        // the rows read so far.
        if (d.ReadScan(&status, buffer.data(), n * bpl) == 0) {
            showStatus(d.status());
            result = 0;
            break;
        }
        read += n;
        // Halve by 2 x 2 averages; an odd last line has no partner and is dropped.
        for (std::uint32_t pair = 0; 2 * pair + 1 < n && halfRow < halfHeight; ++pair, ++halfRow) {
            const std::uint8_t* r0 = buffer.data() + static_cast<std::size_t>(2 * pair) * bpl;
            const std::uint8_t* r1 = r0 + bpl;
            std::uint8_t* out = image.data() + static_cast<std::size_t>(halfRow) * halfWidth * 3;
            for (std::uint32_t x = 0; x < halfWidth; ++x)
                for (std::uint32_t c = 0; c < 3; ++c) {
                    // Two neighbouring pixels of three bytes make one: for x = 1 and c = 0 these
                    // are bytes 6 and 9 of both lines.
                    const std::size_t i = 6 * x + c;
                    const int v = (r0[i] + r0[i + 3] + r1[i] + r1[i + 3]) / 4;
                    out[3 * x + (2 - c)] =
                        static_cast<std::uint8_t>(v); // red, green, blue -> blue, green, red
                }
        }
        // An escape changes only the result. The remaining lines are still read, so the detection
        // sees the whole bed.
        if (ctx_.host.takeEscape()) result = 0;
    }
    d.StopScan();
    // Only the halfRow rows really filled are passed on; the zeroed rest of the image would look
    // like black rows.
    detected_ = imaging::FindDocument({image.data(), static_cast<int>(halfWidth), static_cast<int>(halfRow),
                                       static_cast<std::size_t>(halfWidth) * 3});
    return result;
}

// Returns 1 with a filled page, or 0 with the page freed. CancelRequested tells a cancel from a
// failure.
int PageAcquisition::AcquirePage(imaging::PageBitmap& page) {
    if (!ScanArea()) {
        page.Free();
        return 0;
    }
    const float third = 1.0f / 300.0f;
    // The 0.5 test sets the real minimum: the value is in 1/100 inch but multiplied by 1/300, so
    // 149 gives 0.497 and is refused while 150 passes.
    if (request_.width < 64 || request_.length < 64 || static_cast<float>(request_.width) * third < 0.5f ||
        static_cast<float>(request_.length) * third < 0.5f) {
        ctx_.host.message(ctx_.strings.text(ids::kAreaTooSmall), kMbIconWarning);
        page.Free();
        return 0;
    }
    request_.resolution = static_cast<std::uint16_t>(settings.resolution);
    // Cleared for each page, or the cancel of an earlier page would stop this one at its first
    // block.
    CancelRequested = false;
    ctx_.host.setBusy(true);
    // request_ lives on between pages, so the tone fields are set again each time. Unit 0 means
    // 1/100 inch, the unit ScanArea used.
    request_.invert = 0;
    request_.unit = 0;
    request_.contrast = 0;
    request_.brightness = 0;
    request_.highlight = 255;
    request_.shadow = 0;
    request_.mixed = 0;
    const ImageType type = ImageTypeOf(settings.imageType);
    request_.mode = type.mode;
    request_.mixed = type.mixed;
    request_.gamma = type.gamma;
    const int result = scanPage(page);
    if (result > 0 && settings.sizeIndex == kAutoCropSize && FeederPath()) {
        // The lines after a short sheet's end are the driver's padding, never the document. The
        // count is trusted only where every line after it is the same padding line.
        int paper = paperLines_ > 0 ? std::min(static_cast<int>(paperLines_), page.Height()) : page.Height();
        // Lines are compared with the first one after the paper. With paper at 1100 of 1400, rows
        // 1101 to 1399 must equal row 1100; a row that differs sets paper to the full height,
        // which ends the loop and has the whole page searched.
        for (int y = paper + 1; y < page.Height() && paper < page.Height(); ++y)
            if (std::memcmp(page.Row(y), page.Row(paper), page.BytesPerLine()) != 0) paper = page.Height();
        if (const imaging::Rect r = FindDocumentOnPage(page, paper); !r.Empty())
            CropPage(page, r);
        else if (paper < page.Height()) // a blank sheet: the sheet stays whole
            CropPage(page, imaging::Rect{0, 0, page.Width(), paper});
    }
    if (result <= 0) {
        page.Free();
        // -3 means that the bitmap or block buffer could not be allocated. For 0 the cause was
        // already shown, or the user cancelled.
        if (result == -3) ctx_.host.message(ctx_.strings.text(ids::kDiskSpace), kMbIconWarning);
    }
    return result > 0 ? 1 : 0;
}

// Sends parameters, tone tables and the start command in that order. Returns 1 when scanning, -1
// when the parameters are refused and -2 when the start is; the caller then reads the cause from
// d.status().
int PageAcquisition::start(int& failedStatus) {
    DriverEntries& d = ctx_.driver.entries();
    failedStatus = 0;
    ap_.ScanMethod = adfStatus() > 0 ? 1 : 0;
    ScanRequest tone = request_;
    // scanPage inverts the samples after reading, so brightness must act the other way round
    // before that. The change is made on a copy and request_ keeps its sign.
    if (tone.invert != 0) tone.brightness = static_cast<std::int8_t>(-tone.brightness);
    ToneTable table = BuildToneTable(tone);
    // The tone curve carries these.
    ap_.Brightness = 0;
    ap_.Contrast = 0;
    ap_.Highlight = 255;
    ap_.Shadow = 0;
    if (d.SetScanParameter(&ap_) == 0) return -1;
    // Modes 0 and 1 load the curve into channel 0; grey and colour load the same curve into
    // channels 1 to 3.
    if (request_.mode <= 1) {
        d.SetGammaTable(table.data(), 0, 256);
    } else {
        for (int channel = 1; channel <= 3; ++channel)
            d.SetGammaTable(table.data(), channel, 256);
    }
    return d.StartScan() != 0 ? 1 : -2;
}

// Returns 1 for a complete page, 0 when it was cancelled or the cause was shown, and -3 when
// memory ran out. The caller frees the page in the last two cases.
int PageAcquisition::scanPage(imaging::PageBitmap& page) {
    DriverEntries& d = ctx_.driver.entries();
    const AbilityRecordEx& a = ctx_.driver.abilities().record;
    const ImageType type = ImageTypeOf(settings.imageType);
    ap_ = AP{};
    // The area to 1/300 inch; the request keeps its 1/100 inch for the next page.
    const double factor = request_.unit == 0 ? 3.0 : request_.unit == 2 ? 11.811023622047244 : 1.0;
    std::uint32_t left = Trunc16(request_.left * factor);
    const std::uint32_t top = Trunc16(request_.top * factor);
    const std::uint32_t width = Trunc16(request_.width * factor);
    const std::uint32_t length = Trunc16(request_.length * factor);
    const unsigned g = PixelGranularity(a, request_.mode, request_.mixed != 0);
    const unsigned m = std::min(g, 4u);
    // The left edge goes down to a multiple of at most 4: 39 becomes 36 with a granularity of 8.
    left = left / m * m;
    const std::uint32_t res = request_.resolution;
    // Letter at 100 dpi is 2550 x 100 / 300 = 850 pixels, or 848 with a granularity of 8. Only the
    // width is rounded this way, not the lines.
    const std::uint32_t pixels =
        static_cast<std::uint32_t>(std::trunc(static_cast<double>(width) * res * (1.0 / 300.0))) / g * g;
    const auto lines =
        static_cast<std::uint32_t>(std::trunc(static_cast<double>(length) * res * (1.0 / 300.0)));
    // The driver's fields have 16 bits, so larger counts are refused here rather than cut off by
    // the casts below.
    if (pixels == 0 || lines == 0 || pixels > 65535 || lines > 65535) {
        ctx_.host.message(ctx_.strings.text(ids::kAreaTooSmall), kMbIconWarning);
        return 0;
    }

    ap_.Width = static_cast<std::uint16_t>(width);
    ap_.Length = static_cast<std::uint16_t>(length);
    ap_.Invert = request_.invert;
    // The scan starts 8/300 inch before the requested edge. Nearer the border it starts at 0, as
    // the unsigned subtraction would wrap.
    ap_.Left = static_cast<std::uint16_t>(left > 8 ? left - 8 : 0);
    ap_.Top = static_cast<std::uint16_t>(top > 8 ? top - 8 : 0);
    ap_.ScanSpeed = 1;
    ap_.LineNum = static_cast<std::uint16_t>(lines);
    ap_.ColorFilter = colorFilter();
    ap_.Contrast = request_.contrast;
    ap_.Brightness = request_.brightness;
    ap_.Highlight = request_.highlight;
    ap_.Shadow = request_.shadow;
    ap_.ScanMode = request_.mode == 3 ? 4 : request_.mode;
    ap_.ExtScanParam = 0x9000;
    ap_.XResolution = ap_.YResolution = static_cast<std::uint16_t>(res);
    ap_.PixelNum = static_cast<std::uint16_t>(pixels);
    ap_.BitsPerPixel = type.bitsPerPixel;
    // A mixed page takes the pattern number just past the reported count if the driver has the
    // extra one; otherwise the first listed pattern is used.
    if (request_.mode == 1) {
        ap_.HTPatternNo = request_.mixed != 0 && a.HalftoneExtra != 0
                              ? static_cast<std::uint8_t>(a.HalftoneCount + 1)
                              : a.HalftonePatterns[0];
    }

    // The driver's bytes per line: whole bytes of the pixels.
    const std::uint32_t bpl = pixels * type.bitsPerPixel / 8;
    // Fewer than 8 bi-level pixels make no whole byte.
    if (bpl == 0) {
        ctx_.host.message(ctx_.strings.text(ids::kAreaTooSmall), kMbIconWarning);
        return 0;
    }
    int rc;
    // The width comes from the bytes per line, not from the pixels, so that it matches the
    // driver's rows: 1241 bi-level pixels are 155 bytes, a page 1240 wide.
    if (type.bitsPerPixel == 1)
        rc = page.Allocate(static_cast<int>(bpl * 8), static_cast<int>(lines), 1, imaging::BiLevelPalette());
    else if (type.bitsPerPixel == 8)
        rc = page.Allocate(static_cast<int>(bpl), static_cast<int>(lines), 8, imaging::GreyPalette());
    else
        rc = page.Allocate(static_cast<int>(bpl / 3), static_cast<int>(lines), 24);
    if (rc != imaging::kSuccess) return -3;
    page.SetResolution(static_cast<int>(res), static_cast<int>(res));

    linesPerBlock_ = LinesPerBlock(ctx_.os.isNtFamily(), bpl);
    std::vector<std::uint8_t> buffer;
    try {
        buffer.assign(static_cast<std::size_t>(linesPerBlock_) * bpl, 0);
    } catch (const std::bad_alloc&) {
        return -3;
    }

    int failed = 0;
    if (start(failed) <= 0) {
        const int status = d.status();
        if (status == status::kLampWarming) {
            int waitFailed = 0;
            // The retry runs all of start(), so parameters and tone tables are sent again after
            // the warm-up.
            if (!ctx_.driver.WaitForLamp([&] { return start(failed) > 0; }, &waitFailed)) {
                if (waitFailed != 0) showStatus(waitFailed);
                return 0;
            }
        } else {
            showStatus(status);
            return 0;
        }
    }

    const std::uint64_t total = static_cast<std::uint64_t>(bpl) * lines;
    const std::uint64_t blockBytes = static_cast<std::uint64_t>(bpl) * linesPerBlock_;
    // A page smaller than one block is one step of 100.
    const float step = 100.0f / static_cast<float>(std::max<std::uint64_t>(1, total / blockBytes));
    float position = 0;
    int result = 1;
    std::uint32_t done = 0;
    paperLines_ = 0;
    while (done < lines) {
        // Events are handled before the cancel test so that a click made during the last read can
        // count. A cancel takes effect between blocks, never inside a read.
        ctx_.host.processEvents();
        if (progress_ != nullptr && progress_->cancelRequested()) CancelRequested = true;
        if (CancelRequested) {
            result = 0;
            break;
        }
        const std::uint32_t n = std::min(linesPerBlock_, lines - done);
        std::uint8_t status = 0;
        bool read = false;
        if (d.ReadScanEx != nullptr) {
            // The extended read also tells how many of the lines came from the paper.
            ReadScanRecord record{buffer.data(), n * bpl, 0, 0};
            read = d.ReadScanEx(&record) != 0;
            paperLines_ += record.Lines;
        } else {
            read = d.ReadScan(&status, buffer.data(), n * bpl) != 0;
            // A plain read gives no paper count, so all lines count as paper and AcquirePage finds
            // no padding to cut.
            paperLines_ += n;
        }
        if (!read) {
            // A page cut short is not a page: it is never saved, printed or mailed.
            showStatus(d.status());
            result = 0;
            break;
        }
        if (request_.invert != 0)
            for (std::size_t i = 0; i < static_cast<std::size_t>(n) * bpl; ++i)
                buffer[i] = static_cast<std::uint8_t>(~buffer[i]);
        // Copies n rows at once, which holds only while the page's rows follow each other at
        // exactly bpl bytes.
        std::memcpy(page.Row(static_cast<int>(done)), buffer.data(), static_cast<std::size_t>(n) * bpl);
        done += n;
        position += step;
        // The step comes from whole blocks only, so a short last block can pass 100: 2.7 blocks
        // give steps of 50 and a sum of 150.
        if (progress_ != nullptr) progress_->setPercent(std::min(100, static_cast<int>(position)));
    }
    // Cancel and read failure leave the loop by break so that they also reach this call, which
    // frees the scanner for the next page.
    d.StopScan();
    d.SetPowerSaveTime(15);
    return result;
}

} // namespace tovarin::buttons

// SetScanParameter: lamp check, the working copy FW, host scaling or colour realignment, SET WINDOW.
#include "scanlink32.h"
#include "engine_state.h"
#include "read_pipeline.h"
#include "scan_parameters.h"

#include "link/batch_claim.h"

#include "../services/background_raster.h"

#include "link/commands.h"
#include "link/lock.h"
#include "link/state.h"
#include "link/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tovarin::engine {

using link::g;

// Turns the caller's AP record into the descriptor of a SET WINDOW command. setScanParameter keeps
// the record in ge.gAP, checks the lamp, derives the working copy ge.FW and picks one of three
// layouts: lines realigned on the host, lines scaled down on the host, or lines passed through.
// BuildWindow then writes FW into g.gWindowData, so FW and ge.gColourLineOffset have to be final
// before it runs. The byte and line counts, the mode and filter copies and the control bits stay
// in ge, where StartScan picks them up. A step that fails ends the sequence with 0.
EngineState ge;

// Covers the engine and background state only; the link state g keeps its values.
void resetEngineStateForTests()
{
    ge = EngineState{};
    services::gBackground = services::BackgroundState{};
}

namespace {

constexpr std::uint32_t bit(unsigned n) { return 1u << n; }

// High byte first; bits above the low 16 are dropped.
void putBE16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void putBE32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Smallest multiple of the granularity that is not below v: 2551 with 16 gives 2566 / 16 = 160,
// then 2560. A granularity of 0 or 1 returns v as it is, which also keeps 0 out of the division.
std::uint32_t roundUpTo(std::uint32_t v, std::uint32_t granularity)
{
    if (granularity <= 1)
        return v;
    return (v + granularity - 1) / granularity * granularity;
}

// Resolution that gives `count` dots over `extent` 1/300 inch, rounded up (floating point, truncated).
std::uint16_t resolutionFor(std::uint32_t count, std::uint32_t extent)
{
    // Adding extent - 1 before dividing turns the truncation into rounding up: 850 dots over 2551
    // give 257550 / 2551 = 100.96, so 100, where the plain quotient 99.96 would end as 99. The
    // extent must not be zero; setScanParameter refuses that first.
    const double v = static_cast<double>(count * 300u + extent - 1) / extent;
    return static_cast<std::uint16_t>(v);
}

void logRecord(const char* prefix, const ApRecord& r, bool withLineDif)
{
    struct Field {
        const char* name;
        long value;
    };
    const Field fields[] = {
        {"Top", r.Top()},
        {"Left", r.Left()},
        {"Width", r.Width()},
        {"Length", r.Length()},
        {"PixelNum", r.PixelNum()},
        {"LineNum", r.LineNum()},
        {"ScanMode", r.ScanMode()},
        {"ScanMethod", r.ScanMethod()},
        {"BitsPerPixel", r.BitsPerPixel()},
        {"ScanSpeed", r.ScanSpeed()},
        {"Contrast", r.Contrast()},
        {"Brightness", r.Brightness()},
        {"HTPatternNo", r.HTPatternNo()},
        {"Highlight", r.Highlight()},
        {"Shadow", r.Shadow()},
        {"ColorFilter", r.ColorFilter()},
        {"Invert", r.Invert()},
        {"ExtScanParam", r.ExtScanParam()},
        {"RExposure", r.RExposure()},
        {"GExposure", r.GExposure()},
        {"BExposure", r.BExposure()},
        {"XResolution", r.XResolution()},
        {"YResolution", r.YResolution()},
    };
    char label[48];
    for (const Field& f : fields) {
        std::snprintf(label, sizeof label, "%s.%s", prefix, f.name);
        link::DebugLog(label, f.value, 1);
    }
    // The line difference is not part of the record; it comes from the inquiry data.
    if (withLineDif) {
        std::snprintf(label, sizeof label, "%s.gLineDif", prefix);
        link::DebugLog(label, g.gInquiryData[53], 1);
    }
}

// True only when bits 0 and 2 are both set.
bool extendedInquiryBoth() { return (g.gInquiryData[39] & 5) == 5; }

// Keeps the sense data of the failed command on the one transport where it is saved here; callers
// still return their own failure.
void failCommand()
{
    if (g.gTransport == link::TransportKind::ScsiScan)
        link::SaveSenseTriple();
}

// Lamp on (unless model 11) and, where the scanner reports it, the lamp status.
bool lampReady()
{
    const std::uint8_t on = 1;
    if (g.ScannerModel != 11 && link::SendData(0xA0, 0, &on, 1, link::kTimeoutData) == 0) {
        failCommand();
        return false;
    }
    // Model 9 is always asked for its status. Other models need driver flag 22, and model 24 is
    // left out up to firmware 100.
    const bool check = ((g.gDriverFlags & bit(22)) && !(g.ScannerModel == 24 && g.FirmwareRevision <= 100)) ||
                       g.ScannerModel == 9;
    if (!check)
        return true;
    std::uint8_t status = 0;
    if (link::ReadData(0xA0, 0, &status, 1, link::kTimeoutData) == 0) {
        failCommand();
        return false;
    }
    link::DebugLog("Lamp status", status, 1);
    switch (status) {
    case 1:
        return true;
    // The lamp is still off: the switch-on is sent again, but the call reports not ready even if
    // that succeeds, so the caller has to try once more later.
    case 0:
        if (link::SendData(0xA0, 0, &on, 1, link::kTimeoutData) == 0) {
            failCommand();
            return false;
        }
        g.gErrorCode = link::kErrLampNotReady;
        return false;
    // Not ready either, but the lamp command is not repeated for these two.
    case 2:
    case 3:
        g.gErrorCode = link::kErrLampNotReady;
        return false;
    default:
        g.gErrorCode = link::kErrLampFailure;
        return false;
    }
}

} // namespace

bool ReadPathAcceptsLine(std::uint32_t bytesPerLine)
{
    if (bytesPerLine == 0 || bytesPerLine > kMaxScannerBytesPerLine)
        return false;
    // The second limit is the tighter one: a line of 40000 bytes passes the block test above and
    // is refused here. StartScan spools pages under the same model and firmware condition.
    if (g.ScannerModel == 9 && g.FirmwareRevision >= 511 && bytesPerLine > kMaxSpoolBytesPerLine)
        return false;
    return true;
}

bool BuildWindow()
{
    const ApRecord& fw = ge.FW;
    std::uint8_t* header = g.gWindowData.data();
    // The descriptor follows the header, and the offsets on w count from its start. Only the first
    // six header bytes are cleared; setScanParameter fills the length at 6 afterwards.
    std::uint8_t* w = header + link::kWindowHeaderLength;
    std::memset(header, 0, 6);

    w[0] = 0;
    w[1] = 0;
    // Positions and extents are held in 1/300 inch and sent in 1/1200 inch, so a width of 2550
    // becomes 10200.
    putBE32(w + 6, std::uint32_t{fw.Left()} * 4);
    putBE32(w + 10, std::uint32_t{fw.Top()} * 4);
    putBE32(w + 14, std::uint32_t{fw.Width()} * 4);

    std::uint32_t lines = fw.LineNum();
    std::uint32_t length = fw.Length();
    const std::uint32_t n = ge.gColourLineOffset;
    if (n != 0) {
        // The length below is divided by this resolution, so zero has to leave before that.
        if (fw.YResolution() == 0)
            return false;
        // Padded line count as the scanners that realign on the host were driven.
        lines = 8 * (lines + n) / (2 * n) * (2 * n);
        // The length follows the padded line count instead of FW's own length, so that the two
        // descriptor fields describe the same area.
        length = lines * 300 / fw.YResolution();
    }
    putBE32(w + 18, length * 4);
    // Bytes per line, rounded down: 2551 one-bit pixels give 318.
    putBE16(w + 45, std::uint32_t{fw.PixelNum()} * fw.BitsPerPixel() / 8);
    putBE16(w + 47, lines);
    if (g.ScannerModel == 29 || g.ScannerModel == 30 || g.ScannerModel == 32)
        putBE16(w + 34, ge.gAP.wPaperLength());
    putBE16(w + 2, fw.XResolution());
    putBE16(w + 4, fw.YResolution());

    // The descriptor takes bits per sample, not per pixel: 24 becomes 8, while 48 and 16 become
    // 12. Other depths, such as 1 and 8, go through unchanged.
    std::uint8_t bits = fw.BitsPerPixel();
    if (bits == 24)
        bits = 8;
    else if (bits == 48 || bits == 16)
        bits = 12;
    w[26] = bits;

    const std::uint16_t ext = fw.ExtScanParam();
    const std::uint8_t mode = fw.ScanMode();
    // Indexed by scan mode. Modes 2 and 3 share one value, since a pass of three-pass colour is a
    // grey scan to the scanner; copy mode adds bit 7.
    static constexpr std::uint8_t kImageComp[] = {0, 1, 2, 2, 5};
    if (mode < sizeof kImageComp)
        w[25] = static_cast<std::uint8_t>(kImageComp[mode] | ((ext & kExtCopyMode) ? 0x80 : 0));
    // Read back with bit 7 included. In copy mode the value is therefore at least 0x80 and takes
    // the last branch below: 0x28 is set and the colour filter is not looked at, even for grey.
    const std::uint8_t imageComp = w[25];
    // Pattern numbers count from 1 in the record and from 0 in the descriptor, so 5 is sent as 4;
    // 0 and 1 both select the first.
    if (mode == 1)
        putBE16(w + 27, fw.HTPatternNo() == 0 ? 0 : fw.HTPatternNo() - 1);

    const std::uint8_t method = fw.ScanMethod();
    std::uint8_t adf = 0;
    std::uint8_t useTrans = 0;
    // The paper path sits in the top two bits of this byte. The filter or colour bits and the
    // speed are merged in below, so it is stored only after them. Method 2 also needs a bit in
    // byte 49.
    switch (method) {
    case 0:
        adf = 0x40;
        break;
    case 1:
    case 4:
    case 5:
    case 6:
        adf = 0xC0;
        break;
    case 2:
        adf = 0x40;
        useTrans |= 0x80;
        break;
    default:
        break;
    }
    if (imageComp < 3) {
        static constexpr std::uint8_t kFilter[] = {0, 0x08, 0x10, 0x18};
        const std::uint8_t filter = fw.ColorFilter();
        if (filter >= 1 && filter <= 3)
            adf |= kFilter[filter];
        else if (filter == 0 && mode == 2 && (g.gAbilityFlags1 & bit(4)))
            adf |= 0x30;
    } else {
        adf |= imageComp < 6 ? 0x20 : 0x28;
    }
    // Speeds 1 to 5 fill the low three bits as 0 to 4. A speed outside that range leaves them 0,
    // the same as speed 1.
    const std::uint8_t speed = fw.ScanSpeed();
    if (speed >= 1 && speed <= 5)
        adf |= static_cast<std::uint8_t>(speed - 1);
    w[42] = adf;

    // These two bits are set only when the inquiry data reports both extensions, whatever the
    // ability flags say.
    if (extendedInquiryBoth()) {
        if ((g.gAbilityFlags1 & bit(16)) && (ext & kExtPrescan))
            useTrans |= 0x08;
        if ((g.gAbilityFlags1 & bit(20)) && g.gSpeedMode != 0)
            useTrans |= 0x10;
    }
    w[49] = useTrans;
    w[50] = 0;

    // Moves the zero point to 128: 0 is sent as 128 and 127 as 255. The minimum keeps a larger sum
    // from wrapping around in the byte.
    const std::uint32_t brightness = std::min(fw.Brightness() + 128, 255);
    w[22] = static_cast<std::uint8_t>(brightness);
    w[23] = static_cast<std::uint8_t>(brightness);
    w[24] = static_cast<std::uint8_t>(std::min(fw.Contrast() + 128, 255));
    w[29] = 3;
    std::memset(w + 30, 0, 4);
    std::memset(w + 36, 0, 4);
    w[43] = fw.Highlight();
    w[44] = fw.Shadow();

    // Rebuilt from nothing for each window. Bit 24 marks a prescan, and StartScan tests it to
    // decide whether shading can be skipped.
    std::uint32_t control = 0;
    if ((SimplexFeeder(method) && (g.gDriverFlags & bit(10))) || (method == 0 && (g.gDriverFlags & bit(15))))
        control |= bit(1);
    if (g.gInquiryData[91] == 0x80 || (ext & kExtControlBit))
        control |= bit(0);
    if (ext & kExtPrescan)
        control |= bit(24);
    ge.gScanControl = control;

    if (g.gAbilityFlags1 & bit(1)) {
        putBE16(w + 51, fw.RExposure());
        putBE16(w + 53, fw.GExposure());
        putBE16(w + 55, fw.BExposure());
    }
    std::uint8_t capEx = 0;
    if (method == 4)
        capEx = 0x10;
    else if (method == 5)
        capEx = 0x08;
    if (ext & kExtCapEx)
        capEx |= 0x40;
    w[57] = capEx;
    std::memset(w + 58, 0, 3);
    // Runs before gBackgroundRead is tested, so the test sees the state this call leaves.
    services::KeepBackgroundFor(mode, fw.BitsPerPixel());
    // The raster is asked for only while none has been read. The descriptor byte and the request
    // flag go together, because StartScan fetches the raster on the strength of the flag.
    const bool background = (g.gAbilityFlags2 & bit(18)) && !services::gBackground.gBackgroundRead;
    w[61] = background ? 1 : 0;
    if (background)
        services::gBackground.gBackgroundRequested = true;

    // StartScan chooses the tone channels and the shading layout from these copies, not from FW.
    ge.gScanModeCopy = mode;
    ge.gColourFilter = fw.ColorFilter();
    return true;
}

namespace {

int setScanParameter(const std::uint8_t* record)
{
    // The rear side of a duplex page is still to be fetched. Success is returned before anything
    // is touched, because a new window would overwrite the counts and layout that side depends on;
    // StartScan makes the same test.
    if (ge.gDuplex == 1 && ge.gRearPagePending == 1) {
        link::DebugLog("SetScanParameter do nothing and return");
        return 1;
    }
    link::ScanControl lock("SetScanParameter");
    if (!lock.held())
        return 0;

    ApRecord ap;
    // Reads kApLength bytes in either form, so the caller's record has to be that long even when
    // only its first 34 bytes are used.
    std::memcpy(ap.bytes.data(), record, kApLength);
    // Geometry of zero extent has no resolution and no line; refuse it before anything is sent.
    if (ap.Width() == 0 || ap.Length() == 0) {
        g.gErrorCode = kErrBadWindow;
        link::DebugLog("Out from SetScanParameter", 0, 1);
        return 0;
    }

    // Curves of an earlier scan are dropped here, so those for this scan have to be loaded after
    // this call.
    ge.tones.resetToIdentity();
    ge.gDuplex = ap.ScanMethod() == 4 ? 1 : 0;
    // Stored before BuildWindow, which takes the paper length from this copy on some models.
    ge.gAP = ap;
    logRecord("AP", ap, true);

    if (!lampReady()) {
        link::DebugLog("Out from SetScanParameter", 0, 1);
        return 0;
    }

    ApRecord& fw = ge.FW;
    const std::uint16_t ext = ap.ExtScanParam();
    fw = ApRecord{};
    // The short form carries 34 bytes; the fields behind them keep the values of the fresh record.
    std::memcpy(fw.bytes.data(), ap.bytes.data(), (ext & kExtLongForm) ? kApLength : 34);
    // Given resolutions count only when both flags are set. Otherwise they are derived from counts
    // and extents, such as 2550 pixels over a width of 2550 giving 300.
    if ((ext & (kExtLongForm | kExtOldResolutions)) != (kExtLongForm | kExtOldResolutions)) {
        fw.setXResolution(resolutionFor(ap.PixelNum(), ap.Width()));
        fw.setYResolution(resolutionFor(ap.LineNum(), ap.Length()));
    }
    ge.gScaleActive = 0;
    fw.setExtScanParam(static_cast<std::uint16_t>(fw.ExtScanParam() | kExtLongForm | kExtOldResolutions));

    const std::uint32_t lineDif = g.gInquiryData[53];
    const std::uint32_t bitsPerPixel = ap.BitsPerPixel();
    ScaleSettingsRecord& scale = ge.ScaleSettings;
    // Zero means no realignment; the line offset below depends on it, so a value from the previous
    // scan must not survive.
    ge.LineDifQuantum = 0;
    const bool realign = (g.gInquiryData[50] & 0x20) && lineDif > 1 && fw.ScanMode() == 4 &&
                         !((g.gDriverFlags & bit(16)) && SimplexFeeder(ap.ScanMethod()));
    const bool scaleDown = g.ScannerModel == 9 && g.FirmwareRevision <= 511 &&
                           (ap.XResolution() < 300 || ap.YResolution() < 300) &&
                           (ap.ScanMode() == 3 || ap.ScanMode() == 4);
    // Realignment is tested first, so a scan that meets both conditions is not scaled.
    if (realign) {
        const std::uint32_t base = g.gBaseResolution;
        // With a base of 600, a difference of 8 gives 75. A difference of 16 does not divide 600
        // evenly, so half of it is used and the result is 75 again. A difference above 1 keeps
        // both divisors from being zero.
        ge.LineDifQuantum = (base % lineDif != 0) ? base / (lineDif / 2) : base / lineDif;
        ge.gScannerBytesPerLine = ge.gCallerBytesPerLine = std::uint32_t{ap.PixelNum()} * bitsPerPixel / 8;
        ge.gScannerPixels = ap.PixelNum();
        // The line count follows the extent, not the caller's count: a length of 3300 at 200 dpi
        // gives 2200 lines.
        fw.setLineNum(static_cast<std::uint16_t>(std::uint32_t{ap.Length()} * fw.YResolution() / 300));
    } else if (scaleDown) {
        // The caller's own resolutions divide below, not the derived ones in FW, so a short record
        // can still bring a zero here.
        if (ap.XResolution() == 0 || ap.YResolution() == 0) {
            g.gErrorCode = kErrBadWindow;
            link::DebugLog("Out from SetScanParameter", 0, 1);
            return 0;
        }
        const std::uint32_t granularity = g.gInquiryData[54];
        // Three-pass colour is one channel a pass. A one-bit page of it is scanned as 8-bit grey,
        // scaled and only then reduced to bits: the scanner takes no grey window of 1 bit, and a
        // threshold after averaging keeps what averaging bits would lose.
        const bool onePlane = ap.ScanMode() == 3;
        const std::uint32_t scannerBits = onePlane && bitsPerPixel == 1 ? 8 : bitsPerPixel;
        fw.setBitsPerPixel(static_cast<std::uint8_t>(scannerBits));
        scale.channels = onePlane ? 1 : 3;
        scale.bitsPerChannel = static_cast<std::uint8_t>(onePlane ? scannerBits : bitsPerPixel / 3);
        if (ap.XResolution() < 300) {
            fw.setXResolution(300);
            scale.sourceXResolution = 300;
            scale.targetXResolution = ap.XResolution();
            // Rounded up twice so that the source covers the target: 850 pixels at 100 dpi need
            // 2550 at 300, and a granularity of 16 makes that 2560.
            const std::uint32_t pixels =
                roundUpTo((std::uint32_t{ap.PixelNum()} * 300 + ap.XResolution() - 1) / ap.XResolution(), granularity);
            fw.setPixelNum(static_cast<std::uint16_t>(pixels));
        } else {
            scale.sourceXResolution = fw.XResolution();
            scale.targetXResolution = ap.XResolution();
        }
        // Taken after the rounding, so the scaler is told the width the scanner really delivers.
        scale.sourcePixels = fw.PixelNum();
        if (ap.YResolution() < 300) {
            fw.setYResolution(300);
            scale.sourceYResolution = 300;
            scale.targetYResolution = ap.YResolution();
            const std::uint32_t lines =
                roundUpTo((std::uint32_t{ap.LineNum()} * 300 + ap.YResolution() - 1) / ap.YResolution(), granularity);
            fw.setLineNum(static_cast<std::uint16_t>(lines));
        } else {
            scale.sourceYResolution = fw.YResolution();
            scale.targetYResolution = ap.YResolution();
        }
        // Taken before the duplex doubling below, so it counts the lines of one side.
        scale.sourceLines = fw.LineNum();
        scale.targetPixels = ap.PixelNum();
        scale.targetLines = ap.LineNum();
        scale.active = 1;
        scale.sourceBitsPerPixel = static_cast<std::uint8_t>(scannerBits);
        scale.targetBitsPerPixel = static_cast<std::uint8_t>(bitsPerPixel);
        // The scanner's and the caller's line sizes part here: for a one-bit page of 850 pixels
        // scanned as 2560 grey ones they are 2560 and 106 bytes.
        ge.gScannerBytesPerLine = std::uint32_t{fw.PixelNum()} * scannerBits / 8;
        ge.gCallerBytesPerLine = std::uint32_t{ap.PixelNum()} * bitsPerPixel / 8;
        ge.gScannerPixels = fw.PixelNum();
        ge.gScaleActive = 1;
    } else {
        ge.gScannerBytesPerLine = ge.gCallerBytesPerLine = std::uint32_t{fw.PixelNum()} * bitsPerPixel / 8;
        ge.gScannerPixels = fw.PixelNum();
        // The working copy's resolutions are the ones the caller asked for (given or derived).
        scale.sourceXResolution = scale.targetXResolution = fw.XResolution();
        scale.sourceYResolution = scale.targetYResolution = fw.YResolution();
    }

    // Both sides arrive as one run of lines, so the scanner is asked for twice the count. This has
    // to precede gScannerLines, from which the total size is computed.
    if (ge.gDuplex == 1)
        fw.setLineNum(static_cast<std::uint16_t>(fw.LineNum() * 2));
    ge.gScannerLines = fw.LineNum();

    std::uint32_t offset = 0;
    // With a quantum of 75, 300 lines per inch give an offset of 8 and 200 give 2 * 2 = 4, because
    // the quotient is truncated first. The result is therefore even.
    if (fw.ScanMode() == 4 && (g.gDriverFlags & bit(25)) && ge.LineDifQuantum != 0)
        offset = fw.YResolution() / ge.LineDifQuantum * 2;
    // Checked before the offset is narrowed to a byte and before the ring is sized. Refusing an
    // empty line also keeps zero out of the division by the line size below.
    if (offset > LineRing::kMaxOffset || !ReadPathAcceptsLine(ge.gScannerBytesPerLine)) {
        g.gErrorCode = kErrBadWindow;
        link::DebugLog("Out from SetScanParameter", 0, 1);
        return 0;
    }
    // BuildWindow pads the line count by this value, so it is set first, and to 0 when nothing is
    // realigned.
    ge.gColourLineOffset = static_cast<std::uint8_t>(offset);

    if (ge.gScaleActive)
        logRecord("FW", fw, true);

    if (!BuildWindow()) {
        g.gErrorCode = kErrBadWindow;
        link::DebugLog("Out from SetScanParameter", 0, 1);
        return 0;
    }

    if (fw.ScanMode() == 4 && (g.gDriverFlags & bit(25))) {
        // The last argument is the number of whole lines that fit in one block.
        if (!ge.lineRing.allocate(offset, ge.gScannerBytesPerLine, kBlockLimit / ge.gScannerBytesPerLine)) {
            link::DebugLog("Out from SetScanParameter", 0, 1);
            return 0;
        }
        // The scanner sends offset + 1 lines beyond the page: 2200 lines with an offset of 4 are
        // counted as 2205.
        ge.gTotalScanBytes = ge.gScannerBytesPerLine * (ge.gScannerLines + offset + 1);
    } else {
        ge.gTotalScanBytes = std::uint32_t{ge.gScannerLines} * ge.gScannerBytesPerLine;
    }

    // The still-image form always carries the whole descriptor; the ASPI form sets its own length.
    putBE16(g.gWindowData.data() + 6, link::kWindowDescriptorLength);
    int result = link::SetWindow();
    if (result == 0)
        failCommand();
    link::DebugLog("Out from SetScanParameter", result, 1);
    return result;
}

} // namespace

} // namespace tovarin::engine

int SetScanParameter(AP* record)
{
    // Refused without an error code and before the lock is tried.
    if (record == nullptr)
        return 0;
    return tovarin::engine::setScanParameter(reinterpret_cast<const std::uint8_t*>(record));
}

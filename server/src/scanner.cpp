// The attached scanner as tvscand sees it.
#include "scanner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tovarin::tvscand {
namespace {

// Keeps one scanner behind the loaded driver and answers for it: whether it is there, what it can
// do, and which record a requested scan needs. load() comes first, then open(), which fills the
// ability records; identity, sizes, resolutions and scanRecord() read those and make no driver
// call. The last known state is a separate copy under its own mutex, so that it can be read while
// a driver call holds the device mutex. open() and refreshFeeder() rewrite that copy, with the
// device mutex held by their caller.
const std::vector<std::string> kCalls = {"InitializeDriver", "InitializeScanner", "TerminateDriver",
                                         "GetScannerAbility", "GetScannerAbilityEx", "GetADFStatus",
                                         "SetScanParameter", "StartScan", "ReadScan", "StopScan",
                                         "GetScannerStatusEx"};

// Reads a fixed-width field that may fill all n bytes without a NUL, which strnlen allows for, and
// drops the blanks it is padded with.
std::string text(const char* p, std::size_t n)
{
    std::string s(p, strnlen(p, n));
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// 64-bit FNV-1a, for a name-based identifier.
std::uint64_t fnv(const std::string& s, std::uint64_t h)
{
    // h is the starting value, so the result of one hash can seed another, as uuid() does.
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

} // namespace

std::string describeStatus(std::uint32_t code)
{
    switch (code) {
    case 101:
        return "the scanner is not ready (no paper in the feeder, or a cover open)";
    case 103:
        return "paper jam";
    case 129:
        return "no scanner found, or it does not answer";
    case 162:
        return "another program is using the scanner";
    case 164:
        return "the lamp is still warming up";
    case 177:
    case 251:
        return "the lamp has failed";
    case 188:
        return "the scan was cancelled";
    default:
        return "the scanner reports error " + std::to_string(code);
    }
}

bool Scanner::load(const std::string& library, std::string& error)
{
    library_ = library;
    return api_.load(library, error, kCalls);
}

bool Scanner::open()
{
    DeviceState s = state();
    // A driver keeps the device it opened (or found none on) until it is unloaded: every look after
    // the first loads it afresh, so that a scanner that came back (power, cable, a restarted bus)
    // is found.
    if (looked_) {
        (void)api_.TerminateDriver();
        api_.unload();
        std::string error;
        if (!api_.load(library_, error, kCalls)) {
            s.present = false;
            s.busyElsewhere = false;
            s.reason = "cannot load the driver: " + error;
            setState(s);
            return false;
        }
    }
    looked_ = true;
    // Both calls answer 1 for success, and the second runs only after the first. Code 162 means
    // that another program holds the scanner, so it still counts as present although open() fails;
    // any other code counts as absent.
    if (api_.InitializeDriver() != 1 || api_.InitializeScanner() != 1) {
        const std::uint32_t code = api_.status();
        s.present = code == 162;
        s.busyElsewhere = code == 162;
        s.reason = code == 162 ? describeStatus(code) : "no scanner found (status " + std::to_string(code) + ")";
        setState(s);
        return false;
    }
    if (api_.GetScannerAbility(&ability_) != 1) {
        s.present = false;
        s.reason = describeStatus(api_.status());
        setState(s);
        return false;
    }
    // Set anew on each successful look, so that extended data from an earlier one is not used for
    // a scanner without it. The second call is made only when the basic record announces it.
    haveEx_ = ability_.ExtendedAvailable != 0 && api_.GetScannerAbilityEx(&abilityEx_) == 1;
    known_ = true;
    s = DeviceState{};
    s.present = true;
    s.adf = AdfState::None; // unknown until the feeder is read
    setState(s);
    return true;
}

DeviceState Scanner::state() const
{
    std::lock_guard lock(stateMutex_);
    return state_;
}

// Replaces the whole state, so an updater starts from a copy taken with state(), as
// refreshFeeder() does. The lock covers only the assignment, not the time between the two.
void Scanner::setState(const DeviceState& s)
{
    std::lock_guard lock(stateMutex_);
    state_ = s;
}

bool Scanner::refreshFeeder(std::uint32_t& code)
{
    DeviceState s = state();
    std::uint8_t adf = 0;
    // A failed call still tells something: 129 means gone, 162 in use elsewhere, 177 and 251 a
    // failed lamp. Any code but 129 leaves the scanner present, and any but 162 leaves the feeder
    // state as it was.
    if (api_.GetADFStatus(&adf) != 1) {
        code = api_.status();
        s.busyElsewhere = code == 162;
        s.present = code != 129;
        s.lampFailed = code == 177 || code == 251;
        s.reason = describeStatus(code);
        if (code == 162)
            s.adf = AdfState::None; // unknown while another program has the scanner
        setState(s);
        return false;
    }
    code = 0;
    s.present = true;
    s.busyElsewhere = false;
    s.lampFailed = false;
    s.reason.clear();
    s.adf = !hasFeeder() ? AdfState::None : adf == 1 ? AdfState::Loaded : AdfState::Empty;
    setState(s);
    return true;
}

std::string Scanner::makeAndModel() const
{
    if (haveEx_)
        return text(abilityEx_.Vendor, 8) + " " + text(abilityEx_.Product, 16);
    return text(ability_.ShortModelName, 8);
}

std::string Scanner::uuid() const
{
    // A name-based identifier (RFC 9562 version 8) of what the scanner says it is and where it
    // answers, so that it stays the same across restarts of the server.
    std::string identity = makeAndModel();
    if (haveEx_)
        identity += "|" + text(abilityEx_.InterfaceName, 12) + "|" + text(abilityEx_.DeviceNumber, 8);
    // Two chained 64-bit hashes give the 16 bytes: the second starts from the first's result and
    // covers a longer string. Changing the identity text, the suffix or a constant changes the
    // identifiers that scanners already have.
    const std::uint64_t a = fnv(identity, 0xcbf29ce484222325ull);
    const std::uint64_t b = fnv(identity + "#tvscand", a ^ 0x9e3779b97f4a7c15ull);
    std::uint8_t u[16];
    for (int i = 0; i < 8; ++i) {
        u[i] = static_cast<std::uint8_t>(a >> (56 - 8 * i));
        u[8 + i] = static_cast<std::uint8_t>(b >> (56 - 8 * i));
    }
    // Puts the version 8 in the high half of byte 6 and the variant bits 10 on top of byte 8: 3c
    // becomes 8c, and ff becomes bf.
    u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x80);
    u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                  u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return out;
}

std::uint32_t Scanner::maxWidth(InputSource s) const
{
    return s == InputSource::Platen ? ability_.FlatbedWidth : ability_.FeederWidth;
}

std::uint32_t Scanner::maxHeight(InputSource s) const
{
    return s == InputSource::Platen ? ability_.FlatbedLength : ability_.FeederLength;
}

std::vector<unsigned> Scanner::resolutions() const
{
    std::vector<unsigned> out;
    // An XResolution of 600 offers 75 to 600 and leaves out 1200. scanRecord() accepts no
    // resolution outside this list.
    for (unsigned r : {75u, 100u, 150u, 200u, 300u, 400u, 600u, 1200u}) {
        if (r <= ability_.XResolution)
            out.push_back(r);
    }
    return out;
}

std::vector<ColourMode> Scanner::colourModes() const
{
    std::vector<ColourMode> out{ColourMode::BlackAndWhite1, ColourMode::Grayscale8, ColourMode::RGB24};
    if (hasSixteenBits()) {
        out.push_back(ColourMode::Grayscale16);
        out.push_back(ColourMode::RGB48);
    }
    return out;
}

std::optional<AP> Scanner::scanRecord(const ScanSettings& s, std::string& error) const
{
    if (s.source == InputSource::Platen && !hasFlatbed()) {
        error = "this scanner has no platen";
        return std::nullopt;
    }
    if (s.source == InputSource::Feeder && !hasFeeder()) {
        error = "this scanner has no feeder";
        return std::nullopt;
    }
    if (s.duplex && (s.source != InputSource::Feeder || !hasDuplex())) {
        error = "duplex scanning needs the duplex feeder";
        return std::nullopt;
    }
    const auto modes = colourModes();
    if (std::find(modes.begin(), modes.end(), s.mode) == modes.end()) {
        error = std::string(colourModeName(s.mode)) + " is not offered by this scanner";
        return std::nullopt;
    }
    const auto res = resolutions();
    if (s.xResolution != s.yResolution || std::find(res.begin(), res.end(), s.xResolution) == res.end()) {
        error = "resolution " + std::to_string(s.xResolution) + "x" + std::to_string(s.yResolution) +
                " is not one of the offered resolutions";
        return std::nullopt;
    }
    struct Type {
        std::uint8_t scanMode, bits;
    };
    const Type t = s.mode == ColourMode::BlackAndWhite1 ? Type{0, 1}
                 : s.mode == ColourMode::Grayscale8     ? Type{2, 8}
                 : s.mode == ColourMode::Grayscale16    ? Type{2, 16}
                 : s.mode == ColourMode::RGB24          ? Type{4, 24}
                                                        : Type{4, 48};
    const std::uint32_t maxW = maxWidth(s.source), maxH = maxHeight(s.source);
    // Without a region: a letter page, or the source where it is smaller (as tvscan).
    const std::uint32_t left = s.haveRegion ? s.left : 0, top = s.haveRegion ? s.top : 0;
    // In 1/300 inch, 2550 by 3300 is 8.5 by 11 inches.
    const std::uint32_t width = s.haveRegion ? s.width : std::min<std::uint32_t>(maxW, 2550);
    const std::uint32_t height = s.haveRegion ? s.height : std::min<std::uint32_t>(maxH, 3300);
    if (left + width > maxW || top + height > maxH) {
        error = "the region does not fit the " + std::string(s.source == InputSource::Platen ? "platen" : "feeder") +
                " (" + std::to_string(maxW) + " x " + std::to_string(maxH) + " in 1/300 inch)";
        return std::nullopt;
    }
    std::uint32_t granularity = 1;
    if (haveEx_) {
        granularity = t.scanMode == 4 ? abilityEx_.GranularityColour
                    : t.scanMode == 2 ? abilityEx_.GranularityGrey
                                      : abilityEx_.GranularityBiLevel;
    }
    // Line art has 8 pixels to a byte, so its step is at least 8, and at least 1 elsewhere; the
    // lower bound also keeps a reported granularity of 0 out of the division below.
    granularity = std::max<std::uint32_t>(granularity, t.bits < 8 ? 8u / t.bits : 1u);
    const unsigned dpi = s.xResolution;
    // Multiplies before dividing to keep precision, then rounds down to the step. A width of 2550
    // at 200 dpi gives 1700 pixels, or 1696 with a step of 8; a height of 3300 gives 2200 lines.
    const std::uint32_t pixels = width * dpi / 300 / granularity * granularity;
    const std::uint32_t lines = height * dpi / 300;
    // A row may hold 32768 bytes. At 1200 dpi a region 2550 wide has 10200 pixels: 30600 bytes in
    // RGB24 pass, 61200 in RGB48 do not. A region narrower than one step ends up with 0 pixels and
    // is refused too.
    if (pixels == 0 || lines == 0 || pixels > 65535 || lines > 32767 ||
        std::uint64_t{pixels} * t.bits / 8 > 32768) {
        error = std::to_string(pixels) + " x " + std::to_string(lines) +
                " pixels is outside what the scanner can deliver";
        return std::nullopt;
    }
    AP ap{};
    ap.Left = static_cast<std::uint16_t>(left);
    ap.Top = static_cast<std::uint16_t>(top);
    ap.Width = static_cast<std::uint16_t>(width);
    ap.Length = static_cast<std::uint16_t>(height);
    ap.PixelNum = static_cast<std::uint16_t>(pixels);
    ap.LineNum = static_cast<std::uint16_t>(lines);
    ap.ScanMode = t.scanMode;
    ap.ScanMethod = s.source == InputSource::Platen ? 0 : s.duplex ? 4 : 1;
    ap.BitsPerPixel = t.bits;
    ap.ScanSpeed = 1;
    ap.HTPatternNo = 1;
    ap.Highlight = 255;
    ap.ExtScanParam = 0x9000;
    ap.XResolution = static_cast<std::uint16_t>(dpi);
    ap.YResolution = static_cast<std::uint16_t>(dpi);
    // Line art compares with the threshold, which the scanner takes from the brightness byte.
    if (s.mode == ColourMode::BlackAndWhite1) {
        // A threshold of 0 becomes -128, 128 becomes 0 and 255 becomes 127. Without one the byte
        // stays 0, which is the same as 128; a brightness sent with line art is not used.
        if (s.threshold)
            ap.Brightness = static_cast<std::int8_t>(std::clamp(*s.threshold, 0, 255) - 128);
    } else if (s.brightness) {
        // Clamped before the cast, since 1000 as a signed byte would turn into -24.
        ap.Brightness = static_cast<std::int8_t>(std::clamp(*s.brightness, -127, 127));
    }
    if (s.contrast)
        ap.Contrast = static_cast<std::int8_t>(std::clamp(*s.contrast, -127, 127));
    return ap;
}

} // namespace tovarin::tvscand

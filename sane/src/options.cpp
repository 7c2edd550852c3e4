// Option descriptors and values, their constraints and the reload flags, and the page they describe.
#include "options.h"

#include "abilities/scanner_abilities.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <strings.h>

namespace tovarin::sane {

// Derives a scanner's capabilities from its ability records, offers them as a table of SANE
// options, and turns the current values into one page request for the driver. The constructor runs
// build(), which fills lists, descriptors and default values; after that control() reads and
// changes values, and frame() computes a page from them without changing them. The enumerators are
// positions in both descriptors_ and values_, so their order must match the order of the add calls
// in build(). Mode and source are kept as strings instead, and changing either refreshes which
// options are active; a new source also moves the geometry limits.
enum Options::Index : SANE_Int {
    kNumOptions = 0,
    kModeGroup,
    kMode,
    kDepth,
    kResolution,
    kSource,
    kPreview,
    kGeometryGroup,
    kTlX,
    kTlY,
    kBrX,
    kBrY,
    kEnhancementGroup,
    kBrightness,
    kContrast,
    kThreshold,
    kSensorsGroup,
    kFirstButton,
};

namespace {

constexpr const char* kLineart = "Lineart";
constexpr const char* kHalftone = "Halftone";
constexpr const char* kGray4 = "4-bit Gray";
constexpr const char* kGray = "Gray";
constexpr const char* kColor = "Color";
constexpr const char* kFlatbed = "Flatbed";
constexpr const char* kAdf = "ADF";
constexpr const char* kAdfDuplex = "ADF Duplex";

// Reads a fixed-width field that may lack a terminator, so at most n bytes are looked at. Trailing
// spaces go too, so an all-blank field becomes empty and the caller's fallback applies.
std::string trimmed(const char* p, std::size_t n)
{
    std::string s(p, strnlen(p, n));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

// Fixed-point values carry 16 fraction bits.
SANE_Fixed mmFromUnits(std::uint32_t units) { return static_cast<SANE_Fixed>(units * 25.4 / 300.0 * 65536.0); }

// Inverse of mmFromUnits, with negative positions taken as 0. Rounding matters because mmFromUnits
// truncates: 2550 units become 14149222 (215.9 mm), which converts back to slightly under 2550 and
// would be cut to 2549.
std::uint32_t unitsFromMm(SANE_Fixed mm)
{
    return static_cast<std::uint32_t>(std::lround(std::max(0.0, mm / 65536.0 * 300.0 / 25.4)));
}

// A group heading carries no value, and control() refuses it, but it still takes an index like an
// option.
SANE_Option_Descriptor group(const char* title)
{
    SANE_Option_Descriptor d{};
    d.name = "";
    d.title = title;
    d.desc = "";
    d.type = SANE_TYPE_GROUP;
    d.cap = 0;
    d.size = 0;
    return d;
}

// Common base for options with a value: one word in size, settable by software. Callers replace
// size for strings and cap for read-only options. Only the pointers are stored, so the texts must
// outlive the descriptor.
SANE_Option_Descriptor word(const char* name, const char* title, const char* desc, SANE_Value_Type type, SANE_Unit unit)
{
    SANE_Option_Descriptor d{};
    d.name = name;
    d.title = title;
    d.desc = desc;
    d.type = type;
    d.unit = unit;
    d.size = sizeof(SANE_Word);
    d.cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    return d;
}

// Buffer size for a string option, terminator included: the longest mode, "4-bit Gray", has 10
// characters and gives 11. The closing null entry of the list is skipped.
std::size_t longest(const std::vector<SANE_String_Const>& list)
{
    std::size_t n = 0;
    for (const char* s : list)
        if (s != nullptr)
            n = std::max(n, std::strlen(s));
    return n + 1;
}

} // namespace

// Without the extended record, duplex and 16-bit stay off, the granularities keep their defaults,
// and the names come from the fallbacks below.
ScannerCaps capsFromAbilities(const AbilityRecord& ability, const AbilityRecordEx* ex, unsigned buttons)
{
    ScannerCaps c;
    if (ex != nullptr) {
        c.vendor = trimmed(ex->Vendor, 8);
        c.model = trimmed(ex->Product, 16);
    }
    if (c.vendor.empty())
        c.vendor = "Tovarin";
    if (c.model.empty())
        c.model = trimmed(ability.ShortModelName, 8);
    c.flatbedWidth = ability.FlatbedWidth;
    c.flatbedLength = ability.FlatbedLength;
    c.feederWidth = ability.FeederWidth;
    c.feederLength = ability.FeederLength;
    c.flatbed = c.flatbedWidth != 0 && c.flatbedLength != 0;
    c.feeder = abilities::DecodePaperPaths(ability).feeder;
    // Duplex also requires the feeder, so a duplex source is not offered without a feeder source
    // beside it.
    c.duplex = c.feeder && ex != nullptr && (ex->AbilityFlags1 & (1u << 25)) != 0;
    c.sixteenBit = ex != nullptr && (ex->BitDepths & 0x40) != 0;
    if (ex != nullptr) {
        // A zero in the record means keeping the default from ScannerCaps: 8 for bi-level, 1 for
        // grey and colour.
        if (ex->GranularityBiLevel != 0)
            c.granularityBiLevel = ex->GranularityBiLevel;
        if (ex->GranularityGrey != 0)
            c.granularityGrey = ex->GranularityGrey;
        if (ex->GranularityColour != 0)
            c.granularityColour = ex->GranularityColour;
    }
    std::vector<SANE_Word> reported{ability.XResolution, ability.BaseResolution};
    if (ex != nullptr) {
        reported.push_back(ex->Resolution1X);
        reported.push_back(ex->Resolution2X);
    }
    // The list holds at least the two values of the basic record, so there is a maximum to take.
    // If nothing positive was reported, 300 becomes the limit.
    SANE_Word top = *std::max_element(reported.begin(), reported.end());
    if (top <= 0)
        top = 300;
    // Common resolutions up to the highest reported one are offered together with the reported
    // ones. Reports of 600, 240 and 0 give 75, 100, 150, 200, 240, 300, 400 and 600.
    std::vector<SANE_Word> list{75, 100, 150, 200, 300, 400, 600, 1200, 2400};
    list.insert(list.end(), reported.begin(), reported.end());
    std::erase_if(list, [top](SANE_Word r) { return r <= 0 || r > top; });
    // unique() removes only neighbouring duplicates, so the sort must come first. build() and
    // frame() also rely on the ascending order, taking the front as the lowest resolution.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    c.resolutions = std::move(list);
    // Session::sensor keeps button presses as bits of a single byte, which leaves room for 8.
    c.buttons = std::min(buttons, 8u);
    return c;
}

Options::Options(ScannerCaps caps, std::function<bool(unsigned)> readSensor)
    : caps_(std::move(caps)), readSensor_(std::move(readSensor))
{
    // The descriptors made here point at this object's own lists and ranges, so the object must
    // stay in place while they are in use.
    build();
}

// Each list is completed before its data() goes into a descriptor, because a later push_back could
// move the storage and leave the descriptor dangling. Sources and button names are appended
// without clearing, so this must run once per object.
void Options::build()
{
    modeList_ = {kLineart, kHalftone, kGray4, kGray, kColor, nullptr};
    // The order here decides the default source, since the first entry is selected below: the
    // flatbed when there is one, otherwise the feeder.
    if (caps_.flatbed)
        sourceList_.push_back(kFlatbed);
    if (caps_.feeder)
        sourceList_.push_back(kAdf);
    if (caps_.duplex)
        sourceList_.push_back(kAdfDuplex);
    if (sourceList_.empty())
        sourceList_.push_back(kFlatbed); // a scanner reporting no area still gets a (refused) source
    // The null entry ends the list for frontends and for the search loop in control().
    sourceList_.push_back(nullptr);
    // A SANE word list starts with its length: resolutions 75, 100 and 150 are stored as 3, 75,
    // 100, 150.
    resolutionList_ = {static_cast<SANE_Word>(caps_.resolutions.size())};
    resolutionList_.insert(resolutionList_.end(), caps_.resolutions.begin(), caps_.resolutions.end());
    if (caps_.resolutions.empty())
        resolutionList_ = {1, 300};
    // The first number is again the count, so the choices are 8 and 16, or 1 and 8. Both contain
    // the default of 8.
    depthList_ = caps_.sixteenBit ? std::vector<SANE_Word>{2, 8, 16} : std::vector<SANE_Word>{1, 8};
    // Brightness and contrast share this range, which fits the signed bytes that frame() writes
    // them to.
    brightnessRange_ = {-127, 127, 1};
    thresholdRange_ = {0, 255, 1};

    descriptors_.clear();
    auto add = [this](SANE_Option_Descriptor d) { descriptors_.push_back(d); };
    SANE_Option_Descriptor n = word("", "Number of options",
                                    "Read-only option that specifies how many options a specific device supports.",
                                    SANE_TYPE_INT, SANE_UNIT_NONE);
    // Without the soft-select bit, control() refuses to set this option.
    n.cap = SANE_CAP_SOFT_DETECT;
    add(n);
    add(group("Scan Mode"));

    SANE_Option_Descriptor d = word("mode", "Scan mode", "Selects the scan mode (e.g., lineart, monochrome, or color).",
                                    SANE_TYPE_STRING, SANE_UNIT_NONE);
    d.size = static_cast<SANE_Int>(longest(modeList_));
    d.constraint_type = SANE_CONSTRAINT_STRING_LIST;
    d.constraint.string_list = modeList_.data();
    add(d);

    d = word("depth", "Bit depth", "Number of bits per sample, typical values are 1 for \"line-art\" and 8 for multibit scans.",
             SANE_TYPE_INT, SANE_UNIT_BIT);
    d.constraint_type = SANE_CONSTRAINT_WORD_LIST;
    d.constraint.word_list = depthList_.data();
    add(d);

    d = word("resolution", "Scan resolution", "Sets the resolution of the scanned image.", SANE_TYPE_INT, SANE_UNIT_DPI);
    d.constraint_type = SANE_CONSTRAINT_WORD_LIST;
    d.constraint.word_list = resolutionList_.data();
    add(d);

    d = word("source", "Scan source", "Selects the scan source (such as a document-feeder).", SANE_TYPE_STRING,
             SANE_UNIT_NONE);
    d.size = static_cast<SANE_Int>(longest(sourceList_));
    d.constraint_type = SANE_CONSTRAINT_STRING_LIST;
    d.constraint.string_list = sourceList_.data();
    add(d);

    d = word("preview", "Preview", "Request a preview-quality scan.", SANE_TYPE_BOOL, SANE_UNIT_NONE);
    add(d);

    add(group("Geometry"));
    const char* names[] = {"tl-x", "tl-y", "br-x", "br-y"};
    const char* titles[] = {"Top-left x", "Top-left y", "Bottom-right x", "Bottom-right y"};
    const char* descs[] = {"Top-left x position of scan area.", "Top-left y position of scan area.",
                           "Bottom-right x position of scan area.", "Bottom-right y position of scan area."};
    // The descriptors hold the addresses of the two ranges, so when clampGeometry() rewrites them
    // for another source, the new limits show without rebuilding anything.
    for (int i = 0; i < 4; ++i) {
        d = word(names[i], titles[i], descs[i], SANE_TYPE_FIXED, SANE_UNIT_MM);
        d.constraint_type = SANE_CONSTRAINT_RANGE;
        d.constraint.range = i % 2 == 0 ? &xRange_ : &yRange_;
        add(d);
    }

    add(group("Enhancement"));
    d = word("brightness", "Brightness", "Controls the brightness of the acquired image.", SANE_TYPE_INT, SANE_UNIT_NONE);
    d.constraint_type = SANE_CONSTRAINT_RANGE;
    d.constraint.range = &brightnessRange_;
    add(d);
    d = word("contrast", "Contrast", "Controls the contrast of the acquired image.", SANE_TYPE_INT, SANE_UNIT_NONE);
    d.constraint_type = SANE_CONSTRAINT_RANGE;
    d.constraint.range = &brightnessRange_;
    add(d);
    d = word("threshold", "Threshold", "Select minimum-brightness to get a white point", SANE_TYPE_INT, SANE_UNIT_NONE);
    d.constraint_type = SANE_CONSTRAINT_RANGE;
    d.constraint.range = &thresholdRange_;
    add(d);

    if (caps_.buttons != 0) {
        add(group("Sensors"));
        // Taken after the group heading was added, so it is the index of button 0. It stays 0 when
        // there are no buttons, which control() uses as the sign for none.
        firstButton_ = static_cast<SANE_Int>(descriptors_.size());
        static constexpr const char* known[] = {"scan-button", "copy", "email"};
        static constexpr const char* knownTitles[] = {"Scan button", "Copy button", "E-mail button"};
        // All names are stored before the next loop takes their c_str(). Growing the vector moves
        // the strings, and a pointer taken earlier could then dangle.
        for (unsigned i = 0; i < caps_.buttons; ++i) {
            // Buttons beyond the three named ones are numbered from 1, so i = 3 becomes
            // "button-4".
            buttonNames_.push_back(i < 3 ? known[i] : "button-" + std::to_string(i + 1));
            buttonTitles_.push_back(i < 3 ? knownTitles[i] : "Button " + std::to_string(i + 1));
        }
        for (unsigned i = 0; i < caps_.buttons; ++i) {
            d = word(buttonNames_[i].c_str(), buttonTitles_[i].c_str(),
                     "Whether this front-panel button was pressed since the last time it was read.", SANE_TYPE_BOOL,
                     SANE_UNIT_NONE);
            // Hard select marks a value changed only at the device, so control() allows reading it
            // but not setting it.
            d.cap = SANE_CAP_HARD_SELECT | SANE_CAP_SOFT_DETECT | SANE_CAP_ADVANCED;
            add(d);
        }
    }

    // One slot per descriptor keeps the indexes equal. The slots of groups, mode and source stay 0
    // and unused.
    values_.assign(descriptors_.size(), 0);
    values_[kNumOptions] = count();
    mode_ = kColor;
    source_ = sourceList_.front();
    values_[kDepth] = 8;
    // Picks the highest resolution not above 300, relying on ascending order: 75, 200, 400 gives
    // 200. If all are above 300, the lowest stays.
    const auto& res = caps_.resolutions;
    values_[kResolution] = res.empty() ? 300 : res.front();
    for (SANE_Word r : res)
        if (r <= 300)
            values_[kResolution] = r;
    values_[kThreshold] = 128;
    // Sets the ranges from source_, so it must run after source_ is chosen and before the range
    // maxima and defaultBottom() are read.
    clampGeometry();
    values_[kTlX] = values_[kTlY] = 0;
    values_[kBrX] = xRange_.max;
    values_[kBrY] = defaultBottom();
    updateActivity();
}

// The strings hold only entries from the option lists, so exact comparison is enough. The flatbed
// is the remaining case.
Source Options::source() const
{
    if (source_ == kAdf)
        return Source::Feeder;
    if (source_ == kAdfDuplex)
        return Source::Duplex;
    return Source::Flatbed;
}

Mode Options::mode() const
{
    if (mode_ == kLineart)
        return Mode::Lineart;
    if (mode_ == kHalftone)
        return Mode::Halftone;
    if (mode_ == kGray4)
        return Mode::Gray4;
    if (mode_ == kGray)
        return Mode::Gray;
    return Mode::Color;
}

// Both feeder sources, simplex and duplex, use the feeder's measures.
std::uint16_t Options::areaWidth() const { return source() == Source::Flatbed ? caps_.flatbedWidth : caps_.feederWidth; }

std::uint16_t Options::areaLength() const
{
    return source() == Source::Flatbed ? caps_.flatbedLength : caps_.feederLength;
}

// Reads yRange_, so the range must already belong to the current source. A paper length of 3300
// units gives 279.4 mm, or the range's end if that is shorter.
SANE_Word Options::defaultBottom() const
{
    if (source() == Source::Flatbed || caps_.paperLength == 0)
        return yRange_.max;
    return std::min(yRange_.max, mmFromUnits(caps_.paperLength));
}

// Pulls edges beyond the new source's area back to its limit. It never moves an edge outward, so a
// larger area alone does not enlarge the page.
void Options::clampGeometry()
{
    xRange_ = {0, mmFromUnits(areaWidth()), 0};
    yRange_ = {0, mmFromUnits(areaLength()), 0};
    for (SANE_Int i : {kTlX, kBrX})
        values_[i] = std::clamp(values_[i], xRange_.min, xRange_.max);
    for (SANE_Int i : {kTlY, kBrY})
        values_[i] = std::clamp(values_[i], yRange_.min, yRange_.max);
}

// An inactive option can be neither read nor set through control(), but its value is kept and is
// there again when the mode returns.
void Options::updateActivity()
{
    auto set = [this](SANE_Int i, bool active) {
        if (active)
            descriptors_[i].cap &= ~SANE_CAP_INACTIVE;
        else
            descriptors_[i].cap |= SANE_CAP_INACTIVE;
    };
    // Depth is a choice only in grey and colour; the other modes have a fixed number of bits.
    const Mode m = mode();
    set(kDepth, m == Mode::Gray || m == Mode::Color);
    // Line art compares with the threshold, which the scanner takes from the brightness byte.
    set(kBrightness, m != Mode::Lineart);
    set(kThreshold, m == Mode::Lineart);
    set(kContrast, true);
}

// The pointer stays usable for the object's lifetime because the table does not grow after
// build(). Its contents can change when control() switches mode or source.
const SANE_Option_Descriptor* Options::descriptor(SANE_Int index) const
{
    if (index < 0 || index >= count())
        return nullptr;
    return &descriptors_[static_cast<std::size_t>(index)];
}

// info is cleared first, so a refused call leaves no stale flags. Unknown indexes, groups and
// inactive options are rejected before the action is looked at.
SANE_Status Options::control(SANE_Int index, SANE_Action action, void* value, SANE_Int* info)
{
    if (info != nullptr)
        *info = 0;
    if (index < 0 || index >= count())
        return SANE_STATUS_INVAL;
    const SANE_Option_Descriptor& d = descriptors_[static_cast<std::size_t>(index)];
    if (d.type == SANE_TYPE_GROUP || !SANE_OPTION_IS_ACTIVE(d.cap))
        return SANE_STATUS_INVAL;
    if (action == SANE_ACTION_GET_VALUE) {
        if (value == nullptr)
            return SANE_STATUS_INVAL;
        // The caller's buffer must hold the option's full size, as the terminator is copied too.
        if (index == kMode || index == kSource) {
            const std::string& s = index == kMode ? mode_ : source_;
            std::memcpy(value, s.c_str(), s.size() + 1);
            return SANE_STATUS_GOOD;
        }
        SANE_Word v = values_[static_cast<std::size_t>(index)];
        // Asking the sensor has an effect: Session::sensor clears the press it reports, so a
        // second read gives false until the button is pressed again.
        if (firstButton_ != 0 && index >= firstButton_)
            v = readSensor_ && readSensor_(static_cast<unsigned>(index - firstButton_)) ? SANE_TRUE : SANE_FALSE;
        std::memcpy(value, &v, sizeof v);
        return SANE_STATUS_GOOD;
    }
    // Only setting is left at this point, so an automatic-value request is refused as well.
    if (action != SANE_ACTION_SET_VALUE || !SANE_OPTION_IS_SETTABLE(d.cap) || value == nullptr)
        return SANE_STATUS_INVAL;

    SANE_Int flags = 0;
    if (d.type == SANE_TYPE_STRING) {
        // The value is at most the option's size, terminated or not.
        const auto* text = static_cast<const char*>(value);
        const std::string wanted(text, strnlen(text, static_cast<std::size_t>(d.size)));
        const SANE_String_Const* list = d.constraint.string_list;
        const char* match = nullptr;
        // Case is ignored in the search, but the list's own spelling is stored, because mode() and
        // source() compare exactly: "color" is kept as "Color".
        for (; *list != nullptr; ++list)
            if (strcasecmp(*list, wanted.c_str()) == 0)
                match = *list;
        if (match == nullptr)
            return SANE_STATUS_INVAL;
        if (wanted != match)
            flags |= SANE_INFO_INEXACT;
        std::string& target = index == kMode ? mode_ : source_;
        if (target != match) {
            // A bottom edge left at the old source's default follows to the new source's.
            const bool atDefault = index == kSource && values_[kBrY] == defaultBottom();
            // defaultBottom() depends on source_ and its range, so the comparison above must come
            // before this assignment and the new ranges after it.
            target = match;
            flags |= SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
            if (index == kSource) {
                // Clamping can only shorten the page. When the new source is longer, the bottom
                // edge reaches its default only through the assignment that follows.
                clampGeometry();
                if (atDefault)
                    values_[kBrY] = defaultBottom();
            }
            updateActivity();
        }
    } else {
        SANE_Word v = 0;
        // Copied bytewise, so the caller's pointer need not be aligned for a word.
        std::memcpy(&v, value, sizeof v);
        if (d.type == SANE_TYPE_BOOL && v != SANE_FALSE && v != SANE_TRUE)
            return SANE_STATUS_INVAL;
        if (d.constraint_type == SANE_CONSTRAINT_RANGE) {
            // Out-of-range values are moved to the nearest limit rather than refused: a brightness
            // of 200 becomes 127 and is flagged inexact.
            const SANE_Word c = std::clamp(v, d.constraint.range->min, d.constraint.range->max);
            if (c != v)
                flags |= SANE_INFO_INEXACT;
            v = c;
        } else if (d.constraint_type == SANE_CONSTRAINT_WORD_LIST) {
            const SANE_Word* list = d.constraint.word_list;
            // Entry 0 is the count, so values start at 1. The nearest one wins, and on a tie the
            // earlier: 250 between 200 and 300 becomes 200.
            SANE_Word best = list[1];
            for (SANE_Word i = 1; i <= list[0]; ++i)
                if (std::abs(static_cast<long>(list[i]) - v) < std::abs(static_cast<long>(best) - v))
                    best = list[i];
            if (best != v)
                flags |= SANE_INFO_INEXACT;
            v = best;
        }
        // Setting the same value again asks for no reload. Numeric options leave the descriptors
        // as they are, so only the parameters need reloading.
        if (values_[static_cast<std::size_t>(index)] != v) {
            values_[static_cast<std::size_t>(index)] = v;
            flags |= SANE_INFO_RELOAD_PARAMS;
        }
        // The caller gets back the value actually stored.
        if (flags & SANE_INFO_INEXACT)
            std::memcpy(value, &v, sizeof v);
    }
    if (info != nullptr)
        *info = flags;
    return SANE_STATUS_GOOD;
}

// Fills out even when the size check at the end refuses the page, since Session::parameters uses
// the result as an estimate and ignores the status. Only a source the scanner lacks returns early,
// with empty parameters.
SANE_Status Options::frame(Frame& out) const
{
    out = Frame{};
    out.source = source();
    if ((out.source == Source::Flatbed && !caps_.flatbed) || (out.source != Source::Flatbed && !caps_.feeder))
        return SANE_STATUS_INVAL;
    std::uint32_t x0 = unitsFromMm(values_[kTlX]), x1 = unitsFromMm(values_[kBrX]);
    std::uint32_t y0 = unitsFromMm(values_[kTlY]), y1 = unitsFromMm(values_[kBrY]);
    // The corners may be given in either order; swapping keeps the unsigned widths below from
    // wrapping.
    if (x0 > x1)
        std::swap(x0, x1);
    if (y0 > y1)
        std::swap(y0, y1);
    x1 = std::min<std::uint32_t>(x1, areaWidth());
    y1 = std::min<std::uint32_t>(y1, areaLength());

    const Mode m = mode();
    // A depth of 16 stays stored when the mode changes to one without that choice, so the mode is
    // checked again here.
    const bool deep = values_[kDepth] == 16 && (m == Mode::Gray || m == Mode::Color);
    std::uint8_t scanMode = 0, bits = 1;
    std::uint32_t granularity = caps_.granularityBiLevel;
    switch (m) {
    case Mode::Lineart:
        break;
    case Mode::Halftone:
        scanMode = 1;
        break;
    case Mode::Gray4:
        scanMode = 2, bits = 4, granularity = caps_.granularityGrey;
        break;
    case Mode::Gray:
        scanMode = 2, bits = deep ? 16 : 8, granularity = caps_.granularityGrey;
        break;
    case Mode::Color:
        scanMode = 4, bits = deep ? 48 : 24, granularity = caps_.granularityColour;
        break;
    }
    // Whole bytes per line: 8 pixels per byte in line art, 2 in 4-bit grey.
    granularity = std::max<std::uint32_t>({granularity, 1, bits < 8 ? 8u / bits : 1u});
    SANE_Word dpi = values_[kResolution];
    // Preview overrides the chosen resolution with the lowest, which is the front of the ascending
    // list.
    if (values_[kPreview] == SANE_TRUE && !caps_.resolutions.empty())
        dpi = caps_.resolutions.front();

    const std::uint32_t width = x1 - x0, length = y1 - y0;
    // Multiplying first keeps the fraction of an inch: 2550 units at 200 dpi are 1700 pixels. They
    // are then rounded down to the granularity, so 8 gives 212 * 8 = 1696.
    const std::uint32_t pixels = width * static_cast<std::uint32_t>(dpi) / 300 / granularity * granularity;
    const std::uint32_t lines = length * static_cast<std::uint32_t>(dpi) / 300;
    // bits covers a whole pixel, all three channels in colour: 1696 pixels at 24 bits are 5088
    // bytes.
    const std::uint32_t driverBytes = pixels * bits / 8;
    // For duplex both sides count against the line limit, while the parameters and the record
    // carry the lines of one side.
    const std::uint32_t scannerLines = out.source == Source::Duplex ? 2 * lines : lines;

    out.driverBytesPerLine = driverBytes;
    out.expandNibbles = m == Mode::Gray4;
    out.swap16 = deep;
    out.params.format = m == Mode::Color ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    out.params.last_frame = SANE_TRUE;
    out.params.pixels_per_line = static_cast<SANE_Int>(pixels);
    out.params.lines = static_cast<SANE_Int>(lines);
    // Depth is per sample, not per pixel: 48-bit colour reports 16, and 4-bit grey reports 8
    // because it is widened before it is handed out.
    out.params.depth = bits == 1 ? 1 : deep ? 16 : 8;
    // Widened grey takes one byte per pixel, twice the driver's line: 1700 pixels are 850 bytes
    // from the driver and 1700 for the frontend.
    out.params.bytes_per_line = static_cast<SANE_Int>(out.expandNibbles ? pixels : driverBytes);

    AP& ap = out.ap;
    // The area is in 1/300 inch whatever the resolution; PixelNum and LineNum count dots at the
    // chosen one.
    ap.Left = static_cast<std::uint16_t>(x0);
    ap.Top = static_cast<std::uint16_t>(y0);
    ap.Width = static_cast<std::uint16_t>(width);
    ap.Length = static_cast<std::uint16_t>(length);
    ap.PixelNum = static_cast<std::uint16_t>(pixels);
    ap.LineNum = static_cast<std::uint16_t>(lines);
    ap.ScanMode = scanMode;
    ap.ScanMethod = out.source == Source::Flatbed ? 0 : out.source == Source::Feeder ? 1 : 4;
    ap.BitsPerPixel = bits;
    ap.ScanSpeed = 1;
    ap.Contrast = static_cast<std::int8_t>(values_[kContrast]);
    // Shifting by 128 maps the threshold's 0 to 255 onto -128 to 127, exactly a signed byte; the
    // default 128 becomes 0.
    ap.Brightness = static_cast<std::int8_t>(m == Mode::Lineart ? values_[kThreshold] - 128 : values_[kBrightness]);
    ap.HTPatternNo = 1;
    ap.Highlight = 255;
    ap.ExtScanParam = 0x9000; // the resolutions below are meant as given
    ap.XResolution = static_cast<std::uint16_t>(dpi);
    ap.YResolution = static_cast<std::uint16_t>(dpi);

    // The record's fields are 16 bits wide and the driver reads at most 65535 bytes per line.
    if (pixels == 0 || lines == 0 || pixels > 65535 || scannerLines > 65535 || driverBytes > 65535)
        return SANE_STATUS_INVAL;
    return SANE_STATUS_GOOD;
}

} // namespace tovarin::sane

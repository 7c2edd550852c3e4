// Command-line parsing of tvscan.
#include "options.h"

#include "tools/exit_codes.h"


#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace tovarin::tvscan {
namespace {

// Names are stored in lower case and in the spelling that parseOptions normalises to, because the
// lookup there is an exact comparison. The last number of each row is the bits per pixel, which
// later checks use to tell colour (24) from colour48 (48), as both share scan mode 4. The mode
// names are repeated by hand in the unknown-mode message and in usage(), so a new row needs both
// updated.
constexpr ImageType kTypes[] = {
    {"lineart", 0, 1}, {"halftone", 1, 1}, {"grey4", 2, 4},     {"grey", 2, 8},
    {"grey16", 2, 16}, {"colour", 4, 24},  {"colour48", 4, 48},
};

std::string lower(std::string s)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char holds for non-ASCII bytes on many platforms.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Accepts a whole string of decimal digits and nothing else. std::from_chars skips no blanks and
// takes no plus sign, and for an unsigned target no minus sign either. A value too large for
// unsigned comes back as an error code, so it yields nullopt instead of wrapping.
std::optional<unsigned> number(const std::string& text)
{
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Comparing end with the end of the text refuses trailing characters: "300dpi" parses as 300
    // but stops at the "d".
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return v;
}

// Parses a finite, non-negative number that fills the whole string. Zero passes here, so a caller
// that needs a positive size must test for that itself, as parseGeometry does for width and
// length.
std::optional<double> decimal(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod also understands "inf" and "nan", and returns an infinity on overflow; the isfinite
    // test turns all of these away.
    if (end != text.c_str() + text.size() || !std::isfinite(v) || v < 0)
        return std::nullopt;
    return v;
}

// Converts to units of 1/300 inch, the same units as the paperSize table. For example 210 mm /
// 25.4 * 300 = 2480.3, rounded to 2480, which is the A4 width there. The unit does not depend on
// the --resolution value.
std::uint32_t fromMillimetres(double mm) { return static_cast<std::uint32_t>(std::lround(mm / 25.4 * 300.0)); }

// WxH[+L+T] in millimetres.
std::optional<Area> parseGeometry(const std::string& text)
{
    // For "210x297+10+5", x is 3 and plus is 7, so the width is "210" and the length is the three
    // characters from index 4, "297". Only a lower-case x separates them.
    const auto x = text.find('x');
    if (x == std::string::npos)
        return std::nullopt;
    // The search starts at the x, so a plus sign within the width text is not mistaken for the
    // start of the offset.
    const auto plus = text.find('+', x);
    const auto w = decimal(text.substr(0, x));
    const auto h = decimal(text.substr(x + 1, plus == std::string::npos ? std::string::npos : plus - x - 1));
    if (!w || !h || *w <= 0 || *h <= 0)
        return std::nullopt;
    Area a{0, 0, fromMillimetres(*w), fromMillimetres(*h)};
    if (plus != std::string::npos) {
        // The offset is all or nothing: once one plus sign is there, a second must follow, so
        // "210x297+10" is refused. A third plus sign ends up in the text of the top offset and
        // makes decimal() fail.
        const auto plus2 = text.find('+', plus + 1);
        if (plus2 == std::string::npos)
            return std::nullopt;
        const auto l = decimal(text.substr(plus + 1, plus2 - plus - 1));
        const auto t = decimal(text.substr(plus2 + 1));
        if (!l || !t)
            return std::nullopt;
        a.left = fromMillimetres(*l);
        a.top = fromMillimetres(*t);
    }
    // A positive size can still round to nothing: 0.04 mm is 0.47 units and becomes 0. The earlier
    // check on millimetres does not catch that.
    if (a.width == 0 || a.length == 0)
        return std::nullopt;
    return a;
}

// Serves both the --format value and the file extension without its dot, which is why it knows
// "tif" and the pbm, pgm and ppm variants as well as the names listed in the help.
std::optional<FileFormat> formatNamed(const std::string& name)
{
    const std::string n = lower(name);
    if (n == "png")
        return FileFormat::Png;
    if (n == "tiff" || n == "tif")
        return FileFormat::Tiff;
    if (n == "pnm" || n == "pbm" || n == "pgm" || n == "ppm")
        return FileFormat::Pnm;
    if (n == "pdf")
        return FileFormat::Pdf;
    return std::nullopt;
}

} // namespace

// Looks the name up without regard to case and gives an area at offset 0,0. Sizes are in 1/300
// inch, so letter, 8.5 by 11 inches, is 2550 by 3300. An unknown name gives nullopt, which
// parseOptions turns into an error.
std::optional<Area> paperSize(const std::string& name)
{
    static const struct {
        const char* name;
        std::uint32_t width, length;
    } papers[] = {
        {"letter", 2550, 3300}, {"legal", 2550, 4200}, {"executive", 2175, 3150}, {"a3", 3508, 4961},
        {"a4", 2480, 3508},     {"a5", 1748, 2480},    {"a6", 1240, 1748},        {"b5", 2079, 2953},
    };
    const std::string n = lower(name);
    for (const auto& p : papers)
        if (n == p.name)
            return Area{0, 0, p.width, p.length};
    return std::nullopt;
}

// Tells whether outputName would put a page number into this pattern. It has to read percent
// sequences the same way as outputName; if the two drift apart, a pattern could pass the check in
// parseOptions and still give several pages the same name.
bool patternNumbersPages(const std::string& pattern)
{
    // Writing the bound as i + 1 < size keeps an empty pattern from underflowing and leaves out a
    // lone percent sign at the end, which cannot start a sequence.
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] != '%')
            continue;
        std::size_t j = i + 1;
        if (pattern[j] == '%') {
            // Steps over the second percent sign, so that "%%d" counts as a literal percent sign
            // followed by a "d" and not as a page number.
            i = j;
            continue;
        }
        while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])))
            ++j;
        // When no "d" follows the digits, the scan resumes right after the percent sign. In "%5%d"
        // the first sequence fails and the second is still found.
        if (j < pattern.size() && pattern[j] == 'd')
            return true;
    }
    return false;
}

// Builds the file name for one page by copying the pattern and replacing %d (with an optional
// width), %s and %%. Any other sequence is kept as written. With the pattern "scan-%03d", page 7
// and PNG the result is "scan-007.png".
std::string outputName(const std::string& pattern, unsigned page, const std::string& side, FileFormat format)
{
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A percent sign in last place is copied like an ordinary character, which also guarantees
        // that pattern[j] below exists.
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        std::size_t j = i + 1;
        // A leading zero selects zero padding, while the digit loop still reads it as part of the
        // width: "%03d" gives width 3 and "007", "%3d" gives width 3 and two blanks before the 7.
        const bool zero = pattern[j] == '0';
        unsigned width = 0;
        while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])))
            width = width * 10 + static_cast<unsigned>(pattern[j++] - '0');
        if (j < pattern.size() && pattern[j] == 'd') {
            std::string digits = std::to_string(page);
            // The width is a minimum. Page 1234 under "%03d" stays "1234", and the test also keeps
            // the unsigned subtraction from wrapping.
            if (digits.size() < width)
                digits.insert(0, width - digits.size(), zero ? '0' : ' ');
            out += digits;
            // Moves to the last character of the sequence; the loop's own increment then steps
            // past it.
            i = j;
        } else if (j == i + 1 && pattern[j] == 's') {
            out += side;
            i = j;
        } else if (j == i + 1 && pattern[j] == '%') {
            out += '%';
            i = j;
        } else {
            // Only the percent sign is written and i stays put, so the characters after it are
            // copied by the following rounds.
            out += '%';
        }
    }
    // An extension already present is kept whatever the format is, so "page.v1" stays as it is
    // even for PNG. The test runs on the expanded name, not on the pattern.
    if (std::filesystem::path(out).extension().empty()) {
        // Indexed by the enum's numeric value, so the order here must follow the declaration of
        // FileFormat.
        static const char* const ext[] = {".png", ".tif", ".pnm", ".pdf"};
        out += ext[static_cast<int>(format)];
    }
    return out;
}

// Works in two stages. The loop reads the arguments from left to right into o, a repeated option
// replacing the earlier value; args must not include the program name, since its first entry is
// already read as an option. After the loop come the checks that involve several options, so the
// order on the command line does not matter to them. The first problem found ends the parse with
// nullopt and a message in error. --help and --version merely set a flag, so a later bad argument
// still fails the parse.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error)
{
    Options o;
    bool formatGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Fetches the argument after the current option and advances i, so the loop does not read
        // it again as an option. The next argument is taken as it stands, even if it is empty or
        // starts with a dash. The reference a keeps naming the option itself, which the messages
        // rely on.
        auto value = [&](std::string& v) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            v = args[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else if (a == "-L" || a == "--list") {
            o.list = true;
        } else if (a == "--verify") {
            o.verify = true;
        } else if (a == "--no-progress") {
            o.progress = false;
        } else if (a == "--virtual") {
            if (!value(o.virtualSpec))
                return std::nullopt;
        } else if (a == "-s" || a == "--source") {
            if (!value(v))
                return std::nullopt;
            const std::string s = lower(v);
            if (s == "flatbed")
                o.source = SourceKind::Flatbed;
            else if (s == "feeder" || s == "adf")
                o.source = SourceKind::Feeder;
            else if (s == "duplex")
                o.source = SourceKind::Duplex;
            else {
                error = "unknown source \"" + v + "\" (flatbed, feeder, duplex)";
                return std::nullopt;
            }
        } else if (a == "-m" || a == "--mode") {
            if (!value(v))
                return std::nullopt;
            std::string m = lower(v);
            // American spellings are mapped onto the table's names by swapping the prefix:
            // "gray16" becomes "grey16", and "color48" below becomes "colour48". v keeps the
            // user's own spelling for the error message.
            if (m == "gray" || m == "gray4" || m == "gray16")
                m.replace(0, 4, "grey");
            if (m == "color" || m == "color48")
                m.replace(0, 5, "colour");
            const auto it = std::find_if(std::begin(kTypes), std::end(kTypes), [&](const ImageType& t) { return m == t.name; });
            if (it == std::end(kTypes)) {
                error = "unknown mode \"" + v + "\" (lineart, halftone, grey4, grey, grey16, colour, colour48)";
                return std::nullopt;
            }
            o.type = *it;
        } else if (a == "-r" || a == "--resolution") {
            if (!value(v))
                return std::nullopt;
            const auto d = number(v);
            // The range test comes before the narrowing below; 2400 fits easily into 16 bits,
            // whereas an unchecked unsigned might not.
            if (!d || *d < 25 || *d > 2400) {
                error = "resolution must be a number of dots per inch from 25 to 2400";
                return std::nullopt;
            }
            o.dpi = static_cast<std::uint16_t>(*d);
        } else if (a == "-p" || a == "--paper") {
            if (!value(v))
                return std::nullopt;
            // --paper and --geometry write the same field, so whichever comes last on the command
            // line decides the area.
            o.area = paperSize(v);
            if (!o.area) {
                error = "unknown paper size \"" + v + "\" (letter, legal, executive, a3, a4, a5, a6, b5)";
                return std::nullopt;
            }
        } else if (a == "-g" || a == "--geometry") {
            if (!value(v))
                return std::nullopt;
            o.area = parseGeometry(v);
            if (!o.area) {
                error = "geometry must be WIDTHxLENGTH[+LEFT+TOP] in millimetres, e.g. 210x297+0+0";
                return std::nullopt;
            }
        } else if (a == "-o" || a == "--output") {
            if (!value(o.output))
                return std::nullopt;
            // value() lets an empty argument through, so the pattern needs its own test.
            if (o.output.empty()) {
                error = "the output pattern is empty";
                return std::nullopt;
            }
        } else if (a == "-f" || a == "--format") {
            if (!value(v))
                return std::nullopt;
            const auto f = formatNamed(v);
            if (!f) {
                error = "unknown format \"" + v + "\" (png, tiff, pnm, pdf)";
                return std::nullopt;
            }
            o.format = *f;
            // Remembers that the format was named outright, so the extension is not consulted
            // after the loop. "--format png --output x.tif" therefore writes PNG data under the
            // name x.tif.
            formatGiven = true;
        } else if (a == "--colour-profile" || a == "--color-profile") {
            if (!value(v))
                return std::nullopt;
            o.colourProfile = v;
        } else if (a == "--output-profile") {
            if (!value(v))
                return std::nullopt;
            o.outputProfile = v;
        } else if (a == "--parts-arithmetic") {
            o.partsArithmetic = true;
        } else if (a == "--compression") {
            if (!value(v))
                return std::nullopt;
            // Unlike modes, sources and formats, this value is compared without lowering its case,
            // so "Fast" is refused.
            if (v != "fast" && v != "best") {
                error = "unknown compression \"" + v + "\" (fast, best)";
                return std::nullopt;
            }
            o.compression = v == "fast" ? Compression::Fast : Compression::Best;
        } else if (a == "-n" || a == "--pages") {
            if (!value(v))
                return std::nullopt;
            const auto n = number(v);
            // Zero is refused because o.pages == 0 means that no limit was given; the page-count
            // check near the end of this function depends on that.
            if (!n || *n == 0) {
                error = "--pages needs a number of pages above 0";
                return std::nullopt;
            }
            o.pages = *n;
        } else if (a == "--lamp-wait") {
            if (!value(v))
                return std::nullopt;
            const auto n = number(v);
            // Zero is a valid answer here, unlike for --pages.
            if (!n) {
                error = "--lamp-wait needs a number of seconds";
                return std::nullopt;
            }
            o.lampWait = *n;
        } else if (a == "--library") {
            if (!value(o.library))
                return std::nullopt;
        } else if (const OptionMatch m = parseDocumentOption(args, i, o.steps, error); m != OptionMatch::NotMine) {
            // The document options are tried after all the options above, so a name handled there
            // never reaches parseDocumentOption. NotMine falls through to the unknown-option
            // message.
            if (m == OptionMatch::Bad)
                return std::nullopt;
        } else {
            error = "unknown option \"" + a + "\" (see --help)";
            return std::nullopt;
        }
    }
    // True when the user chose a format, by --format or by an extension. It is false for a bare
    // pattern such as "scan-%03d", where o.format still holds its default, and settleDocumentSteps
    // is told the difference.
    const bool formatAsked = formatGiven || !std::filesystem::path(o.output).extension().empty();
    if (!formatGiven) {
        const std::string ext = std::filesystem::path(o.output).extension().string();
        if (!ext.empty()) {
            // The extension includes its dot, hence substr(1). It is taken from the raw pattern:
            // "scan.%03d" has the extension ".%03d", which names no format, so it is an error
            // unless --format is given.
            const auto f = formatNamed(ext.substr(1));
            if (!f) {
                error = "cannot tell the file format from \"" + ext + "\"; give --format";
                return std::nullopt;
            }
            o.format = *f;
        }
    }
    // Both tests are needed: colour48 has scan mode 4 as well, but 48 bits per pixel.
    if (!o.colourProfile.empty() && !(o.type.scanMode == 4 && o.type.bitsPerPixel == 24)) {
        error = "--colour-profile works on colour scans of 8 bits per channel (--mode colour)";
        return std::nullopt;
    }
    // This runs before the next check, so the conflict between the two options is reported only
    // once a colour profile is known to be present.
    if ((!o.outputProfile.empty() || o.partsArithmetic) && o.colourProfile.empty()) {
        error = "--output-profile and --parts-arithmetic go with --colour-profile";
        return std::nullopt;
    }
    if (!o.outputProfile.empty() && o.partsArithmetic) {
        error = "--parts-arithmetic converts into sRGB only; leave out --output-profile";
        return std::nullopt;
    }
    if (!o.colourProfile.empty() && o.verify) {
        error = "--verify compares the scanner's own colours; leave out --colour-profile";
        return std::nullopt;
    }
    // Passes on depths 1, 8 and 24 and turns the others into 0: lineart and halftone both give 1,
    // while grey4, grey16 and colour48 give 0.
    const int pageType = o.type.bitsPerPixel == 1 || o.type.bitsPerPixel == 8 || o.type.bitsPerPixel == 24
                             ? o.type.bitsPerPixel
                             : 0;
    bool makePdf = false;
    // Must run after the format has been derived from --format or the extension, and before the
    // check for several pages. A switch to PDF through makePdf changes the answer of
    // collectsPages, and with it whether a pattern without %d is acceptable.
    if (!settleDocumentSteps(o.steps, o.format == FileFormat::Pdf, formatAsked, pageType, o.verify, makePdf, error))
        return std::nullopt;
    if (makePdf)
        o.format = FileFormat::Pdf;
    if (o.verify && o.virtualSpec.empty()) {
        error = "--verify needs --virtual: only the virtual scanner knows what the page must be";
        return std::nullopt;
    }
    // Duplex counts as several pages even with --pages 1. A feeder counts when no limit was set,
    // and a limit above 1 counts for any source.
    const bool several = o.source == SourceKind::Duplex || o.pages > 1 ||
                         (o.pages == 0 && o.source == SourceKind::Feeder);
    // Keeps pages from sharing one file name. With the feeder, "out.png" is refused, while
    // "out.pdf" passes because its pages are gathered in one file.
    if (several && !patternNumbersPages(o.output) && !collectsPages(o)) {
        error = "the output pattern needs %d (page number) when more than one page is scanned";
        return std::nullopt;
    }
    return o;
}

// True when all pages go into one file: the format is TIFF or PDF and the pattern has no page
// number. It reads options.format, so the answer is final only after parseOptions has settled the
// format.
bool collectsPages(const Options& options)
{
    return (options.format == FileFormat::Tiff || options.format == FileFormat::Pdf) &&
           !patternNumbersPages(options.output);
}

// Joins the fixed text with the document-step help and the exit-code table, which are kept
// elsewhere. Names, limits and defaults in the fixed text are written by hand and must be changed
// together with parseOptions and the tables above.
std::string usage()
{
    // The text holds literal percent sequences such as %d and %%, so it must be printed as plain
    // data and not used as a printf format. Being a raw string, it ends at the first closing
    // parenthesis directly followed by a double quote, a pair the help text must therefore avoid.
    return R"(Usage: tvscan [OPTIONS]
       tvscan service COMMAND ...   (technician commands: NVM, flash, PRNU, edge data;
                                     "tvscan service --help" lists them)

Scans pages from a Tovarin scanner through the scanner driver library (libscanlink32.so) and
writes them as PNG, TIFF, PNM or PDF files.

Options:
  -L, --list             show the scanner the driver finds, with its sources and image types
  -s, --source SOURCE    flatbed, feeder or duplex (default: flatbed if the scanner has one)
  -m, --mode MODE        lineart, halftone, grey4, grey, grey16, colour (default), colour48
                         (grey16 and colour48 where the scanner offers 16 bits per channel)
  -r, --resolution DPI   dots per inch, 25 to 2400 (default 300)
  -p, --paper NAME       letter, legal, executive, a3, a4, a5, a6, b5
  -g, --geometry WxL[+X+Y]
                         scan area in millimetres: width x length, offset from the top left
                         (default: letter, or the source where it is smaller)
  -o, --output PATTERN   file names: %d, %03d ... the page number, %s the side (front, rear,
                         page), %% a percent sign; the format's extension is added when missing
                         (default scan-%03d)
  -f, --format FORMAT    png, tiff (bi-level pages in Group 4), pnm or pdf (default: from
                         the output extension, else png); with tiff and pdf a pattern without
                         a page number puts every page into one file
      --colour-profile FILE
                         correct the colours of each page by an ICC scanner profile (or a
                         33-point .dat table) through libcolorfit, into sRGB as the ICC
                         encodings define it; PNG pages are tagged sRGB, TIFF and PDF pages
                         embed the sRGB profile
      --output-profile FILE
                         convert into the RGB space of this display profile (matrix and tone
                         curves) instead of sRGB; pages embed it
      --parts-arithmetic keep libcolorfit's historical arithmetic (linear RGB nodes with the sRGB
                         curve applied afterwards), for comparison with older scans
      --compression C    fast (default: PNG at zlib level 1 with run-length matching and the
                         Sub filter, TIFF deflate level 1) or best (the libraries' default
                         levels: smaller files, PNG several times slower); TIFF pages are
                         deflated in 64 KB strips with the horizontal predictor
  -n, --pages N          stop after N pages (default: every sheet in the feeder; one page
                         from the flatbed); a duplex sheet gives two pages
      --lamp-wait SEC    how long to wait for a warming lamp (default 60)
      --virtual SPEC     scan from a virtual scanner started for this run instead of an
                         attached one; SPEC names its model and options, e.g. TR5200D,
                         "TR5200D:sheets=3", "TVB4Wide:rev=5.11"
      --verify           with --virtual: compare every page with the document the virtual
                         scanner holds and report whether they are equal
      --library PATH     the driver library to load
      --no-progress      no progress bar
  -h, --help             show this text
      --version          show the program's version

)" + std::string(kDocumentStepsUsage) + R"(
Without --virtual, tvscan scans from a scanner attached to this machine; with no scanner
attached it reports "no scanner found" (exit status 3). A virtual scanner can also be served
by tvemu for any number of runs (see tvemu --help).

Ctrl-C stops the scan cleanly, also while the driver waits for the scanner; the page being
read is not written. A verified page that differs gives exit status 1.

)" + std::string(tools::kExitCodeTable) + R"(
Example (three duplex colour sheets from a virtual scanner, checked):
  tvscan --virtual "TR5200D:sheets=3" --source duplex --mode colour --resolution 150 \
         --output "sheet-%02d-%s.png" --verify
)";
}

} // namespace tovarin::tvscan

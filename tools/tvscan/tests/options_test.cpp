// tvscan's command line: options, paper sizes, geometry and output names.
#include "options.h"

#include <gtest/gtest.h>

namespace tovarin::tvscan {
namespace {

// Checks command-line parsing and output naming without running a scan. parse hands the arguments,
// without a program name, to parseOptions, which returns no options for a refused line and
// explains itself in an error text; callers that want the text pass why. Accepted lines are
// compared field by field, refused ones by a fragment of the reason, so the wording around it may
// change.
std::optional<Options> parse(std::vector<std::string> args, std::string* why = nullptr)
{
    std::string error;
    auto o = parseOptions(args, error);
    if (why != nullptr)
        *why = error;
    return o;
}

TEST(Options, ScanSettings)
{
    // No -f is given, so the .tiff extension has to select the format, and the spelling gray16 has
    // to be accepted for grey16.
    const auto o = parse({"--virtual", "TR5200D:sheets=3", "-s", "duplex", "-m", "gray16", "-r", "150", "-p", "A4",
                          "-o", "out/p%02d-%s.tiff", "--verify", "--no-progress", "-n", "4", "--compression", "best"});
    // Stops here on refusal, since reading an empty optional is undefined.
    ASSERT_TRUE(o);
    EXPECT_EQ(o->virtualSpec, "TR5200D:sheets=3");
    EXPECT_EQ(o->source, SourceKind::Duplex);
    EXPECT_STREQ(o->type.name, "grey16");
    EXPECT_EQ(o->type.scanMode, 2);
    EXPECT_EQ(o->type.bitsPerPixel, 16);
    EXPECT_EQ(o->dpi, 150);
    ASSERT_TRUE(o->area);
    // Areas are in 1/300 inch whatever -r says: 210 mm / 25.4 * 300 = 2480.3 and 297 mm gives
    // 3507.9, both rounded to the nearest unit.
    EXPECT_EQ(o->area->width, 2480u);
    EXPECT_EQ(o->area->length, 3508u);
    EXPECT_EQ(o->format, FileFormat::Tiff);
    EXPECT_TRUE(o->verify);
    EXPECT_FALSE(o->progress);
    EXPECT_EQ(o->pages, 4u);
    EXPECT_EQ(o->compression, Compression::Best);
    EXPECT_EQ(parse({})->compression, Compression::Fast);
}

TEST(Options, GeometryInMillimetres)
{
    const auto o = parse({"-g", "101.6x50.8+25.4+12.7"});
    ASSERT_TRUE(o);
    // 101.6 mm is 4 inches, hence 1200 units; the offsets of 25.4 and 12.7 mm become 300 and 150.
    EXPECT_EQ(o->area->width, 1200u);
    EXPECT_EQ(o->area->length, 600u);
    EXPECT_EQ(o->area->left, 300u);
    EXPECT_EQ(o->area->top, 150u);
    EXPECT_EQ(parse({"-g", "210x297"})->area->left, 0u);
}

TEST(Options, RefusedCommandLines)
{
    // Among the less obvious rows, 10x10+5 has one offset where two are needed, and page%s is
    // refused for two pages because %s does not number them.
    const struct {
        std::vector<std::string> args;
        const char* reasonPart;
    } cases[] = {
        {{"--bogus"}, "unknown option"},
        {{"-r"}, "needs a value"},
        {{"-r", "10"}, "resolution"},
        {{"-r", "3x0"}, "resolution"},
        {{"-m", "sepia"}, "unknown mode"},
        {{"-s", "glass"}, "unknown source"},
        {{"-p", "quarto"}, "unknown paper"},
        {{"-g", "0x10"}, "geometry"},
        {{"-g", "10x10+5"}, "geometry"},
        {{"-g", "-5x10"}, "geometry"},
        {{"-o", "scan.jpg"}, "file format"},
        {{"-f", "gif"}, "unknown format"},
        {{"--compression", "max"}, "unknown compression"},
        {{"-n", "0"}, "--pages"},
        {{"--verify"}, "--virtual"},
        {{"-s", "duplex", "-o", "page.png"}, "%d"},
        {{"-s", "feeder", "-o", "page"}, "%d"},
        {{"-n", "2", "-o", "page%s"}, "%d"},
        {{"--output-profile", "d.icc"}, "go with --colour-profile"},
        {{"--parts-arithmetic"}, "go with --colour-profile"},
        {{"--colour-profile", "s.icc", "--parts-arithmetic", "--output-profile", "d.icc"}, "sRGB only"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(parse(c.args, &why)) << c.args[0];
        EXPECT_NE(why.find(c.reasonPart), std::string::npos) << why;
    }
}

TEST(Options, OutputNames)
{
    // The rows cover zero and blank padding, %% as one percent sign, an unknown %q kept as it is,
    // and a dot in a directory name, which does not count as an extension.
    const struct {
        const char* pattern;
        unsigned page;
        const char* side;
        FileFormat format;
        const char* name;
    } cases[] = {
        {"scan-%03d", 7, "page", FileFormat::Png, "scan-007.png"},
        {"p%d-%s", 12, "rear", FileFormat::Tiff, "p12-rear.tif"},
        {"p%4d.pnm", 3, "front", FileFormat::Pnm, "p   3.pnm"},
        {"100%%-%d", 1, "page", FileFormat::Png, "100%-1.png"},
        {"odd%q%d", 2, "page", FileFormat::Png, "odd%q2.png"},
        {"dir.d/x%d", 5, "page", FileFormat::Png, "dir.d/x5.png"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outputName(c.pattern, c.page, c.side, c.format), c.name) << c.pattern;
    EXPECT_TRUE(patternNumbersPages("a%02db"));
    // The first two signs form a literal percent, which leaves a plain d.
    EXPECT_FALSE(patternNumbersPages("a%%d"));
    EXPECT_FALSE(patternNumbersPages("a%s"));
}

} // namespace
} // namespace tovarin::tvscan

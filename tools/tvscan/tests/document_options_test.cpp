// tvscan's document-step options: what each sets, what recognition does to the format, and the
// command lines refused.
#include "options.h"

#include <gtest/gtest.h>

namespace tovarin::tvscan {
namespace {

// Checks how command lines with document steps are parsed, both the options they produce and the
// reasons for refusal. The helper runs parseOptions and hands the reason back through `why` when a
// test wants it. The tests walk tables of argument lists, so a new case is usually one more row.
std::optional<Options> parse(std::vector<std::string> args, std::string* why = nullptr)
{
    std::string error;
    auto o = parseOptions(args, error);
    if (why != nullptr)
        *why = error;
    return o;
}

TEST(DocumentOptions, StepsAndTheFormatRecognitionImplies)
{
    const auto none = parse({});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->steps.any());

    const auto all = parse({"--deskew", "--rotate", "auto", "--skip-blank", "--ocr", "eng+deu", "-o", "batch"});
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->steps.deskew);
    EXPECT_TRUE(all->steps.rotate);
    // --skip-blank without a value gives 0.001 and leaves the next argument alone. The -1 makes an
    // unset value fail the comparison instead of throwing.
    EXPECT_DOUBLE_EQ(all->steps.skipBlank.value_or(-1), 0.001);
    EXPECT_EQ(all->steps.ocr, "eng+deu");
    // Neither -f nor an extension on "batch" names a format here, so --ocr decides it.
    EXPECT_EQ(all->format, FileFormat::Pdf) << "recognition without a chosen format makes PDF";

    const struct {
        std::vector<std::string> args;
        FileFormat format;
        TextSidecar sidecar;
    } formats[] = {
        {{"--ocr", "eng", "-o", "x.tiff"}, FileFormat::Tiff, TextSidecar::None}, // refused below without a sidecar
        {{"--ocr", "eng", "-o", "x.png", "--ocr-sidecar", "hocr"}, FileFormat::Png, TextSidecar::Hocr},
        {{"--ocr", "eng", "-f", "pnm", "--ocr-sidecar", "text"}, FileFormat::Pnm, TextSidecar::Text},
        {{"--ocr", "eng", "-f", "pdf", "--ocr-sidecar", "text"}, FileFormat::Pdf, TextSidecar::Text},
        {{"--deskew", "-o", "p%d"}, FileFormat::Png, TextSidecar::None},
    };
    for (const auto& f : formats) {
        std::string why;
        const auto o = parse(f.args, &why);
        // Tiff in the table marks the row expected to be refused; its reason must point to the
        // sidecar option. The other rows go on to the checks below.
        if (f.format == FileFormat::Tiff) {
            EXPECT_FALSE(o);
            EXPECT_NE(why.find("--ocr-sidecar"), std::string::npos) << why;
            continue;
        }
        ASSERT_TRUE(o) << why;
        EXPECT_EQ(o->format, f.format) << f.args.back();
        EXPECT_EQ(o->steps.sidecar, f.sidecar) << f.args.back();
    }
    EXPECT_DOUBLE_EQ(parse({"--skip-blank=0.05"})->steps.skipBlank.value_or(-1), 0.05);
}

TEST(DocumentOptions, RefusedCommandLines)
{
    // Each row pairs a command line with a fragment of its reason, so the wording around that
    // fragment can change without breaking the test.
    const struct {
        std::vector<std::string> args;
        const char* reasonPart;
    } cases[] = {
        {{"--rotate", "90"}, "auto"},
        {{"--rotate"}, "needs a value"},
        {{"--skip-blank=0"}, "above 0"},
        {{"--skip-blank=2x"}, "above 0"},
        {{"--skip-blank="}, "above 0"},
        {{"--ocr", ""}, "LANG"},
        {{"--ocr", "eng+"}, "LANG"},
        {{"--ocr", "../eng"}, "LANG"},
        {{"--ocr-sidecar", "text"}, "needs --ocr"},
        {{"--ocr", "eng", "--ocr-sidecar", "pdf"}, "unknown sidecar"},
        {{"--deskew", "-m", "grey16"}, "lineart, halftone, grey and colour"},
        {{"--skip-blank", "-m", "grey4"}, "lineart, halftone, grey and colour"},
        {{"--deskew", "--verify", "--virtual", "TR5200D"}, "leave out the document steps"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(parse(c.args, &why)) << c.args.front();
        // Matching the reason as well as the refusal shows that the line failed for the intended
        // cause and not for some other one.
        EXPECT_NE(why.find(c.reasonPart), std::string::npos) << c.args.front() << ": " << why;
    }
}

} // namespace
} // namespace tovarin::tvscan

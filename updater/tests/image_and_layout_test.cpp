// The built-in image's layout, image matching and the scaled message layout rules.
#include "updater/dialogs.h"
#include "updater/firmware_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tovarin::updater {
namespace {

// Checks the pure functions behind the update: finding and matching the identification inside an
// image, preparing message text, and computing the geometry of a scaled message. No window or
// scanner is involved. The matching and layout tests run tables of cases, with the case name
// traced so that a failure shows which row it came from.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(FirmwareImage, SizeHeaderAndIdentification) {
    const auto image = FirmwareImage();
    ASSERT_EQ(image.size(), 184472u);
    EXPECT_EQ(std::memcmp(image.data(), "%!SC", 4), 0);
    const auto product = bytes("TR5200D         ");
    const auto at = findProduct(image, product);
    ASSERT_TRUE(at.has_value());
    // The next check reads from 8 bytes before the product, so a smaller offset would leave the
    // image. The 28 bytes compared are 8 of vendor, 16 of padded product and 4 of version.
    ASSERT_GE(*at, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + *at - 8), 28), kFirmwareIdentification);
    EXPECT_EQ(matchImage(image, product), ImageMatch::Matches);
}

TEST(FirmwareImage, Matching) {
    struct Case {
        const char* name;
        std::string image;
        std::string product;
        ImageMatch expected;
    };
    const std::string pad(40, '\x01');
    // The product is compared over its full 16 bytes, trailing spaces included, and the vendor
    // before it plays no part. Once the product is found, a version that differs or is cut off by
    // the end of the image gives WrongVersion; a product that is not found gives WrongModel.
    const std::vector<Case> cases = {
        {"match", pad + "TOVARIN TR5200D         1.34" + pad, "TR5200D         ", ImageMatch::Matches},
        {"other model", pad + "TOVARIN TR5200D         1.34" + pad, "TR6000          ", ImageMatch::WrongModel},
        {"padding counts", pad + "TOVARIN TR5200D         1.34" + pad, "TR5200D        X", ImageMatch::WrongModel},
        {"other version", pad + "TOVARIN TR5200D         1.35" + pad, "TR5200D         ", ImageMatch::WrongVersion},
        {"first occurrence only",
         pad + "TR5200D         1.20" + pad + "TR5200D         1.34", "TR5200D         ", ImageMatch::WrongVersion},
        {"product at the very end", pad + "TR5200D         ", "TR5200D         ", ImageMatch::WrongVersion},
        {"image shorter than the product", "TR5200D", "TR5200D         ", ImageMatch::WrongModel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matchImage(bytes(c.image), bytes(c.product)), c.expected);
    }
}

TEST(MessageText, DoubledAmpersandAndLines) {
    EXPECT_EQ(displayText("power off && power on"), "power off & power on");
    // Pairs are taken from the left: the first two of the three ampersands become one and the
    // third stays, giving two. A lone ampersand is kept.
    EXPECT_EQ(displayText("a &&& b & c"), "a && b & c");
    // A line break at the end opens one more, empty line.
    EXPECT_EQ(messageLines("one\ntwo\n"), (std::vector<std::string>{"one", "two", ""}));
    EXPECT_EQ(messageLines("single"), (std::vector<std::string>{"single"}));
}

TEST(ScaledMessageLayout, Rules) {
    struct Case {
        const char* name;
        MessageMetrics metrics;
        MessageGeometry expected;
    };
    // Shared by the cases: the image spans 8 to 40 vertically, and each text line takes 23 in the
    // label, the line height of 20 plus 3.
    MessageMetrics base;
    base.lineHeight = 20;
    base.textHeight = 20;
    base.image = {8, 8, 32, 32};
    base.labelLeft = 50;
    base.labelTop = 8;

    MessageMetrics twoLines = base;
    twoLines.lineWidths = {300, 420};
    twoLines.captionWidth = 200;
    twoLines.buttonTextWidths = {40, 60};

    MessageMetrics wideCaption = base;
    wideCaption.lineWidths = {100};
    wideCaption.captionWidth = 400;
    wideCaption.buttonTextWidths = {30};

    // The caption is wider than the text, but by less than the label's left edge: the label keeps
    // the text's width instead of the caption width minus its left edge.
    MessageMetrics slightlyWiderCaption = base;
    // 320 - 50 = 270 is less than the text's 300, so the label stays 300 wide.
    slightlyWiderCaption.lineWidths = {300};
    slightlyWiderCaption.captionWidth = 320;
    slightlyWiderCaption.buttonTextWidths = {30};

    // The expected values are the label, the buttons, then client width and height. A button is 10
    // wider than its text and 26 high. The client area ends 6 right of the label and 10 below the
    // buttons: 50 + 420 + 6 = 476 and 64 + 26 + 10 = 100 in the first case.
    const std::vector<Case> cases = {
        // label 420 x 46; client 476; buttons 50 and 70 + 6 = 126 wide, centred on 238; top max(40, 54) + 10.
        {"widest line sets the width", twoLines, {{50, 8, 420, 46}, {{175, 64, 50, 26}, {231, 64, 70, 26}}, 476, 100}},
        // caption wider: 400 - 50; one line of 23 leaves the image lower: buttons 10 below the image.
        {"wider caption", wideCaption, {{50, 8, 350, 23}, {{183, 50, 40, 26}}, 406, 86}},
        {"caption wider by less than the label's left", slightlyWiderCaption,
         {{50, 8, 300, 23}, {{158, 50, 40, 26}}, 356, 86}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto g = layoutScaledMessage(c.metrics);
        EXPECT_EQ(g.label, c.expected.label);
        EXPECT_EQ(g.buttons, c.expected.buttons);
        EXPECT_EQ(g.clientWidth, c.expected.clientWidth);
        EXPECT_EQ(g.clientHeight, c.expected.clientHeight);
    }
}

} // namespace
} // namespace tovarin::updater

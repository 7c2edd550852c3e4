// The build-time image tool: which files it accepts for embedding.
#include "platform/process.h"
#include "test_support.h"
#include "updater/firmware_image.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tovarin::updater {
namespace {

// Runs the image tool as a child process and checks that it embeds a valid image and refuses
// altered ones. The variants are derived from the built-in image, each breaking one property, and
// go in through --input. The exit code and the presence of the output file must agree. At the end,
// the source made from a file is compared with the one the tool makes without input.
TEST(FirmwareImageTool, ChecksAFileBeforeEmbeddingIt) {
    testing::TempFolder folder;
    const auto builtIn = FirmwareImage();
    const std::string good(builtIn.begin(), builtIn.end());
    const auto ident = good.find(kFirmwareIdentification);
    ASSERT_NE(ident, std::string::npos);

    struct Case {
        const char* name;
        std::string content;
        int exitCode;
    };
    std::string badHeader = good;
    badHeader[1] = '?';
    std::string otherVersion = good;
    // The identification holds 8 bytes of vendor, 16 of product and 4 of version, so the version
    // starts at 24 and the model at 8. Both replacements keep the image's length.
    otherVersion.replace(ident + 24, 4, "1.35");
    std::string otherModel = good;
    otherModel.replace(ident + 8, 7, "TR5300D");
    const std::vector<Case> cases = {
        {"the image of this build", good, 0},
        {"one byte short", good.substr(0, good.size() - 1), 1},
        {"one byte long", good + '\0', 1},
        {"header", badHeader, 1},
        {"version", otherVersion, 1},
        {"model", otherModel, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        folder.write("in.scc", c.content);
        const auto out = folder.path() / "out.cpp";
        // The accepted first case leaves out.cpp behind, which the refused cases would otherwise
        // find.
        std::filesystem::remove(out);
        const auto result = platform::runProcess(
            {FWIMAGE_GEN_PATH, "--output", out.string(), "--input", (folder.path() / "in.scc").string()});
        ASSERT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(std::filesystem::exists(out), c.exitCode == 0);
    }
    // The embedded source holds the file's bytes: embedding the built-in image gives the same
    // source as generating it.
    folder.write("in.scc", good);
    ASSERT_EQ(platform::runProcess({FWIMAGE_GEN_PATH, "--output", (folder.path() / "out.cpp").string(), "--input",
                                    (folder.path() / "in.scc").string()})
                  .exitCode,
              0);
    ASSERT_EQ(platform::runProcess({FWIMAGE_GEN_PATH, "--output", (folder.path() / "gen.cpp").string()}).exitCode, 0);
    const std::string embedded = folder.read("out.cpp");
    // A missing file reads as an empty string, so this keeps two absent outputs from passing as
    // equal.
    EXPECT_GT(embedded.size(), good.size());
    EXPECT_TRUE(embedded == folder.read("gen.cpp"));
}

} // namespace
} // namespace tovarin::updater

// The window-less mode in-process: --check, --yes, --help and their exit codes and texts.
#include "fake_aspi.h"
#include "test_support.h"
#include "updater/command_line.h"
#include "updater/firmware_image.h"
#include "updater/single_instance.h"
#include "updater/texts.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace tovarin::updater {
namespace {

using testing::FakeAspi;

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake().reset();
        folder.write("TR5200D_134.scc", "firmware");
    }
    void TearDown() override { fake().reset(); }
    static FakeAspi& fake() { return FakeAspi::instance(); }

    int run(const std::vector<std::string>& args) {
        out.str("");
        err.str("");
        UpdaterOptions options;
        options.folder = folder.path();
        options.image = FirmwareImage();
        options.progressStep = std::chrono::milliseconds(0);
        options.inquiryRetryPause = std::chrono::milliseconds(1);
        AspiChannel channel(FakeAspi::entryPoints());
        const int code = runCommandLine(args, channel, options, out, err);
        fake().settle();
        return code;
    }

    testing::InstanceLock serial;
    testing::TempFolder folder;
    std::ostringstream out;
    std::ostringstream err;
};

TEST_F(CommandLineTest, CheckReportsWithoutWriting) {
    struct Case {
        const char* name;
        std::string product;
        std::string revision;
        int exitCode;
        std::string lastLine;
    };
    const std::vector<Case> cases = {
        {"matching scanner", "TR5200D", "1.20", 0, "Firmware image: matches (version 1.34)\n"},
        {"other model", "TR6100", "1.34", 1, "Firmware image: does not match: Can't find TR5200D Scanner\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        fake().addDevice(0, 4);
        fake().setIdentity(c.product, c.revision);
        EXPECT_EQ(run({"--check"}), c.exitCode);
        const std::string text = out.str() + err.str();
        EXPECT_NE(text.find("Scanner: adapter 0, target 4\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Product: " + c.product + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Revision: " + c.revision + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find(c.lastLine), std::string::npos) << text;
        for (const auto& command : fake().commands) EXPECT_EQ(command.cdb[0], 0x12) << "nothing but INQUIRY";
    }
}

TEST_F(CommandLineTest, Failures) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void()> arrange;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"check, no scanner", {"--check"}, [] {}, std::string(kMsgCantFindScanner)},
        {"check, ASPI unusable", {"--check"}, [] { fake().supportInfo = kAspiUnusable; }, std::string(kMsgScsiError)},
        {"update, no scanner", {"--yes"}, [] {}, std::string(kMsgCantFindScanner)},
        {"update, third write fails", {"--yes"},
         [] {
             fake().addDevice(0, 0);
             fake().failingSend = 3;
         },
         std::string(kMsgUpdateFail)},
        {"update, firmware file missing", {"--yes"},
         [this] {
             fake().addDevice(0, 0);
             std::filesystem::remove(folder.path() / "TR5200D_134.scc");
         },
         "No such file or directory"},
        {"unknown option", {"--force"}, [] {}, "Usage: fwloader"},
        {"two options", {"--yes", "--check"}, [] {}, "Usage: fwloader"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        folder.write("TR5200D_134.scc", "firmware");
        c.arrange();
        EXPECT_EQ(run(c.args), 1);
        EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
    }
}

TEST_F(CommandLineTest, UpdatePrintsProgressAndTheResult) {
    fake().addDevice(0, 1);
    EXPECT_EQ(run({"--yes"}), 0) << err.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(out.str().rfind("Firmware Data :TR5200D_134.scc\nProgress: 0/1000\nProgress: 100/1000\n", 0), 0u)
        << out.str();
    EXPECT_NE(out.str().find("Progress: 1000/1000\n"
                             "Firmware update completed successfully.\n"
                             "Please power off & power on the scanner.\n"),
              std::string::npos)
        << out.str();
    std::vector<std::uint8_t> expected(FirmwareImage().begin() + 16, FirmwareImage().end());
    expected.resize(0x30000, 0);
    EXPECT_EQ(fake().flash, expected);
}

TEST_F(CommandLineTest, HelpAndSecondCopy) {
    EXPECT_EQ(run({"--help"}), 0);
    EXPECT_EQ(out.str(), commandLineUsage());

    fake().addDevice(0, 1);
    std::thread firstCopy;
    std::mutex m;
    std::condition_variable cv;
    bool holding = false;
    bool done = false;
    firstCopy = std::thread([&] {
        SingleInstance instance(kInstanceName);
        std::unique_lock lock(m);
        holding = true;
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return holding; });
    }
    EXPECT_EQ(run({"--yes"}), 1);
    EXPECT_EQ(err.str(), "this application is already run\n");
    EXPECT_TRUE(fake().commands.empty());
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    firstCopy.join();
    EXPECT_EQ(run({"--check"}), 0) << "the first copy has ended";
}

} // namespace
} // namespace tovarin::updater

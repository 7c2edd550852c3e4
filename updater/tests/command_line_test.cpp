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

// Runs the command line in-process against FakeAspi and compares the exit code, both output
// streams and the SCSI commands the fake recorded. A test first arranges the fake and the firmware
// folder, then calls run(), which builds fresh options and a fresh channel. What carries over from
// one run to the next is therefore the state of the fake and of the folder, and the table-driven
// tests reset the fake before each case.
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
        // Joins any workers the fake started, so tests can read its commands and flash afterwards
        // without taking its lock.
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
    // The image is version 1.34 throughout. Older, equal and newer scanner firmware all exit with
    // 0 because a check only reports; a different product is the one case that exits with 1. The
    // last column is searched for as a substring, so the first row can also cover the line before
    // the version.
    const std::vector<Case> cases = {
        {"older firmware in the scanner", "TR5200D", "1.20", 0,
         "Firmware image: matches (version 1.34)\nVersion: image 1.34, scanner 1.20: the image is newer; --yes "
         "writes it\n"},
        {"the same firmware", "TR5200D", "1.34", 0,
         "Version: image 1.34, scanner 1.34: the same version; --yes writes it only with --force\n"},
        {"newer firmware in the scanner", "TR5200D", "1.40", 0,
         "Version: image 1.34, scanner 1.40: the image is older; --yes writes it only with --force\n"},
        {"other model", "TR6100", "1.34", 1,
         "fwloader: Firmware image: does not match: Can't find TR5200D Scanner\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        fake().addDevice(0, 4);
        // Has to follow reset(), which puts back the identity TR5200D 1.34.
        fake().setIdentity(c.product, c.revision);
        EXPECT_EQ(run({"--check"}), c.exitCode);
        // Joined so that one search finds the text whichever stream it went to.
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
        int exitCode;
        std::string message;
    };
    // Revision 1.20 is older than the image, so an update gets past the version check and reaches
    // the writes.
    const auto scanner = [] {
        fake().addDevice(0, 0);
        fake().setIdentity("TR5200D", "1.20");
    };
    // The exit codes fall into groups: 1 for an update that failed or was refused, 2 for wrong
    // options, 3 when no scanner can be reached and 7 for a missing firmware file. The row for an
    // equal version sets no identity because reset() already supplies 1.34.
    const std::vector<Case> cases = {
        {"check, no scanner", {"--check"}, [] {}, 3, std::string(kMsgCantFindScanner)},
        {"check, ASPI unusable", {"--check"}, [] { fake().supportInfo = kAspiUnusable; }, 3,
         std::string(kMsgScsiError)},
        {"update, no scanner", {"--yes"}, [] {}, 3, std::string(kMsgCantFindScanner)},
        {"update, third write fails", {"--yes"},
         [&] {
             scanner();
             // Counted from 1: two writes succeed and are kept in the fake's flash before the
             // third returns an error.
             fake().failingSend = 3;
         },
         1, std::string(kMsgUpdateFail)},
        {"update, flash differs after writing", {"--yes"},
         [&] {
             scanner();
             // This is the last byte of the 0x30000-byte flash, so the failure is noticed only if
             // the comparison runs to the very end.
             fake().corruptReadBackAt = 0x2FFFF;
         },
         1, std::string(kMsgUpdateFail)},
        {"update, the scanner has this version", {"--yes"}, [] { fake().addDevice(0, 0); }, 1,
         "not newer than the scanner's firmware 1.34; nothing was written (--force writes it anyway)"},
        {"update, firmware file missing", {"--yes"},
         [&] {
             scanner();
             std::filesystem::remove(folder.path() / "TR5200D_134.scc");
         },
         7, folder.path().string() + "/TR5200D_134.scc: No such file or directory"},
        {"force alone", {"--force"}, [] {}, 2, "see fwloader --help"},
        {"force with check", {"--check", "--force"}, [] {}, 2, "see fwloader --help"},
        {"two modes", {"--yes", "--check"}, [] {}, 2, "see fwloader --help"},
        {"unknown option", {"--bogus"}, [] {}, 2, "see fwloader --help"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        // Written again for each case because one of them deletes the file in its arrange step,
        // which runs after this line.
        folder.write("TR5200D_134.scc", "firmware");
        c.arrange();
        EXPECT_EQ(run(c.args), c.exitCode);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(err.str().rfind("fwloader: ", 0), 0u) << "messages carry the program's name: " << err.str();
        EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
        // The two cases with this message fail during or after writing; in all the others no write
        // command may have been sent.
        if (c.message != kMsgUpdateFail) {
            for (const auto& command : fake().commands) EXPECT_NE(command.cdb[0], 0x2A) << "nothing written";
        }
    }
}

TEST_F(CommandLineTest, UpdatePrintsProgressAndTheResult) {
    // A newer image is written; --force writes one of the same version.
    for (const auto& [revision, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"1.20", {"--yes"}}, {"1.34", {"--yes", "--force"}}, {"1.40", {"--force", "--yes"}}}) {
        SCOPED_TRACE(revision);
        fake().reset();
        fake().addDevice(0, 1);
        fake().setIdentity("TR5200D", revision);
        EXPECT_EQ(run(args), 0) << err.str();
        EXPECT_EQ(err.str(), "");
        // Lines, not a redrawn bar: the output here is no terminal.
        EXPECT_EQ(out.str().rfind("Firmware Data :TR5200D_134.scc\n"
                                  "Writing the flash: piece 1 of 7\n"
                                  "Writing the flash: piece 2 of 7\n",
                                  0),
                  0u)
            << out.str();
        // Matching these lines as one string also fixes their order: the last piece is written,
        // then the read-back is announced, then its progress starts at 0.
        EXPECT_NE(out.str().find("Writing the flash: piece 7 of 7\n"
                                 "Reading the flash back to compare it with the image\n"
                                 "Progress: 0/1000\nProgress: 100/1000\n"),
                  std::string::npos)
            << out.str();
        EXPECT_NE(out.str().find("Progress: 1000/1000\n"
                                 "Firmware update completed successfully.\n"
                                 "Please power off & power on the scanner.\n"),
                  std::string::npos)
            << out.str();
        // The first 16 bytes of the image are not expected in the flash, and the rest is filled
        // with zeros up to 0x30000 bytes. Because the fake appends each write, equality also
        // proves that the pieces arrived in order, with no gap or repeat.
        std::vector<std::uint8_t> expected(FirmwareImage().begin() + 16, FirmwareImage().end());
        expected.resize(0x30000, 0);
        EXPECT_EQ(fake().flash, expected);
    }
}

TEST_F(CommandLineTest, HelpAndSecondCopy) {
    for (const char* option : {"--help", "-h"}) {
        EXPECT_EQ(run({option}), 0);
        EXPECT_EQ(out.str(), commandLineUsage(folder.path()));
    }
    // A newcomer learns where the firmware file must be, and what the exit codes mean.
    EXPECT_NE(out.str().find("  " + folder.path().string() + "/TR5200D_134.scc\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("  130  interrupted"), std::string::npos) << out.str();
    EXPECT_EQ(run({"--version"}), 0);
    EXPECT_EQ(out.str().rfind("fwloader (Tovarin scanner support) ", 0), 0u) << out.str();

    // With a scanner present, the refusal below can't be mistaken for the exit code 3 of a missing
    // one.
    fake().addDevice(0, 1);
    std::thread firstCopy;
    std::mutex m;
    std::condition_variable cv;
    bool holding = false;
    bool done = false;
    firstCopy = std::thread([&] {
        // Taken before the flag is set, so once the main thread sees holding the name is already
        // in use. It is released when the thread function returns.
        SingleInstance instance(kInstanceName);
        std::unique_lock lock(m);
        holding = true;
        cv.notify_all();
        // Waiting gives up the mutex, which lets the main thread read holding and later set done.
        cv.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return holding; });
    }
    // Not fatal on purpose: returning here would destroy a thread that has not been joined, which
    // ends the process.
    EXPECT_EQ(run({"--yes"}), 5);
    EXPECT_EQ(err.str(), "fwloader: this application is already run\n");
    EXPECT_TRUE(fake().commands.empty());
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    // The join guarantees that the first instance has been released; without it the next run could
    // still be refused with 5.
    firstCopy.join();
    EXPECT_EQ(run({"--check"}), 0) << "the first copy has ended";
}

} // namespace
} // namespace tovarin::updater

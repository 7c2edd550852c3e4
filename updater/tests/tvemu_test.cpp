// fwloader as a program against the virtual scanner on a tvemu bus, without a window.
#include "tvemu_fixture.h"
#include "platform/named_objects.h"
#include "platform/scanner_object_names.h"
#include "updater/texts.h"
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <thread>

namespace tovarin::updater {
namespace {

using testing::TvemuFixture;

// Runs the real program against a virtual scanner and judges it by its exit code, its exact output
// and the commands that reached the bus. Each test sets up its own bus, usually with one scanner,
// and may add a fault, a settings file or a lock held by the test process before starting the
// program. A complete update shows up as these seven writes, which add up to the 0x30000 bytes of
// the flash: 6 * 32767 + 6 = 196608. A shorter list means the transfer stopped early. The last
// test drives the channel directly, without the program.
const std::vector<std::size_t> kPieces = {32767, 32767, 32767, 32767, 32767, 32767, 6};

// The parameter selects asynchronous completion. The leading colons are needed because testing
// alone would name this project's helper namespace. The plain TEST cases below share the suite
// name but do not get the parameter.
class ProgramUpdate : public ::testing::TestWithParam<bool> {};

TEST_P(ProgramUpdate, WritesTheImageIntoTheScannersFlash) {
    TvemuFixture bus(GetParam());
    ASSERT_TRUE(bus.serve({"--device", "2=TR5200D"}));
    const auto run = bus.runProgram({"--yes"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Progress: 1000/1000\nFirmware update completed successfully.\n"
                           "Please power off & power on the scanner.\n"),
              std::string::npos)
        << run.out;
    // Taken before readFlash, which adds an information read of its own to the log.
    const auto traffic = bus.flashTraffic();
    EXPECT_EQ(traffic.infoReads, 2) << "one before writing, one to read the flash back";
    EXPECT_EQ(traffic.writes, kPieces);
    EXPECT_EQ(traffic.accepted, 7);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both flash contents.
    EXPECT_TRUE(TvemuFixture::readFlash(0, 2) == TvemuFixture::expectedFlash())
        << "the flash holds the image from offset 16, then zeros";
}

INSTANTIATE_TEST_SUITE_P(Completion, ProgramUpdate, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Async" : "Sync"; });

TEST(ProgramCheck, ReportsTheScannerWithoutWriting) {
    TvemuFixture bus(false);
    // The revision is older than the image's 1.34, so the report has a newer version to offer.
    ASSERT_TRUE(bus.serve({"--device", "3=TR5200D:rev=1.20"}));
    const auto run = bus.runProgram({"--check"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Scanner: adapter 0, target 3\nVendor: TOVARIN\nProduct: TR5200D\nRevision: 1.20\n"
                       "Firmware image: matches (version 1.34)\n"
                       "Version: image 1.34, scanner 1.20: the image is newer; --yes writes it\n");
    // 0x12 is the INQUIRY operation code; a flash read or write would show up as 0x28 or 0x2A.
    for (const auto& c : bus.log()) EXPECT_EQ(c.cdb.at(0), 0x12) << "nothing but INQUIRY";
}

TEST(ProgramUpdate, FailuresBeforeTheTransfer) {
    struct Case {
        const char* name;
        std::vector<std::string> serverArgs;
        bool removeFirmwareFile;
        bool holdAccessLock; // as a scanning program would
        int exitCode;
        std::string message;
    };
    // The exit code tells the kinds of failure apart: 3 for no scanner found, 1 for an unsuitable
    // model or version, 7 for the missing file and 5 for a scanner in use.
    const std::vector<Case> cases = {
        {"no scanner on the bus", {"--device", "1=disk"}, false, false, 3, std::string(kMsgCantFindScanner)},
        {"a scanner at target 7 only", {"--device", "7=TR5200D"}, false, false, 3, std::string(kMsgCantFindScanner)},
        {"a scanner of another model", {"--device", "2=TR5200D:product=TR6100"}, false, false, 1,
         std::string(kMsgWrongModel)},
        {"the scanner already has this version", {"--device", "2=TR5200D:rev=1.34"}, false, false, 1,
         "Firmware Data : Version 1.34 is not newer than the scanner's firmware 1.34; nothing was written (--force "
         "writes it anyway)"},
        {"the firmware file missing", {"--device", "2=TR5200D"}, true, false, 7, "/TR5200D_134.scc: No such file or directory"},
        {"another program uses the scanner", {"--device", "2=TR5200D"}, false, true, 5, std::string(kMsgScannerBusy)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TvemuFixture bus(false);
        if (c.removeFirmwareFile) std::filesystem::remove(bus.program() / "TR5200D_134.scc");
        ASSERT_TRUE(bus.serve(c.serverArgs));
        // Declared outside the if so that the lock is still held while the program runs.
        std::unique_ptr<platform::NamedMutex> lock;
        if (c.holdAccessLock) {
            // The name depends on the object scope the fixture's folder puts in the environment,
            // so the lock is created after the fixture. The program inherits that scope and meets
            // the same lock.
            lock = platform::NamedMutex::create(accessLockName());
            ASSERT_TRUE(lock);
            // With a wait of zero the test fails at once if the lock is not free, instead of
            // blocking.
            ASSERT_EQ(lock->wait(std::chrono::milliseconds(0)), platform::WaitResult::Signalled);
        }
        const auto run = bus.runProgram({"--yes"});
        if (lock) lock->release();
        EXPECT_EQ(run.exitCode, c.exitCode);
        // The message for the missing file starts with its full path, which differs from run to
        // run.
        const std::string path = c.removeFirmwareFile ? bus.program().string() : "";
        EXPECT_EQ(run.err, "fwloader: " + path + c.message + "\n");
        if (c.holdAccessLock) {
            EXPECT_TRUE(bus.log().empty()) << "not even an INQUIRY while another program scans";
        }
        const auto traffic = bus.flashTraffic();
        EXPECT_EQ(traffic.infoReads, 0);
        EXPECT_TRUE(traffic.writes.empty());
    }
}

// A program with the driver initialised holds its use mark (shared) until it terminates the driver:
// the update is refused before anything reaches the bus, --force or not, and runs once it is gone.
TEST(ProgramUpdate, RefusedWhileAnotherProgramHasTheDriverInitialised) {
    TvemuFixture bus(false);
    // The scanner already has the image's version, so the last run needs --force to write
    // anything.
    ASSERT_TRUE(bus.serve({"--device", "2=TR5200D:rev=1.34"}));
    auto use = platform::UseMark::take(platform::scopedObjectName(platform::kDriverUseName),
                                       platform::UseMark::Mode::Shared);
    ASSERT_TRUE(use);
    for (const auto& args : {std::vector<std::string>{"--yes"}, std::vector<std::string>{"--yes", "--force"}}) {
        const auto run = bus.runProgram(args);
        // The argument count identifies the run: 1 is without --force, 2 is with it.
        EXPECT_EQ(run.exitCode, 5) << args.size();
        EXPECT_EQ(run.err, "fwloader: " + std::string(kMsgScannerBusy) + "\n");
        EXPECT_TRUE(bus.log().empty()) << "nothing is sent";
    }
    // Gives up the mark, as a program does when it terminates the driver.
    use.reset();
    const auto run = bus.runProgram({"--yes", "--force"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(bus.flashTraffic().writes, kPieces);
}

TEST(ProgramUpdate, TwoScannersTheLowestAddressIsUsed) {
    TvemuFixture bus(false);
    // The adapter is compared before the target, so target 3 on bus 0 wins over target 0 on bus 1.
    // Listing 5 before 3 shows that the order of the options does not matter.
    ASSERT_TRUE(bus.serve({"--bus", "0", "--device", "5=TR5200D", "--device", "3=TR5200D", "--bus", "1",
                           "--device", "0=TR5200D"}));
    const auto run = bus.runProgram({"--yes"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The scanners that were not chosen must not receive even an INQUIRY.
    for (const auto& c : bus.log()) {
        EXPECT_EQ(c.bus, 0);
        EXPECT_EQ(c.target, 3);
    }
    EXPECT_EQ(bus.flashTraffic().writes, kPieces);
    EXPECT_TRUE(TvemuFixture::readFlash(0, 3) == TvemuFixture::expectedFlash());
}

TEST(ProgramUpdate, FailureOnTheThirdWrite) {
    TvemuFixture bus(true);
    // The fault makes the third flash write fail; the two before it are accepted.
    ASSERT_TRUE(bus.serve({"--device", "2=TR5200D:fault=send.0x86:3:4/0x44/0"}));
    const auto before = TvemuFixture::readFlash(0, 2);
    // readFlash returns an empty vector when it fails, so the size is checked before the content
    // is used.
    ASSERT_EQ(before.size(), 0x30000u);
    const auto run = bus.runProgram({"--yes"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "fwloader: " + std::string(kMsgUpdateFail) + "\n");
    EXPECT_EQ(run.out.find("Progress:"), std::string::npos) << "the bar does not move after a failure";
    const auto traffic = bus.flashTraffic();
    // The refused write is listed once, which shows that it is neither repeated nor followed by
    // the remaining pieces.
    EXPECT_EQ(traffic.writes, (std::vector<std::size_t>{32767, 32767, 32767}));
    EXPECT_EQ(traffic.accepted, 2);
    const auto flash = TvemuFixture::readFlash(0, 2);
    const auto expected = TvemuFixture::expectedFlash();
    // std::equal with three iterators does not check the length of the second range, so the sizes
    // have to match first.
    ASSERT_EQ(flash.size(), expected.size());
    // The two accepted pieces cover the first 65534 bytes; from there on the flash must be as it
    // was before the run.
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 2 * 32767, flash.begin()));
    EXPECT_TRUE(std::equal(flash.begin() + 2 * 32767, flash.end(), before.begin() + 2 * 32767))
        << "nothing past the accepted pieces was written";
}

TEST(ProgramUpdate, PostCommandOnlyAfterPreCommandExitedWithZero) {
    for (const int preExit : {0, 1}) {
        SCOPED_TRACE(preExit);
        TvemuFixture bus(false);
        ASSERT_TRUE(bus.serve({"--device", "2=TR5200D"}));
        const auto log = (bus.folder.path() / "commands").string();
        // The path after each quoted script becomes its $0. Both commands append to the same file,
        // so its content shows which of them ran and in what order.
        bus.writeProgramFile("fwloader.ini", "[Config]\nPreCommand=sh -c 'echo pre >> \"$0\"; exit " +
                                                 std::to_string(preExit) + "' " + log +
                                                 "\nPostCommand=sh -c 'echo post >> \"$0\"' " + log + "\n");
        const auto run = bus.runProgram({"--yes"});
        // A failing PreCommand does not stop the update; it only keeps PostCommand from running.
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(bus.folder.read("commands"), preExit == 0 ? "pre\npost\n" : "pre\n");
    }
}

TEST(ProgramUpdate, SecondCopyIsRefusedWhileTheFirstRuns) {
    TvemuFixture bus(false);
    ASSERT_TRUE(bus.serve({"--device", "2=TR5200D"}));
    // The first copy waits in its preparation command while the second one starts.
    bus.writeProgramFile("fwloader.ini", "[Config]\nPreCommand=sleep 1.5\n");
    int firstExit = -1;
    std::thread firstCopy([&] {
        // Started directly and not through runProgram, whose output files the second copy uses at
        // the same time.
        firstExit = platform::runProcess({(bus.program() / "fwloader").string(), "--yes"}).exitCode;
    });
    // The second copy starts after about 0.5 s, well inside the first one's 1.5 s sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto second = bus.runProgram({"--yes"});
    // The join also makes firstExit safe to read, since the other thread writes it.
    firstCopy.join();
    EXPECT_EQ(second.exitCode, 5);
    EXPECT_EQ(second.err, "fwloader: " + std::string(kMsgAlreadyRun) + "\n");
    EXPECT_EQ(firstExit, 0) << "the first copy is left alone";
    EXPECT_EQ(bus.flashTraffic().writes, kPieces) << "only the first copy wrote";
}

TEST(ProgramUpdate, HungWriteFailsAfterOneTimeOut) {
    // A synchronous manager by default: the program itself must keep the wait to one bound.
    TvemuFixture bus(false);
    // The second write is never answered, so the first piece is accepted and the wait falls on
    // piece 2.
    ASSERT_TRUE(bus.serve({"--device", "2=TR5200D:fault=send.0x86:2:hang"}));
    bus.writeProgramFile("fwloader.ini", "[Config]\nTimeout=2\n");
    const auto start = std::chrono::steady_clock::now();
    const auto run = bus.runProgram({"--yes"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.err, "fwloader: " + std::string(kMsgUpdateFail) + "\n");
    EXPECT_NE(run.out.find("Writing the flash: piece 2 of 7\nWaiting for the scanner: 1 s of 2 s\n"), std::string::npos)
        << run.out;
    EXPECT_GE(took, std::chrono::seconds(2));
    // Two waits of 2 s in a row would take at least 4 s, so this bound tells one wait from two.
    EXPECT_LT(took, std::chrono::milliseconds(3800)) << "the manager's and the channel's waits do not stack";
    EXPECT_EQ(bus.flashTraffic().writes, (std::vector<std::size_t>{32767, 32767}));
}

TEST(ProgramFiles, TheBuiltProgramFindsItsFirmwareFile) {
    // As a newcomer runs it: the program in the build tree, no settings file.
    const std::filesystem::path program = FWLOADER_PATH;
    // A settings file beside the built program would change what this test runs.
    ASSERT_FALSE(std::filesystem::exists(program.parent_path() / "fwloader.ini"));
    TvemuFixture bus(false);
    ASSERT_TRUE(bus.serve({"--device", "2=TR5200D"}));
    const auto run = bus.runProgram({"--yes"}, program);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(bus.flashTraffic().accepted, 7);
    const auto help = bus.runProgram({"--help"}, program);
    EXPECT_NE(help.out.find("  " + (program.parent_path() / "TR5200D_134.scc").string() + "\n"), std::string::npos)
        << help.out;
}

TEST(ChannelAgainstTvemu, RequestThatNeverCompletesFails) {
    struct Case {
        const char* name;
        bool async;
        const char* managerTimeoutMs; // the manager's own limit
    };
    // Submitted asynchronously, the channel's own time-out ends the wait; a synchronous manager
    // returns only when its own limit is reached.
    for (const Case& c : {Case{"async, channel time-out", true, "60000"}, Case{"sync, manager time-out", false, "500"}}) {
        SCOPED_TRACE(c.name);
        TvemuFixture bus(c.async);
        // Set before the channel is opened, because the manager works inside this test process.
        setenv("TOVARIN_ASPI_TIMEOUT_MS", c.managerTimeoutMs, 1);
        ASSERT_TRUE(bus.serve({"--device", "2=TR5200D:fault=send.0x86:1:hang"}));
        AspiChannel channel;
        ASSERT_EQ((channel.AspiOpen() >> 8) & 0xFF, 1u);
        channel.select(0, 2);
        ASSERT_TRUE(channel.createCompletionEvent());
        channel.setTimeout(std::chrono::milliseconds(400));
        std::vector<std::uint8_t> piece(32767, 0xA5);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(channel.SendData(piece.data(), 32767, 0x86, 2), 1);
        // Well below the manager's 60 s, so in the asynchronous case it must have been the channel
        // that gave up.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        // The variable belongs to the whole process and would otherwise carry over into later
        // tests.
        unsetenv("TOVARIN_ASPI_TIMEOUT_MS");
    }
}

} // namespace
} // namespace tovarin::updater

// fwloader as a program against the virtual scanner on a tvemu bus, without a window.
#include "tvemu_fixture.h"
#include "updater/texts.h"

#include <gtest/gtest.h>

#include <thread>

namespace tovarin::updater {
namespace {

using testing::TvemuFixture;

const std::vector<std::size_t> kPieces = {32767, 32767, 32767, 32767, 32767, 32767, 6};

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
    const auto traffic = bus.flashTraffic();
    EXPECT_EQ(traffic.infoReads, 1);
    EXPECT_EQ(traffic.writes, kPieces);
    EXPECT_EQ(traffic.accepted, 7);
    EXPECT_TRUE(TvemuFixture::readFlash(0, 2) == TvemuFixture::expectedFlash())
        << "the flash holds the image from offset 16, then zeros";
}

INSTANTIATE_TEST_SUITE_P(Completion, ProgramUpdate, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Async" : "Sync"; });

TEST(ProgramCheck, ReportsTheScannerWithoutWriting) {
    TvemuFixture bus(false);
    ASSERT_TRUE(bus.serve({"--device", "3=TR5200D:rev=1.20"}));
    const auto run = bus.runProgram({"--check"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Scanner: adapter 0, target 3\nVendor: TOVARIN\nProduct: TR5200D\nRevision: 1.20\n"
                       "Firmware image: matches (version 1.34)\n");
    for (const auto& c : bus.log()) EXPECT_EQ(c.cdb.at(0), 0x12) << "nothing but INQUIRY";
}

TEST(ProgramUpdate, FailuresBeforeTheTransfer) {
    struct Case {
        const char* name;
        std::vector<std::string> serverArgs;
        bool removeFirmwareFile;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no scanner on the bus", {"--device", "1=disk"}, false, std::string(kMsgCantFindScanner)},
        {"a scanner at target 7 only", {"--device", "7=TR5200D"}, false, std::string(kMsgCantFindScanner)},
        {"a scanner of another model", {"--device", "2=TR5200D:product=TR6100"}, false, std::string(kMsgWrongModel)},
        {"the firmware file missing", {"--device", "2=TR5200D"}, true, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TvemuFixture bus(false);
        if (c.removeFirmwareFile) std::filesystem::remove(bus.program() / "TR5200D_134.scc");
        ASSERT_TRUE(bus.serve(c.serverArgs));
        const auto run = bus.runProgram({"--yes"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, c.message + "\n");
        const auto traffic = bus.flashTraffic();
        EXPECT_EQ(traffic.infoReads, 0);
        EXPECT_TRUE(traffic.writes.empty());
    }
}

TEST(ProgramUpdate, TwoScannersTheLowestAddressIsUsed) {
    TvemuFixture bus(false);
    ASSERT_TRUE(bus.serve({"--bus", "0", "--device", "5=TR5200D", "--device", "3=TR5200D", "--bus", "1",
                           "--device", "0=TR5200D"}));
    const auto run = bus.runProgram({"--yes"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    for (const auto& c : bus.log()) {
        EXPECT_EQ(c.bus, 0);
        EXPECT_EQ(c.target, 3);
    }
    EXPECT_EQ(bus.flashTraffic().writes, kPieces);
    EXPECT_TRUE(TvemuFixture::readFlash(0, 3) == TvemuFixture::expectedFlash());
}

TEST(ProgramUpdate, FailureOnTheThirdWrite) {
    TvemuFixture bus(true);
    ASSERT_TRUE(bus.serve({"--device", "2=TR5200D:fault=send.0x86:3:4/0x44/0"}));
    const auto before = TvemuFixture::readFlash(0, 2);
    ASSERT_EQ(before.size(), 0x30000u);
    const auto run = bus.runProgram({"--yes"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, std::string(kMsgUpdateFail) + "\n");
    EXPECT_EQ(run.out.find("Progress:"), std::string::npos) << "the bar does not move after a failure";
    const auto traffic = bus.flashTraffic();
    EXPECT_EQ(traffic.writes, (std::vector<std::size_t>{32767, 32767, 32767}));
    EXPECT_EQ(traffic.accepted, 2);
    const auto flash = TvemuFixture::readFlash(0, 2);
    const auto expected = TvemuFixture::expectedFlash();
    ASSERT_EQ(flash.size(), expected.size());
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
        bus.writeProgramFile("fwloader.ini", "[Config]\nPreCommand=sh -c 'echo pre >> \"$0\"; exit " +
                                                 std::to_string(preExit) + "' " + log +
                                                 "\nPostCommand=sh -c 'echo post >> \"$0\"' " + log + "\n");
        const auto run = bus.runProgram({"--yes"});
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
        firstExit = platform::runProcess({(bus.program() / "fwloader").string(), "--yes"}).exitCode;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto second = bus.runProgram({"--yes"});
    firstCopy.join();
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err, std::string(kMsgAlreadyRun) + "\n");
    EXPECT_EQ(firstExit, 0) << "the first copy is left alone";
    EXPECT_EQ(bus.flashTraffic().writes, kPieces) << "only the first copy wrote";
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
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        unsetenv("TOVARIN_ASPI_TIMEOUT_MS");
    }
}

} // namespace
} // namespace tovarin::updater

// ASPI channel: request blocks, command shapes, completion modes and time-outs.
#include "fake_aspi.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tovarin::updater {
namespace {

using testing::Completion;
using testing::FakeAspi;

// Drives an AspiChannel against the in-process FakeAspi and checks both what the channel returns
// and which commands the fake recorded. The fake is one object for the whole process, so SetUp
// clears it, registers a device at adapter 0, target 3, and only then opens the channel and
// selects that address. Tests that need their own completion mode or time-outs build another
// channel over the same entry points. The missing-library test stands outside the fixture because
// it needs a channel constructed without entry points.
class AspiChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake().reset();
        fake().addDevice(0, 3);
        ASSERT_EQ(channel.AspiOpen(), 0x0101u);
        channel.select(0, 3);
    }
    void TearDown() override { fake().reset(); }
    static FakeAspi& fake() { return FakeAspi::instance(); }

    AspiChannel channel{FakeAspi::entryPoints()};
};

TEST(AspiOpen, MissingManagerLibraryMakesAspiUnusable) {
    testing::TempFolder folder;
    setenv("TOVARIN_SYSTEM_DIR", folder.path().c_str(), 1);
    AspiChannel channel;
    EXPECT_EQ(channel.AspiOpen(), kAspiUnusable);
    EXPECT_EQ(channel.ExecScsi({}, nullptr, 0, kDataIn), 1) << "no command without a manager";
    unsetenv("TOVARIN_SYSTEM_DIR");
}

TEST_F(AspiChannelTest, CommandShapes) {
    std::array<std::uint8_t, 96> inquiry{};
    std::vector<std::uint8_t> data(32767, 0x5A);
    ASSERT_EQ(channel.ScsiInquiry(inquiry.data(), 96), 0);
    ASSERT_EQ(channel.ReadData(data.data(), 40, 0x6A), 0);
    ASSERT_EQ(channel.SendData(data.data(), 32767, 0x86, 2), 0);

    struct Expected {
        std::vector<std::uint8_t> cdb;
        std::uint8_t flags;
        std::uint32_t length;
    };
    // Rows follow the order of the three calls above. INQUIRY carries its length in byte 4 (96 is
    // 0x60); the ten-byte commands carry it in bytes 6 to 8, high byte first, so 32767 becomes 00
    // 7F FF. The third argument of ReadData and SendData lands in byte 2, and SendData's fourth in
    // byte 5.
    const std::vector<Expected> expected = {
        {{0x12, 0, 0, 0, 0x60, 0}, 0x08, 96},
        {{0x28, 0, 0x6A, 0, 0, 0, 0, 0, 40, 0}, 0x08, 40},
        {{0x2A, 0, 0x86, 0, 0, 2, 0x00, 0x7F, 0xFF, 0}, 0x10, 32767},
    };
    // Must be fatal: the loop indexes the recorded commands by the table's size.
    ASSERT_EQ(fake().commands.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& c = fake().commands[i];
        EXPECT_EQ(c.cdb, expected[i].cdb);
        EXPECT_EQ(c.flags, expected[i].flags) << "no event yet: no notification flag";
        EXPECT_EQ(c.length, expected[i].length);
        EXPECT_EQ(c.adapter, 0);
        EXPECT_EQ(c.target, 3);
        EXPECT_EQ(c.senseLength, 128);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(inquiry.data() + 16), 7), "TR5200D");
    // ReadData has already overwritten the first 40 bytes with the fake's counting pattern 0 to
    // 39, so the flash holds those followed by 0x5A up to byte 32766.
    EXPECT_EQ(fake().flash, data);
}

TEST_F(AspiChannelTest, CompletionModesAllDeliverTheData) {
    struct Case {
        const char* name;
        Completion completion;
        bool event;
    };
    for (const Case& c : {Case{"sync, polling", Completion::Sync, false}, Case{"sync, event", Completion::Sync, true},
                          Case{"async, polling", Completion::Async, false},
                          Case{"async, event", Completion::Async, true}}) {
        SCOPED_TRACE(c.name);
        // Clearing the fake also drops its devices and completion mode, so both are set again for
        // each case.
        fake().reset();
        fake().addDevice(0, 3);
        fake().completion = c.completion;
        AspiChannel ch(FakeAspi::entryPoints());
        ASSERT_EQ(ch.AspiOpen(), 0x0101u);
        ch.select(0, 3);
        ch.setPollInterval(std::chrono::milliseconds(5));
        // A synchronous manager never signals; a channel waiting on the event would time out.
        ch.setTimeout(std::chrono::milliseconds(2000));
        if (c.event) {
            ASSERT_TRUE(ch.createCompletionEvent());
        }
        std::array<std::uint8_t, 40> info{};
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(ch.ReadData(info.data(), 40, 0x6A), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        EXPECT_EQ(info[39], 39);
        // Joins the asynchronous workers while ch still exists, since a worker signals the event
        // after it has stored the status.
        fake().reset();
        ASSERT_EQ(fake().commands.size(), 0u);
    }
}

TEST_F(AspiChannelTest, EventNotificationFlagAndHandle) {
    ASSERT_TRUE(channel.createCompletionEvent());
    std::array<std::uint8_t, 40> info{};
    ASSERT_EQ(channel.ReadData(info.data(), 40, 0x6A), 0);
    ASSERT_EQ(fake().commands.size(), 1u);
    EXPECT_EQ(fake().commands[0].flags, 0x08 | 0x40);
    // True only when the notify flag is set and the block also carries a non-null event handle.
    EXPECT_TRUE(fake().commands[0].eventGiven);
}

TEST_F(AspiChannelTest, FailedStatusGivesOne) {
    fake().failFlashInfo = true;
    std::array<std::uint8_t, 40> info{};
    // The fake fails this read before touching the buffer, so a changed byte could only come from
    // the channel.
    info.fill(0xEE);
    EXPECT_EQ(channel.ReadData(info.data(), 40, 0x6A), 1);
    EXPECT_EQ(info[0], 0xEE) << "a failed read leaves the caller's buffer alone";
}

TEST_F(AspiChannelTest, RequestThatNeverCompletesTimesOut) {
    for (bool event : {false, true}) {
        SCOPED_TRACE(event ? "event" : "polling");
        fake().completion = Completion::Never;
        // No address is selected here; the fake does not look at the address when it takes a SCSI
        // command.
        AspiChannel ch(FakeAspi::entryPoints());
        ASSERT_EQ(ch.AspiOpen(), 0x0101u);
        if (event) {
            ASSERT_TRUE(ch.createCompletionEvent());
        }
        ch.setTimeout(std::chrono::milliseconds(150));
        ch.setPollInterval(std::chrono::milliseconds(10));
        std::vector<std::uint8_t> data(100, 1);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ch.SendData(data.data(), 100, 0x86, 2), 1);
        const auto took = std::chrono::steady_clock::now() - start;
        // The lower bound shows that the channel waited its full time-out; the upper one shows
        // that it gave up by itself, as the fake leaves the request pending.
        EXPECT_GE(took, std::chrono::milliseconds(150));
        EXPECT_LT(took, std::chrono::milliseconds(1500));
    }
}

TEST_F(AspiChannelTest, GetDeviceTypeReadsTheBlockBack) {
    fake().addDevice(1, 5, 0);
    const auto scanner = channel.GetDeviceType(0, 3);
    EXPECT_EQ(scanner.status, SS_COMP);
    EXPECT_EQ(scanner.deviceType, 6);
    const auto disk = channel.GetDeviceType(1, 5);
    EXPECT_EQ(disk.status, SS_COMP);
    EXPECT_EQ(disk.deviceType, 0);
    EXPECT_NE(channel.GetDeviceType(0, 4).status, SS_COMP);
    // Failed queries are recorded too, so the unknown address 0/4 appears last.
    EXPECT_EQ(fake().deviceTypeQueries, (std::vector<std::pair<int, int>>{{0, 3}, {1, 5}, {0, 4}}));
}

} // namespace
} // namespace tovarin::updater

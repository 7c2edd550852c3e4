// Two starts of btnmon: the second stores its command text, hands the press over and ends with 1.
#include "app/single_instance.h"

#include "qt_app.h"
#include "test_support.h"

#include "platform/process.h"

#include <QCoreApplication>

#include <thread>

namespace tovarin::buttons {
namespace {

using platform::testing::ScopedEnv;
using testing::ProgramTest;

// Checks that one holder of the lock is primary and that later starts hand their press to it,
// first with two objects in one process, then by starting the real btnmon against a lock the test
// holds. The primary receives text and notices through Qt events, so the test must keep calling
// processEvents while it waits. Handlers are set before anything is sent. The last test shows that
// a command line naming no event ends before any of this begins.
TEST_F(ProgramTest, OnlyOneInstanceHoldsTheLock) {
    testing::qtApp();
    SingleInstance first;
    SingleInstance second;
    ASSERT_EQ(first.acquire(), SingleInstance::Role::Primary);
    EXPECT_EQ(second.acquire(), SingleInstance::Role::Secondary);
    const auto mode = std::filesystem::status(first.socketPath()).permissions();
    EXPECT_EQ(mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);

    std::vector<std::string> forwarded;
    int notices = 0;
    first.onForward([&](std::string text) { forwarded.push_back(std::move(text)); });
    first.onNotice([&] { ++notices; });
    bool sent = false;
    std::thread sender([&] { sent = second.send("{ABC}", true); });
    for (int i = 0; i < 300 && (forwarded.empty() || notices == 0); ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(forwarded, std::vector<std::string>{"{ABC}"});
    EXPECT_EQ(notices, 1);
}

TEST_F(ProgramTest, SecondStartRecordsItsPressAndEndsWithCode1) {
    testing::qtApp();
    ScopedEnv qpa("QT_QPA_PLATFORM", "offscreen");
    SingleInstance running;
    ASSERT_EQ(running.acquire(), SingleInstance::Role::Primary);
    std::vector<std::string> forwarded;
    int notices = 0;
    running.onForward([&](std::string text) { forwarded.push_back(std::move(text)); });
    running.onNotice([&] { ++notices; });

    // The press is forwarded in both rounds, while the notice is expected just when First Load is
    // not 0. Clearing the two records first keeps the rounds apart.
    for (std::uint32_t firstLoad : {0U, 1U}) {
        forwarded.clear();
        notices = 0;
        ASSERT_TRUE(top().writeDword("First Load", firstLoad));
        // The callback runs the primary's events while the child is alive; without it the child
        // would talk to a primary that does not answer.
        const auto result = platform::runProcess({BTNMON_PATH, "{dev}", "{1234-abcd}"},
                                                 [] { QCoreApplication::processEvents(); });
        ASSERT_TRUE(result.started) << result.error;
        EXPECT_EQ(result.exitCode, 1);
        // The child stores the identifier in upper case and without the device name, the same text
        // that it forwards.
        EXPECT_EQ(top().readText("Current Guid"), "{1234-ABCD}");
        // Delivery may finish after the child has ended, so the wait goes on for up to 100 rounds
        // of 10 ms.
        for (int i = 0; i < 100 && forwarded.empty(); ++i) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(forwarded, std::vector<std::string>{"{1234-ABCD}"});
        EXPECT_EQ(notices, firstLoad != 0 ? 1 : 0) << firstLoad;
        // The second start never touched the scanner driver.
        EXPECT_TRUE(driverCalls().empty());
    }
}

// One braced group is too few to name an event here. The exit code is 0, not the 1 of a second
// start, and the absent lock file shows that the process never tried to become an instance.
TEST_F(ProgramTest, CommandLineWithoutAnEventRunsNothing) {
    ScopedEnv qpa("QT_QPA_PLATFORM", "offscreen");
    provideDriver(testing::kFakeDriver);
    const auto result = platform::runProcess({BTNMON_PATH, "only-one-{brace}"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(driverCalls().empty());
    EXPECT_FALSE(std::filesystem::exists(root.path() / "btnmon.lock"));
}

} // namespace
} // namespace tovarin::buttons

// The main-window logic: creation sequence, event dispatch, first-run mode, busy rules, exit
// order and presses handed over by a second start.
#include "app/program.h"

#include "test_support.h"

#include <algorithm>

namespace tovarin::buttons {
namespace {

using platform::testing::ScopedEnv;
using testing::ProgramTest;
using testing::RecordingShell;

// Runs ButtonProgram with a recording host and shell in place of a window, so that dispatch,
// first-run mode, busy rules and exit can be checked. The command text is set first, then create
// loads the driver, looks the event up in the registry and runs the action registered under the
// name found. Commands the program posts are merely recorded; a test plays the message loop by
// passing them to handleCommand itself. Actions note the state they see, because busy and the
// loaded driver are gone once create returns.
constexpr const char* kScanEvent = "{11111111-0000-0000-0000-000000000001}";
constexpr const char* kCopyEvent = "{11111111-0000-0000-0000-000000000002}";
constexpr const char* kEMailEvent = "{11111111-0000-0000-0000-000000000003}";

class DispatchTest : public ProgramTest {
  protected:
    // The registry maps an event identifier to an action name, and the action list maps that name
    // to code. Both halves are filled here, so a test can break either one alone.
    DispatchTest() {
        top().writeText(kScanEvent, "Scan");
        top().writeText(kCopyEvent, "Copy");
        top().writeText(kEMailEvent, "EMail");
        provideDriver(testing::kFakeDriver);
        for (const char* name : {"Scan", "Copy", "EMail"})
            actions.add(name, [this, name](ActionContext& ctx) {
                ran.push_back(name);
                settingsKeys.push_back(ctx.settings.path());
                busyDuringAction = host.busy();
                driverLoadedDuringAction = ctx.driver.entries().loaded();
            });
    }

    // Replaces the program of an earlier call, so a reference from that call must not be used
    // afterwards. The text has to be set before create, which acts on it.
    ButtonProgram& program(const std::string& commandText) {
        program_ = std::make_unique<ButtonProgram>(host, shell, zh, registry, actions, platform::OsVersion{});
        program_->setCommandText(commandText);
        return *program_;
    }
    bool posted(int command) const {
        return std::find(shell.posted.begin(), shell.posted.end(), command) != shell.posted.end();
    }

    const StringTable zh{Language::Chinese};
    RecordingHost host;
    RecordingShell shell;
    ActionRegistry actions;
    std::vector<std::string> ran;
    std::vector<std::string> settingsKeys;
    bool busyDuringAction = false;
    bool driverLoadedDuringAction = false;
    // Declared last and so destroyed first, while the host, shell and action list it was built
    // with still exist.
    std::unique_ptr<ButtonProgram> program_;
};

TEST_F(DispatchTest, EventRunsItsActionThenUnloadsAndExits) {
    auto& p = program(kCopyEvent);
    p.create();
    EXPECT_EQ(ran, std::vector<std::string>{"Copy"});
    EXPECT_EQ(settingsKeys, std::vector<std::string>{"Software\\Scanner\\Keyrelay\\Copy"});
    EXPECT_TRUE(busyDuringAction);
    EXPECT_TRUE(driverLoadedDuringAction);
    EXPECT_FALSE(host.busy());
    EXPECT_FALSE(p.driver().entries().loaded());
    EXPECT_EQ(driverCalls().back(), "TerminateDriver");
    // The exit is posted, not carried out inside create: the driver is already unloaded here, but
    // quitting waits until the command is handled.
    EXPECT_EQ(shell.posted, (std::vector<int>{kCmdAddTray, kCmdExit}));
    EXPECT_EQ(p.lastDispatch(), DispatchResult::Ran);
    // The probe of the TWAIN store went to the registry.
    platform::RegValue probe;
    EXPECT_EQ(registry.queryValue("Software\\Brimvale\\TWAIN", "TESTNTFS", probe), platform::RegStatus::Ok);
}

// The event has a name in the registry but no code stands behind it. That counts as NotAvailable
// and is shown with the name, unlike NoAction, which stays silent; both unload the driver and post
// the exit.
TEST_F(DispatchTest, UnregisteredActionIsReportedNotSkipped) {
    ActionRegistry none;
    ButtonProgram p(host, shell, zh, registry, none, platform::OsVersion{});
    p.setCommandText(kScanEvent);
    p.create();
    EXPECT_EQ(p.lastDispatch(), DispatchResult::NotAvailable);
    ASSERT_EQ(host.messages.size(), 1U);
    EXPECT_EQ(host.messages[0].text, std::string(zh.text(ids::kActionNotAvailable)) + "Scan");
    EXPECT_TRUE(posted(kCmdExit));
    EXPECT_FALSE(p.driver().entries().loaded());
}

TEST_F(DispatchTest, EventsWithoutAnActionStillUnloadAndExit) {
    top().writeText("{22222222-0000-0000-0000-000000000000}", "scan"); // letter case matters
    for (const char* event :
         {"{22222222-0000-0000-0000-000000000000}", "{33333333-0000-0000-0000-000000000000}"}) {
        // The shell is shared by both rounds; without clearing, the exit posted in the first would
        // satisfy the check in the second.
        shell.posted.clear();
        auto& p = program(event);
        p.create();
        EXPECT_EQ(p.lastDispatch(), DispatchResult::NoAction) << event;
        EXPECT_TRUE(ran.empty());
        EXPECT_TRUE(host.messages.empty());
        EXPECT_TRUE(posted(kCmdExit));
        EXPECT_FALSE(p.driver().entries().loaded());
    }
}

TEST_F(DispatchTest, SettingsStartKeepsTheDriverAndLeavesTheExitToTheSheet) {
    auto& p = program("/SETTING");
    bool loadedWhileOpen = false;
    // Runs while the shell opens the sheet, the moment at which the driver has to be loaded.
    shell.onSettings = [&] { loadedWhileOpen = p.driver().entries().loaded(); };
    p.create();
    EXPECT_EQ(shell.settingsOpened, 1);
    EXPECT_TRUE(loadedWhileOpen);
    EXPECT_TRUE(p.driver().entries().loaded());
    EXPECT_FALSE(posted(kCmdExit));
    // The recording shell does not close the sheet, so the program still counts it as open, and
    // that is why the next command is refused.
    EXPECT_TRUE(p.settingsOpen());
    // A second settings command while the sheet is open is refused.
    EXPECT_FALSE(p.handleCommand(kCmdSettings));
    EXPECT_EQ(shell.settingsOpened, 1);
}

TEST_F(DispatchTest, FirstRunMode) {
    struct Case {
        std::uint32_t firstLoad;
        const char* event;
        std::vector<std::string> ran;
        int settings;
    };
    // With First Load at 1, a scan or copy press opens the settings in place of its action, while
    // an e-mail press still runs. A settings start opens no sheet in this mode.
    const Case cases[] = {
        {1, kScanEvent, {}, 1},
        {1, kCopyEvent, {}, 1},
        {1, kEMailEvent, {"EMail"}, 0},
        {1, "/SETTING", {}, 0},
        // The sign bit set: first-run handling at creation, but dispatched as a normal event.
        {0x80000000U, kScanEvent, {"Scan"}, 0},
    };
    for (const auto& c : cases) {
        ran.clear();
        // A new shell sets the settings count back to 0, since each expected count is for one
        // start.
        shell = RecordingShell{};
        ASSERT_TRUE(top().writeDword("First Load", c.firstLoad));
        auto& p = program(c.event);
        p.create();
        EXPECT_EQ(ran, c.ran) << c.event << " " << c.firstLoad;
        EXPECT_EQ(shell.settingsOpened, c.settings) << c.event << " " << c.firstLoad;
        EXPECT_EQ(p.firstLoad(), 0U) << "first-run mode lasts one start";
    }
}

// The flag is cleared even though the driver failed and no action ran, so the next start is an
// ordinary one.
TEST_F(DispatchTest, FailedDriverLoadPostsExitAndStillEndsFirstRunMode) {
    ScopedEnv script("FAKE_INIT_SCANNER", "0:155");
    ASSERT_TRUE(top().writeDword("First Load", 1));
    auto& p = program(kEMailEvent);
    p.create();
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(posted(kCmdExit));
    EXPECT_EQ(p.firstLoad(), 0U);
    ASSERT_EQ(host.messages.size(), 1U);
    EXPECT_EQ(host.messages[0].text, "错误号码 155 : 扫瞄器连接失败!!");
}

TEST_F(DispatchTest, BusyDropsExitSettingsAndSourceButNotTrayCommands) {
    auto& p = program(kScanEvent);
    host.setBusy(true);
    // A refused command returns false and is dropped, not kept for later: nothing quits or opens
    // when busy ends until the command is given again.
    for (int command : {kCmdExit, kCmdSettings, kCmdSelectSource})
        EXPECT_FALSE(p.handleCommand(command)) << command;
    EXPECT_TRUE(shell.quitCodes.empty());
    EXPECT_EQ(shell.settingsOpened, 0);
    for (int command : {kCmdAddTray, kCmdModifyTray, kCmdRemoveTray})
        EXPECT_TRUE(p.handleCommand(command)) << command;
    EXPECT_EQ(shell.tray, (std::vector<std::string>{"add", "modify", "remove"}));

    host.setBusy(false);
    EXPECT_TRUE(p.handleCommand(kCmdExit));
    EXPECT_EQ(shell.quitCodes, std::vector<int>{0});
    // Exit posts the tray removal, and the recorder does not run it, so the shell's tray list
    // gains no further entry from it.
    EXPECT_EQ(shell.posted, std::vector<int>{kCmdRemoveTray});
}

TEST_F(DispatchTest, ExitRemovesTrayThenUnloadsDriverThenQuits) {
    auto& p = program("/SETTING");
    p.create();
    ASSERT_TRUE(p.driver().entries().loaded());
    // Drops what create posted, so that the comparison below sees just what exit itself posts.
    shell.posted.clear();
    p.setSettingsOpen(false);
    p.exit();
    EXPECT_EQ(shell.posted, std::vector<int>{kCmdRemoveTray});
    EXPECT_FALSE(p.driver().entries().loaded());
    EXPECT_EQ(driverCalls().back(), "TerminateDriver");
    EXPECT_EQ(shell.quitCodes, std::vector<int>{0});
}

TEST_F(DispatchTest, ForwardedPressRunsAfterTheCurrentAction) {
    // The fixture's Scan action is replaced after the program was built and still takes effect, so
    // the program looks actions up when it dispatches.
    auto& p = program(kScanEvent);
    // The second press arrives while the first one's action runs.
    actions.add("Scan", [&](ActionContext&) {
        ran.push_back("Scan");
        p.forward(kCopyEvent);
        EXPECT_FALSE(p.handleCommand(40100)) << "not while the action runs";
    });
    p.create();
    EXPECT_EQ(ran, std::vector<std::string>{"Scan"});
    // The press waits in the queue after create returns; the end of the action alone does not
    // start it.
    EXPECT_EQ(p.pendingPresses().size(), 1U);
    // The exit that ends the first action serves the queued press instead of quitting.
    EXPECT_TRUE(p.handleCommand(kCmdExit));
    EXPECT_EQ(ran, (std::vector<std::string>{"Scan", "Copy"}));
    EXPECT_TRUE(shell.quitCodes.empty());
    EXPECT_TRUE(p.pendingPresses().empty());
    // The queue is empty now, so this second exit really quits. With one press queued it takes two
    // exits: the first runs Copy, the second ends the program.
    EXPECT_TRUE(p.handleCommand(kCmdExit));
    EXPECT_EQ(shell.quitCodes, std::vector<int>{0});
}

TEST_F(DispatchTest, ForwardedPressRunsAtOnceWhenIdle) {
    ASSERT_TRUE(top().writeDword("First Load", 1));
    auto& p = program(kScanEvent);
    // Closes the sheet as soon as it opens; otherwise the forwarded press would meet an open sheet
    // and not an idle program.
    shell.onSettings = [&] { p.setSettingsOpen(false); };
    p.create(); // first-run mode: the sheet instead of the scan
    p.forward(kEMailEvent);
    ASSERT_FALSE(shell.posted.empty());
    // Forwarding when idle posts a command instead of running the action directly, so the last
    // posted command is handed back here to make it run.
    EXPECT_TRUE(p.handleCommand(shell.posted.back()));
    EXPECT_EQ(ran, std::vector<std::string>{"EMail"});
}

} // namespace
} // namespace tovarin::buttons

// Against the virtual scanner served by a tvemu child, through the real driver library: the lamp
// wait, tvbuttond turning a press into one btnmon start, and btnmon's own start.
#include "driver_binding/driver_binding.h"
#include "tvbuttond/watcher.h"

#include "strings/string_table.h"

#include "test_support.h"
#include "tvemu/child.h"

#include "platform/process.h"

#include <cstdio>
#include <sstream>

namespace tovarin::buttons {
namespace {

using platform::testing::ScopedEnv;
using testing::ProgramTest;

// A tvemu child serving one TR5200D as still-image node "Scanner0" in the root's device folder.
class TvemuTest : public ProgramTest {
  protected:
    TvemuTest()
        : deviceDir(root.path() / "dev"), devices("TOVARIN_DEVICE_DIR", deviceDir.c_str()),
          scope("TOVARIN_OBJECT_SCOPE", ("btnmon-test-" + std::to_string(::getpid())).c_str()),
          systemDir("TOVARIN_SYSTEM_DIR", SCANLINK32_DIR) {
        std::filesystem::create_directories(deviceDir);
    }

    bool serve(const std::string& device) {
        std::string error;
        server = tvemu::ServerProcess::start(TVEMU_PATH, {"--device", "2=" + device, "--log", log().string()},
                                             error);
        if (!server) ADD_FAILURE() << "tvemu: " << error;
        return server != nullptr;
    }
    std::filesystem::path log() const { return root.path() / "tvemu.log"; }
    // The commands the server saw, as the hex bytes of each CDB.
    std::vector<std::vector<int>> commands() const {
        std::vector<std::vector<int>> cdbs;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);) {
            const auto colon = line.find(": ");
            if (colon == std::string::npos) continue;
            std::istringstream words(line.substr(colon + 2));
            std::vector<int> cdb;
            for (std::string word;
                 words >> word && word.size() == 2 && std::isxdigit(static_cast<unsigned char>(word[0]));)
                cdb.push_back(std::stoi(word, nullptr, 16));
            if (!cdb.empty()) cdbs.push_back(cdb);
        }
        return cdbs;
    }
    static bool isButtonRead(const std::vector<int>& c) {
        return c.size() == 10 && c[0] == 0x28 && c[2] == 0xA1;
    }
    static bool isButtonReset(const std::vector<int>& c) {
        return c.size() == 10 && c[0] == 0x2A && c[2] == 0xA1;
    }

    // A stand-in for btnmon that appends its arguments, one line per start.
    std::filesystem::path recorder() {
        const auto script = root.path() / "btnmon-recorder";
        std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> \"" << (root.path() / "starts").string()
                              << "\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        return script;
    }
    std::vector<std::string> starts() const {
        std::vector<std::string> lines;
        std::ifstream in(root.path() / "starts");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    platform::ProcessResult tvbuttond(const std::vector<std::string>& extra) {
        std::vector<std::string> argv{TVBUTTOND_PATH, "--btnmon", recorder().string(), "--interval", "50"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return platform::runProcess(argv);
    }

    std::filesystem::path deviceDir;
    ScopedEnv devices;
    ScopedEnv scope;
    ScopedEnv systemDir;
    std::unique_ptr<tvemu::ServerProcess> server;
};

// A scan window the driver accepts, so that SetScanParameter reaches the lamp check.
AP scanWindow() {
    AP ap{};
    ap.Width = 2550;
    ap.Length = 300;
    ap.XResolution = ap.YResolution = 100;
    ap.PixelNum = 848;
    ap.LineNum = 100;
    ap.ScanMode = 2;
    ap.BitsPerPixel = 8;
    ap.ScanSpeed = 1;
    ap.Highlight = 255;
    ap.ScanMethod = 1;
    return ap;
}

TEST_F(TvemuTest, LampWaitEndsWhenTheLampIsWarm) {
    ASSERT_TRUE(serve("TR5200D:lamp=warm:3"));
    const StringTable zh(Language::Chinese);
    RecordingHost host;
    DriverBinding binding(host, zh);
    ASSERT_EQ(binding.LoadScannerDriver(std::string(SCANLINK32_DIR) + "/libscanlink32.so"), 1);
    EXPECT_TRUE(binding.abilities().extendedObtained());
    AP ap = scanWindow();
    ASSERT_EQ(binding.entries().SetScanParameter(&ap), 0);
    ASSERT_EQ(binding.entries().status(), 164);
    int failed = -1;
    EXPECT_TRUE(binding.WaitForLamp([&] { return binding.entries().SetScanParameter(&ap) != 0; }, &failed));
    EXPECT_TRUE(host.messages.empty());
    EXPECT_GE(host.waited, std::chrono::milliseconds(30000));
    EXPECT_LE(host.waited, std::chrono::milliseconds(120000));
    EXPECT_FALSE(host.windows.back().open);
}

TEST_F(TvemuTest, LampThatStaysWarmingGivesUp) {
    ASSERT_TRUE(serve("TR5200D:lamp=warm:100000"));
    const StringTable zh(Language::Chinese);
    RecordingHost host;
    DriverBinding binding(host, zh);
    ASSERT_EQ(binding.LoadScannerDriver(std::string(SCANLINK32_DIR) + "/libscanlink32.so"), 1);
    AP ap = scanWindow();
    int failed = -1;
    EXPECT_FALSE(binding.WaitForLamp([&] { return binding.entries().SetScanParameter(&ap) != 0; }, &failed));
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(host.waited, std::chrono::milliseconds(150000));
    ASSERT_EQ(host.messages.size(), 1U);
    EXPECT_EQ(host.messages[0].text, "错误号码 : 辉度不足!!");
}

TEST_F(TvemuTest, OnePressStartsBtnmonOnceAndIsReset) {
    ASSERT_TRUE(serve("TR5200D:buttons=1"));
    ASSERT_EQ(provision(registry), 23);
    ASSERT_TRUE(top().sub("Scan").writeDword("Resolution", 600));
    EXPECT_EQ(provision(registry), 0) << "nothing is written twice";
    std::uint32_t resolution = 0;
    top().sub("Scan").readDword("Resolution", resolution);
    EXPECT_EQ(resolution, 600U) << "a value the user changed stays";
    const auto run = tvbuttond({"--polls", "4"});
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.exitCode, 0);
    // The default set maps button 1 to the "Scan" event.
    const SettingsKey watcher(registry, std::string(kWatcherKey));
    const auto device = watcher.readText("Device Id");
    const auto event = watcher.readText("Button 1");
    ASSERT_TRUE(device && event);
    EXPECT_EQ(top().readText(*event), "Scan");
    for (int i = 0; i < 50 && starts().empty(); ++i)
        ::usleep(20000);
    EXPECT_EQ(starts(), std::vector<std::string>{*device + " " + *event});
    const auto cdbs = commands();
    EXPECT_EQ(std::count_if(cdbs.begin(), cdbs.end(), isButtonReset), 1);
    EXPECT_GE(std::count_if(cdbs.begin(), cdbs.end(), isButtonRead), 4);

    // The press was reset in the scanner: another watcher finds nothing to do.
    std::filesystem::remove(root.path() / "starts");
    EXPECT_EQ(tvbuttond({"--polls", "3"}).exitCode, 0);
    ::usleep(200000);
    EXPECT_TRUE(starts().empty());
}

// The scanner goes away and comes back three times (tvemu stopped and started again, a press
// waiting in it each time): the watcher unloads the driver, loads it again and serves every press
// exactly once.
TEST_F(TvemuTest, WatcherSeesAPressAfterEachReturnOfTheScanner) {
    ASSERT_EQ(provision(registry), 23);
    ASSERT_TRUE(serve("TR5200D:buttons=1"));
    platform::ProcessResult run;
    std::thread watcher([&] { run = tvbuttond({"--polls", "700"}); });
    auto waitForStarts = [&](std::size_t n) {
        for (int i = 0; i < 400 && starts().size() < n; ++i)
            ::usleep(25000);
        return starts().size();
    };
    EXPECT_EQ(waitForStarts(1), 1U);
    for (std::size_t cycle = 2; cycle <= 4; ++cycle) {
        SCOPED_TRACE(cycle);
        server.reset();
        ::usleep(1500000);
        ASSERT_TRUE(serve("TR5200D:buttons=1"));
        EXPECT_EQ(waitForStarts(cycle), cycle) << "the press after the scanner came back";
        ::usleep(300000);
        EXPECT_EQ(starts().size(), cycle) << "and only once";
    }
    watcher.join();
    EXPECT_EQ(run.exitCode, 0) << run.error;
}

TEST_F(TvemuTest, BtnmonStartedForAPressScansAndExitsCleanly) {
    ASSERT_TRUE(serve("TR5200D:sheets=1"));
    ASSERT_EQ(provision(registry), 23);
    const auto exportFolder = root.path() / "export";
    std::filesystem::create_directories(exportFolder);
    ASSERT_TRUE(top().writeText("Export Path", exportFolder.string()));
    ASSERT_TRUE(top().sub("Scan").writeText("AP FileName", recorder().string()));
    ASSERT_TRUE(top().sub("Scan").writeDword("Resolution", 100));
    ScopedEnv qpa("QT_QPA_PLATFORM", "offscreen");
    ScopedEnv messages("TOVARIN_BTNMON_MESSAGES", "log");

    const SettingsKey watcher(registry, std::string(kWatcherKey));
    const auto args =
        btnmonArguments(*watcher.readText("Device Id"), *watcher.readText("Button 1"), platform::OsVersion{});
    const auto result = platform::runProcess({BTNMON_PATH, args[0], args[1]});
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.exitCode, 0);
    // The scan action ran: the editor stand-in was started with the first page file.
    const auto lines = starts();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(lines[0].starts_with(exportFolder.string())) << lines[0];
    EXPECT_TRUE(std::filesystem::exists(lines[0])) << lines[0];
    // The driver was brought up and let go: the scanner was asked for its INQUIRY data.
    const auto cdbs = commands();
    EXPECT_TRUE(std::any_of(cdbs.begin(), cdbs.end(), [](const auto& c) { return c[0] == 0x12; }));
}

// Without a display btnmon can only log the press: the watcher also sends a desktop notification
// (to a recording stand-in service on a private session bus), in the person's language, and still
// starts btnmon once. Without any notification service the press is served all the same.
TEST_F(TvemuTest, PressWithoutADisplayIsADesktopNotification) {
    ScopedEnv noX("DISPLAY", nullptr);
    ScopedEnv noWayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnv noPlugin("QT_QPA_PLATFORM", nullptr);
    ScopedEnv noAll("LC_ALL", nullptr);
    ScopedEnv noMessages("LC_MESSAGES", nullptr);
    ScopedEnv chinese("LANG", "zh_CN.UTF-8");
    ASSERT_EQ(provision(registry), 23);
    ASSERT_TRUE(serve("TR5200D:buttons=1"));
    const auto record = root.path() / "notifications";
    const auto ready = root.path() / "recorder-ready";
    // The stand-in takes the service's name on the bus dbus-run-session makes, then the watcher
    // runs on the same bus.
    const std::string script = "\"$1\" \"$2\" \"$3\" & service=$!; "
                               "for i in $(seq 200); do [ -e \"$3\" ] && break; sleep 0.05; done; "
                               "shift 3; \"$@\"; status=$?; kill $service; exit $status";
    const auto run = platform::runProcess({DBUS_RUN_SESSION, "--", "sh", "-c", script, "sh", NOTIFICATION_RECORDER,
                                           record.string(), ready.string(), TVBUTTOND_PATH, "--btnmon",
                                           recorder().string(), "--interval", "50", "--polls", "4"});
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.exitCode, 0);
    for (int i = 0; i < 50 && starts().empty(); ++i)
        ::usleep(20000);
    EXPECT_EQ(starts().size(), 1U) << "btnmon still logs the press";
    const StringTable zh(Language::Chinese);
    std::ifstream in(record);
    std::vector<std::string> notes;
    for (std::string line; std::getline(in, line);)
        notes.push_back(line);
    EXPECT_EQ(notes, std::vector<std::string>{"Keyrelay|" + std::string(zh.text(ids::kPressWithoutDisplay)) + "|" +
                                              std::string(zh.text(ids::kPressWithoutDisplayBody))});

    // No session bus to send it on: the press still starts btnmon.
    server.reset();
    std::filesystem::remove(root.path() / "starts");
    ASSERT_TRUE(serve("TR5200D:buttons=1"));
    ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root.path() / "no-bus").string()).c_str());
    EXPECT_EQ(tvbuttond({"--polls", "4"}).exitCode, 0);
    for (int i = 0; i < 50 && starts().empty(); ++i)
        ::usleep(20000);
    EXPECT_EQ(starts().size(), 1U);
}

TEST_F(TvemuTest, ArgumentsFindTheEventOnEitherProfile) {
    const std::string event = "{7B3E1A40-5C2D-4E61-9F0A-1B2C3D4E5F01}";
    for (const char* profile : {"95", "nt4", "2000", "xp", "vista"}) {
        const auto os = platform::parseOsVersion(profile);
        ASSERT_TRUE(os);
        const auto args = btnmonArguments("{7B3E1A40-5C2D-4E61-9F0A-1B2C3D4E5F00}", event, *os);
        const auto parsed = parseCommandLine(args[0] + " " + args[1], *os);
        EXPECT_EQ(parsed.kind, CommandText::Kind::Event) << profile;
        EXPECT_EQ(parsed.text, event) << profile;
    }
}

TEST_F(TvemuTest, ScanInAnotherProcessIsNotDisturbed) {
    const std::vector<std::string> scan{
        TVSCAN_PATH, "--library", std::string(SCANLINK32_DIR) + "/libscanlink32.so",
        "-s",        "feeder",    "-m",
        "colour",    "-r",        "300",
        "-n",        "1",         "--no-progress",
        "-f",        "pnm",       "-o"};
    // The page scanned alone, for reference.
    ASSERT_TRUE(serve("TR5200D"));
    auto alone = scan;
    alone.push_back((root.path() / "alone.pnm").string());
    ASSERT_EQ(platform::runProcess(alone).exitCode, 0);
    server.reset();
    std::filesystem::remove(log());

    // The same page while the watcher polls every 20 ms.
    ASSERT_TRUE(serve("TR5200D"));
    ASSERT_EQ(provision(registry), 23);
    const pid_t watcher = ::fork();
    ASSERT_GE(watcher, 0);
    if (watcher == 0) {
        ::execl(TVBUTTOND_PATH, TVBUTTOND_PATH, "--btnmon", recorder().c_str(), "--interval", "20", nullptr);
        ::_exit(127);
    }
    ::usleep(300000);
    auto busy = scan;
    busy.push_back((root.path() / "busy.pnm").string());
    const auto result = platform::runProcess(busy);
    ::usleep(300000);
    ::kill(watcher, SIGTERM);
    int status = 0;
    ::waitpid(watcher, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(result.exitCode, 0);

    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string reference = read(root.path() / "alone.pnm");
    EXPECT_GT(reference.size(), 100000U);
    EXPECT_TRUE(reference == read(root.path() / "busy.pnm"));

    // The watcher polled before and after the scan, and never between its start and its end.
    const auto cdbs = commands();
    const auto start = std::find_if(cdbs.begin(), cdbs.end(), [](const auto& c) { return c[0] == 0x1B; });
    ASSERT_NE(start, cdbs.end());
    const auto lastImageRead = std::find_if(cdbs.rbegin(), cdbs.rend(), [](const auto& c) {
        return c.size() == 10 && c[0] == 0x28 && c[2] == 0x00;
    });
    ASSERT_NE(lastImageRead, cdbs.rend());
    EXPECT_TRUE(std::any_of(cdbs.begin(), start, isButtonRead));
    EXPECT_TRUE(std::any_of(cdbs.rbegin(), lastImageRead, isButtonRead));
    EXPECT_TRUE(std::none_of(start, lastImageRead.base(), isButtonRead));
    EXPECT_TRUE(starts().empty());
}

} // namespace
} // namespace tovarin::buttons

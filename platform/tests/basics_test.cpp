// Tests of locations, device names, version profiles, tick count, message sink and library loading.
#include "platform/locations.h"
#include "platform/message_sink.h"
#include "platform/os_version.h"
#include "platform/shared_library.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tovarin::platform {
namespace {

using testing::ScopedEnv;
using testing::ScopedRoot;
namespace fs = std::filesystem;

// Exercises the platform layer through its public functions, mostly with tables of inputs whose
// text is printed on failure. The location and version tests change environment variables and then
// call the function, so settings have to be read at each call and not cached. The message sink is
// shared by the whole process, so its test puts the default back before ending. The library tests
// load a small module whose path comes from a build macro, and a junk file they write themselves.
TEST(Locations, DefaultsLiveUnderTheRoot) {
    ScopedRoot root;
    EXPECT_EQ(platform::root(), root.path());
    EXPECT_EQ(registryFile(), root.path() / "registry.reg");
    EXPECT_EQ(windowsDir(), root.path() / "windows");
    EXPECT_EQ(fallbackDir(), root.path() / "temp");
    EXPECT_EQ(calibrationDir(), root.path() / "calibration");
    EXPECT_EQ(deviceDir(), fs::path("/dev/tovarin"));
}

TEST(Locations, EachVariableOverridesItsLocation) {
    ScopedRoot root;
    struct Case {
        const char* variable;
        fs::path (*get)();
    };
    const Case cases[] = {{"TOVARIN_REGISTRY", registryFile},          {"TOVARIN_WINDOWS_DIR", windowsDir},
                          {"TOVARIN_SYSTEM_DIR", systemDir},           {"TOVARIN_FALLBACK_DIR", fallbackDir},
                          {"TOVARIN_CALIBRATION_DIR", calibrationDir}, {"TOVARIN_DEVICE_DIR", deviceDir}};
    for (const auto& c : cases) {
        // The variable's own name is the folder name, so each case expects a different path and a
        // getter reading the wrong variable fails. The folder is not created here: the setting
        // must come back as given.
        const fs::path where = root.path() / c.variable;
        ScopedEnv env(c.variable, where.c_str());
        EXPECT_EQ(c.get(), where) << c.variable;
    }
    // An empty variable counts as unset.
    ScopedEnv empty("TOVARIN_WINDOWS_DIR", "");
    EXPECT_EQ(windowsDir(), root.path() / "windows");
}

TEST(Locations, RootFallsBackToConfigHomeThenHome) {
    ScopedEnv noHome("TOVARIN_HOME", nullptr);
    {
        // HOME is left as the environment has it, so XDG_CONFIG_HOME has to win even where HOME is
        // set. It gets only "tovarin" appended, while HOME below gets ".config/tovarin".
        ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
        EXPECT_EQ(root(), fs::path("/x/config/tovarin"));
    }
    ScopedEnv noConfig("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "/x/home");
    EXPECT_EQ(root(), fs::path("/x/home/.config/tovarin"));
}

TEST(Locations, SystemDirWithoutOverrideIsAbsolute) {
    ScopedEnv none("TOVARIN_SYSTEM_DIR", nullptr);
    // Only absoluteness is checked, as the folder itself may differ between machines.
    EXPECT_TRUE(systemDir().is_absolute()) << systemDir();
}

TEST(Locations, ResolveDeviceName) {
    ScopedEnv dev("TOVARIN_DEVICE_DIR", "/run/devs");
    struct Case {
        std::string_view name;
        const char* expected; // empty: refused
    };
    const Case cases[] = {
        {R"(\\.\Scanner3)", "/run/devs/Scanner3"},
        {R"(\\.\Sbp2scan0)", "/run/devs/Sbp2scan0"},
        {R"(\\.\Scanner 12)", "/run/devs/Scanner 12"},
        {R"(\\.\)", ""},
        {R"(\\.\..)", ""},
        {R"(\\.\.)", ""},
        {R"(\\.\..\etc\passwd)", ""},
        {R"(\\.\a/b)", ""},
        {R"(\\.\/etc/passwd)", ""},
        {R"(\\.\a\b)", ""},
        {"Scanner3", ""},
        {"/dev/sg0", ""},
        {R"(\\?\Scanner3)", ""},
        {R"(\\server\share)", ""},
        {R"(c:\temp\x)", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolveDeviceName(c.name), fs::path(c.expected)) << c.name;
    // The NUL is added as a char because inside the literal it would end the string. The name is
    // thus 10 characters long, and a C call given it would see only the part up to "Scan".
    const std::string withNul = std::string(R"(\\.\Scan)") + '\0' + "x";
    EXPECT_TRUE(resolveDeviceName(withNul).empty());
}

TEST(OsVersion, ParsesProfiles) {
    struct Case {
        const char* text;
        bool valid;
        PlatformId id;
        std::uint32_t major, minor;
    };
    constexpr auto nt = PlatformId::Win32Nt;
    constexpr auto w9x = PlatformId::Win32Windows;
    // In the rows marked false, the id and numbers are fillers that the loop never reads. Both
    // parts of the number are required, so "nt:6" and "nt:.1" fail, and 99999999999 is refused
    // because it exceeds the 32-bit maximum of 4294967295.
    const Case cases[] = {
        {"95", true, w9x, 4, 0},      {"98", true, w9x, 4, 10},      {"me", true, w9x, 4, 90},
        {"ME", true, w9x, 4, 90},     {"nt4", true, nt, 4, 0},       {"2000", true, nt, 5, 0},
        {"xp", true, nt, 5, 1},       {"XP", true, nt, 5, 1},        {"vista", true, nt, 6, 0},
        {"nt:6.1", true, nt, 6, 1},   {"9x:4.10", true, w9x, 4, 10}, {"NT:10.0", true, nt, 10, 0},
        {"", false, nt, 0, 0},        {"7", false, nt, 0, 0},        {"nt:6", false, nt, 0, 0},
        {"nt:6.", false, nt, 0, 0},   {"nt:.1", false, nt, 0, 0},    {"os2:4.0", false, nt, 0, 0},
        {"nt:-1.0", false, nt, 0, 0}, {"nt:6.1x", false, nt, 0, 0},  {"nt:99999999999.0", false, nt, 0, 0},
    };
    for (const auto& c : cases) {
        const auto v = parseOsVersion(c.text);
        // Has to be an ASSERT: the checks below dereference v, which is undefined for an empty
        // optional.
        ASSERT_EQ(v.has_value(), c.valid) << c.text;
        if (!c.valid) continue;
        EXPECT_EQ(v->platformId, c.id) << c.text;
        EXPECT_EQ(v->major, c.major) << c.text;
        EXPECT_EQ(v->minor, c.minor) << c.text;
        EXPECT_EQ(v->isNtFamily(), c.id == nt) << c.text;
    }
}

TEST(OsVersion, CurrentFollowsSettingAndDefaultsToNt51) {
    {
        ScopedEnv unset("TOVARIN_OS_VERSION", nullptr);
        const auto v = currentOsVersion();
        EXPECT_TRUE(v.isNtFamily());
        EXPECT_EQ(v.major, 5u);
        EXPECT_EQ(v.minor, 1u);
    }
    {
        ScopedEnv me("TOVARIN_OS_VERSION", "me");
        const auto v = currentOsVersion();
        EXPECT_FALSE(v.isNtFamily());
        // The minor number is what identifies "me", since 95, 98 and me all have major 4.
        EXPECT_EQ(v.minor, 90u);
    }
    // An unreadable setting gives the same 5.1 as an unset one.
    ScopedEnv bad("TOVARIN_OS_VERSION", "garbage");
    EXPECT_EQ(currentOsVersion().major, 5u);
    EXPECT_EQ(currentOsVersion().minor, 1u);
}

TEST(TickCount, AdvancesInMilliseconds) {
    const std::uint32_t a = tickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // With a at 4294967290 and a later reading of 44, the result is still 50.
    const std::uint32_t elapsed = tickCount() - a; // unsigned difference survives the wrap
    // The sleep lasts at least 50 ms, so 45 leaves room for a coarse tick. The upper bound allows
    // for a busy machine yet still catches a count in microseconds, which would be about 50000.
    EXPECT_GE(elapsed, 45u);
    EXPECT_LT(elapsed, 2000u);
}

TEST(MessageSink, InstalledSinkReceivesMessagesAndDefaultReturns) {
    struct Seen {
        std::string caption, text;
        MessageKind kind;
    };
    std::vector<Seen> seen;
    // The views are copied into strings because they need not stay valid after the call returns.
    MessageSink previous = setMessageSink([&](std::string_view c, std::string_view t, MessageKind k) {
        seen.push_back({std::string(c), std::string(t), k});
    });
    EXPECT_FALSE(previous); // nobody installed one before
    // No kind is passed here, so the first record also checks that the default is Information.
    showMessage("fwloader", "CreateProcess failed!");
    showMessage("Keyrelay", "bad", MessageKind::Error);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].caption, "fwloader");
    EXPECT_EQ(seen[0].text, "CreateProcess failed!");
    EXPECT_EQ(seen[0].kind, MessageKind::Information);
    EXPECT_EQ(seen[1].kind, MessageKind::Error);

    // An empty sink brings back the default output to stderr and hands back the lambda. This must
    // happen before the test ends, because the lambda refers to the local vector seen.
    MessageSink mine = setMessageSink({});
    EXPECT_TRUE(mine);
    ::testing::internal::CaptureStderr();
    showMessage("cap", "text");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "cap: text\n");
    // Still two records, so the removed sink was not called for the last message.
    EXPECT_EQ(seen.size(), 2u);
}

TEST(SharedLibrary, LoadsResolvesAndUnloads) {
    SharedLibrary lib;
    ASSERT_TRUE(lib.load(TOVARIN_TEST_MODULE)) << lib.lastError();
    EXPECT_TRUE(lib.isLoaded());
    // The cast is unchecked, so this type must match the module's function exactly.
    auto answer = lib.resolveAs<int (*)(int)>("tovarin_test_module_twice");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(21), 42);
    EXPECT_EQ(lib.resolve("no_such_symbol"), nullptr);
    EXPECT_EQ(lib.resolve("tovarin_test_module_hidden"), nullptr); // not exported

    SharedLibrary moved(std::move(lib));
    EXPECT_FALSE(lib.isLoaded()); // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(moved.isLoaded());
    // The module may be unmapped from here on, so answer must not be called again.
    moved.unload();
    EXPECT_FALSE(moved.isLoaded());
    // Null comes from the handle check in resolve, before dlsym is reached.
    EXPECT_EQ(moved.resolve("tovarin_test_module_twice"), nullptr);
}

TEST(SharedLibrary, FailuresReportWhy) {
    ScopedRoot root;
    const fs::path notElf = root.path() / "junk.so";
    {
        std::FILE* f = std::fopen(notElf.c_str(), "w");
        std::fputs("not a library", f);
        // Closing flushes the text to disk, so the loader finds a file with contents that are not
        // a library.
        std::fclose(f);
    }
    // The first two paths fail inside dlopen and report its message; the empty one is refused
    // earlier with a text of its own.
    for (const fs::path& p : {root.path() / "missing.so", notElf, fs::path()}) {
        SharedLibrary lib;
        EXPECT_FALSE(lib.load(p)) << p;
        EXPECT_FALSE(lib.isLoaded());
        EXPECT_FALSE(lib.lastError().empty()) << p;
    }
}

} // namespace
} // namespace tovarin::platform

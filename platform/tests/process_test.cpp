// Tests of command-line splitting and of starting programs without a shell.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <csignal>

namespace tovarin::platform {
namespace {

using Words = std::vector<std::string>;

// No value means an unclosed quote and differs from an empty list, which an empty or blank line
// gives. A backslash at the very end has nothing to escape and stays.
TEST(SplitCommandLine, Cases) {
    struct Case {
        std::string_view line;
        std::optional<Words> expected;
    };
    const Case cases[] = {
        {"", Words{}},
        {"   \t ", Words{}},
        {"prog", Words{"prog"}},
        {"  a  b\tc\n", Words{"a", "b", "c"}},
        {R"("C:/Program Files/x.exe" /S)", Words{"C:/Program Files/x.exe", "/S"}},
        {R"(a"b c"d)", Words{"ab cd"}},
        {R"("" '' x)", Words{"", "", "x"}},
        {R"('it''s' "$HOME")", Words{"its", "$HOME"}},
        {R"('a\"b')", Words{R"(a\"b)"}},                      // nothing is special inside single quotes
        {R"("say \"hi\" \\ \n")", Words{R"(say "hi" \ \n)"}}, // only \" and \\ inside double quotes
        {R"(a\ b c\"d \'e)", Words{"a b", "c\"d", "'e"}},
        {R"(end\)", Words{R"(end\)"}},
        {R"("open)", std::nullopt},
        {R"(x 'open)", std::nullopt},
        {R"("ends with backslash\")", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitCommandLine(c.line), c.expected) << c.line;
}

TEST(RunProcess, ExitCodesAndSignals) {
    struct Case {
        Words argv;
        int exitCode;
    };
    // A real exit code of 255 must come through as such and not be taken for a failure to start.
    // Death by a signal gives 128 plus its number, here 137.
    const Case cases[] = {
        {{"true"}, 0},
        {{"sh", "-c", "exit 7"}, 7},
        {{"/bin/sh", "-c", "exit 255"}, 255},
        {{"sh", "-c", "kill -9 $$"}, 128 + SIGKILL},
        // Arguments reach the program verbatim: no shell expands them on the way.
        {{"sh", "-c", R"([ "$#" = 2 ] && [ "$1" = "a b" ] && [ "$2" = '$HOME;*' ])", "sh", "a b", "$HOME;*"},
         0},
    };
    for (const auto& c : cases) {
        const auto r = runProcess(c.argv);
        EXPECT_TRUE(r.started) << c.argv.back() << r.error;
        EXPECT_EQ(r.exitCode, c.exitCode) << c.argv.back();
    }
}

TEST(RunProcess, ChildGetsDefaultSignalHandling) {
    // A caller that ignores SIGPIPE must not pass that on.
    const auto old = std::signal(SIGPIPE, SIG_IGN);
    // If the child inherited the ignored signal, the shell would survive its own kill and exit
    // with 3. With the default handling it dies with 128 + 13 = 141.
    const auto r = runProcess({"sh", "-c", "kill -PIPE $$; exit 3"});
    // Restored before the assertion, which could leave the test early.
    std::signal(SIGPIPE, old);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 128 + SIGPIPE);
}

TEST(RunProcess, WhileWaitingRunsUntilTheProgramEnds) {
    int calls = 0;
    const auto r = runProcess(
        {"sleep", "0.2"}, [&] { ++calls; }, std::chrono::milliseconds(10));
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0);
    // 200 ms in steps of 10 ms make about 20 calls. The wide bounds allow for a slow machine, yet
    // still catch a callback that hardly runs or a loop that does not pause.
    EXPECT_GE(calls, 5);
    EXPECT_LT(calls, 200);
}

TEST(RunProcess, ProgramsThatCannotStart) {
    // No words at all, an empty name, a name not on the search path, a missing path and a folder.
    // Each must be reported with an error text, before the waiting callback runs even once.
    for (const Words& argv :
         {Words{}, Words{""}, Words{"tovarin-no-such-program"}, Words{"/nonexistent/prog"}, Words{"/"}}) {
        int calls = 0;
        const auto r = runProcess(argv, [&] { ++calls; });
        EXPECT_FALSE(r.started) << (argv.empty() ? "(none)" : argv[0]);
        EXPECT_FALSE(r.error.empty());
        EXPECT_EQ(calls, 0);
    }
}

} // namespace
} // namespace tovarin::platform

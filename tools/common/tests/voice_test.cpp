// Every program answers --help, -h and --version alike, prints the one exit-code table, names
// itself in its messages and names the file in a file error.
#include "platform/process.h"
#include "tools/exit_codes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace tovarin::tools {
namespace {

// Runs the built command-line programs as child processes and compares their exit codes and output
// with the shared definitions in exit_codes.h. programs() lists what this build provides, and the
// Voice fixture gives each test a scratch folder and runs a program with its output caught in
// files there. A separate test holds the README to the same exit-code table.
struct Program {
    std::string name;
    std::string path;
    std::vector<std::string> helpPrefix; // arguments before --help (none for most)
};

// A program is listed when the build defines the macro with its path, so a partial build tests
// what it has.
std::vector<Program> programs()
{
    std::vector<Program> all;
#ifdef FWLOADER_PROGRAM
    all.push_back({"fwloader", FWLOADER_PROGRAM, {}});
#endif
#ifdef TVSCAN_PROGRAM
    all.push_back({"tvscan", TVSCAN_PROGRAM, {}});
#endif
#ifdef TVSERVICE_PROGRAM
    all.push_back({"tvservice", TVSERVICE_PROGRAM, {}});
#endif
#ifdef TVREG_PROGRAM
    all.push_back({"tvreg", TVREG_PROGRAM, {}});
#endif
#ifdef TVCOLOR_PROGRAM
    all.push_back({"tvcolor", TVCOLOR_PROGRAM, {}});
#endif
    return all;
}

// An exit of -1 means the program could not be started.
struct Outcome {
    int exit = -1;
    std::string out, err;
};

class Voice : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the folder name keeps test processes running at the same time apart.
        // The variables set below are inherited by the programs, pointing their home, device
        // folder and lock-object scope at this test's own.
        dir_ = std::filesystem::temp_directory_path() / ("tool-voice-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_ / "home");
        ::setenv("TOVARIN_HOME", (dir_ / "home").c_str(), 1);
        ::setenv("TOVARIN_DEVICE_DIR", (dir_ / "home").c_str(), 1);
        ::setenv("TOVARIN_OBJECT_SCOPE", dir_.filename().c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    Outcome run(const std::string& program, const std::vector<std::string>& args) const
    {
        // The shell takes the program as $0 and the arguments as "$@", so none of them needs
        // quoting. exec replaces the shell, so the exit code is the program's own, and input from
        // /dev/null keeps a program from waiting on the terminal.
        std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" >\"$VOICE_OUT\" 2>\"$VOICE_ERR\" </dev/null",
                                         program};
        argv.insert(argv.end(), args.begin(), args.end());
        ::setenv("VOICE_OUT", (dir_ / "out").c_str(), 1);
        ::setenv("VOICE_ERR", (dir_ / "err").c_str(), 1);
        const auto result = platform::runProcess(argv);
        Outcome r;
        r.exit = result.started ? result.exitCode : -1;
        r.out = read("out");
        r.err = read("err");
        return r;
    }
    std::string read(const std::string& name) const
    {
        // A file that is not there reads as an empty string.
        std::ifstream in(dir_ / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path dir_;
};

TEST_F(Voice, HelpVersionAndUsageErrors)
{
    const auto all = programs();
    // Without this check a build with no programs would pass by looping over nothing.
    ASSERT_FALSE(all.empty());
    for (const auto& p : all) {
        SCOPED_TRACE(p.name);
        const Outcome help = run(p.path, {"--help"});
        EXPECT_EQ(help.exit, kExitDone) << help.err;
        // The table may stand anywhere in the help text, whereas the version line below must be
        // the entire output.
        EXPECT_NE(help.out.find(kExitCodeTable), std::string::npos) << "the one table: " << help.out;
        EXPECT_EQ(run(p.path, {"-h"}).out, help.out);

        const Outcome version = run(p.path, {"--version"});
        EXPECT_EQ(version.exit, kExitDone);
        EXPECT_EQ(version.out, versionLine(p.name));

        const Outcome bad = run(p.path, {"--no-such-option"});
        EXPECT_EQ(bad.exit, kExitUsage);
        // rfind from position 0 can match at the start alone, so the message has to begin with the
        // program's name.
        EXPECT_EQ(bad.err.rfind(p.name + ": ", 0), 0u) << "named in its message: " << bad.err;
    }
}

TEST(ExitCodeTable, ReadmeHoldsTheSameTable)
{
    std::ifstream in(README_PATH);
    std::stringstream readme;
    readme << in.rdbuf();
    std::istringstream table{std::string(kExitCodeTable)};
    std::string line;
    std::getline(table, line); // the heading
    int rows = 0;
    while (std::getline(table, line)) {
        // "  130  interrupted (Ctrl-C)" is the README's row "| 130 | interrupted (Ctrl-C) |".
        std::istringstream words(line);
        std::string code, meaning;
        words >> code;
        // Skipping the padding first and then taking the rest of the line keeps a meaning of
        // several words whole.
        std::getline(words >> std::ws, meaning);
        EXPECT_NE(readme.str().find("| " + code + " | " + meaning + " |\n"), std::string::npos) << line;
        ++rows;
    }
    // The count catches a table that has lost or gained a row, which the loop alone would accept
    // as long as the README matched.
    EXPECT_EQ(rows, 9);
}

TEST_F(Voice, FileErrorsNameTheFile)
{
    // The parent folder is never created, so the path can be neither read nor written, and one
    // name serves both import and export.
    const std::string missing = (dir_ / "no-such-folder" / "file.png").string();
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int exit;
    };
    std::vector<Case> cases;
#ifdef TVREG_PROGRAM
    cases.push_back({TVREG_PROGRAM, {"--file", (dir_ / "store.reg").string(), "export", missing}, kExitFileError});
    cases.push_back({TVREG_PROGRAM, {"import", missing}, kExitFileError});
#endif
#ifdef TVCOLOR_PROGRAM
    cases.push_back({TVCOLOR_PROGRAM, {"--table", "t.dat", missing, (dir_ / "out.png").string()}, kExitFileError});
#endif
#ifdef TVSCAN_PROGRAM
    cases.push_back({TVSCAN_PROGRAM, {"--virtual", "TVB4Wide", "-r", "50", "-g", "50x50", "-o", missing}, kExitFileError});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + c.args.back());
        const Outcome r = run(c.program, c.args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        // The full path must appear in the message, not just the file name.
        EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
    }
}

} // namespace
} // namespace tovarin::tools

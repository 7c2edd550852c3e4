// The hand-off's decisions, with a runner that records instead of starting programs.
#include "handoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "test_env.h"

namespace tovarin::mapi {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// Tests the path splitter and the hand-off decisions without starting a program. The fixture's
// recorder stands in for the process runner: it keeps each argument vector in `calls` and answers
// with the exit code the test chose. The files, copies and folders are real ones under a scoped
// root, so linking, ageing and removal run as in use. Each test then compares the result, the
// recorded arguments and what is left on disk.
TEST(SplitPaths, DropsEmptyEntriesAndKeepsEverythingElse) {
    // An entry is dropped when two delimiters touch or one stands at either end: ";;" gives three
    // empty entries and so no path. Only the chosen delimiter splits, so a comma or, with '|', a
    // semicolon stays in the path.
    const struct {
        const char* list;
        char delimiter;
        std::vector<std::string> paths;
    } cases[] = {
        {"", ';', {}},
        {";;", ';', {}},
        {"/a/b c.jpg", ';', {"/a/b c.jpg"}},
        {"/a/1.jpg;/a/2.jpg;/a/3.jpg", ';', {"/a/1.jpg", "/a/2.jpg", "/a/3.jpg"}},
        {";/a/1,x.jpg;;/a/2.jpg;", ';', {"/a/1,x.jpg", "/a/2.jpg"}},
        {"/a/1;x.jpg|/a/2.jpg", '|', {"/a/1;x.jpg", "/a/2.jpg"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitPaths(c.list, c.delimiter), c.paths) << c.list;
}

// `root` is declared before the paths because their initializers call root.path(); members are
// built in declaration order.
class HandOff : public ::testing::Test {
  protected:
    // handOff answers MissingFile for anything but a regular file, so the three pages must exist
    // before a test runs.
    void SetUp() override {
        fs::create_directories(root.path() / "scan one");
        fs::create_directories(root.path() / "scan two");
        for (const auto& p : {a, b, c})
            std::ofstream(p) << "page";
    }
    // The returned runner holds `this`, so it must not outlive the fixture. An exit code of 0
    // makes handOff answer Mailed, any other Refused.
    Runner recorder(int mailExit, int openExit) {
        return [this, mailExit, openExit](const Argv& argv) {
            calls.push_back(argv);
            return argv.at(0) == "xdg-email" ? mailExit : openExit;
        };
    }

    platform::testing::ScopedRoot root;
    // The comma makes this the one name that needs a safe copy; the blank in `b` does not.
    std::string a = (root.path() / "scan one" / "000001,a.jpg").string();
    std::string b = (root.path() / "scan one" / "000002 b.jpg").string();
    std::string c = (root.path() / "scan two" / "000003.tif").string();
    std::vector<Argv> calls;
};

// Each file is one argument; a name the launcher would split (the comma) goes as a copy under a
// safe name, which holds the same bytes and stays for the mail program.
TEST_F(HandOff, EachFileIsOneArgumentAndUnsafeNamesGoAsSafeCopies) {
    // Replaces the "page" from SetUp, so the byte check below can tell this file's content from
    // the others'.
    std::ofstream(a) << "page one";
    EXPECT_EQ(handOff({a, b, c}, recorder(0, 0)), HandoffResult::Mailed);
    ASSERT_EQ(calls.size(), 1u);
    // The program name plus two arguments for each of three files: 1 + 2 * 3 = 7. Index 2 is
    // therefore the first file's path.
    ASSERT_EQ(calls[0].size(), 7u);
    const fs::path copy = calls[0][2];
    EXPECT_EQ(copy.filename(), "000001_a.jpg");
    EXPECT_EQ(copy.parent_path().parent_path(), root.path() / "mail");
    std::ifstream in(copy);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "page one");
    EXPECT_EQ(calls[0], (Argv{"xdg-email", "--attach", copy.string(), "--attach", b, "--attach", c}));
    EXPECT_TRUE(fs::exists(a)) << "the original stays";
}

// Copies stay for the mail program a day and go with a later hand-off; copies no mail program
// took go at once.
TEST_F(HandOff, SafeCopiesAreRemovedOnceNoLongerNeeded) {
    const fs::path mail = root.path() / "mail";
    const auto now = fs::file_time_type::clock::now();
    // The ages lie an hour to each side of kMailCopyAge (24 hours).
    for (const auto& [name, age] : {std::pair{"old", std::chrono::hours(25)}, {"recent", std::chrono::hours(23)}}) {
        fs::create_directories(mail / name);
        std::ofstream(mail / name / "000001_a.jpg") << "an earlier page";
        // The age is set last, since creating a file in the folder renews the folder's write time.
        fs::last_write_time(mail / name, now - age);
    }
    auto folders = [&mail] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(mail))
            names.push_back(e.path().filename().string());
        // A directory iterator promises no order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    };

    ASSERT_EQ(handOff({a}, recorder(0, 0)), HandoffResult::Mailed);
    const fs::path mailed = fs::path(calls.at(0).at(2)).parent_path();
    EXPECT_TRUE(fs::exists(calls[0][2])) << "the mail program may read it later";
    auto expected = std::vector<std::string>{"recent", mailed.filename().string()};
    // mkdtemp picks the new folder's name, so whether it sorts before or after "recent" is not
    // known in advance.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folders(), expected) << "the copies older than a day are gone";

    // Only `a` needs a copy here. The refusal removes the folder this call made and leaves the one
    // from the earlier, accepted hand-off.
    EXPECT_EQ(handOff({a, b}, recorder(3, 0)), HandoffResult::Refused);
    EXPECT_EQ(folders(), expected) << "the refused hand-off's copy is gone";
    EXPECT_TRUE(fs::exists(a));
}

TEST_F(HandOff, RelativeNamesBecomeAbsoluteSoNoneReadsAsAnOption) {
    // The working directory belongs to the whole process, so it is put back before any check can
    // end the test early.
    const auto previous = fs::current_path();
    fs::current_path(root.path() / "scan one");
    std::ofstream("-attach.jpg") << "page";
    const auto result = handOff({"-attach.jpg"}, recorder(0, 0));
    fs::current_path(previous);
    EXPECT_EQ(result, HandoffResult::Mailed);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (Argv{"xdg-email", "--attach", (root.path() / "scan one" / "-attach.jpg").string()}));
}

// A refusal is only reported back: nothing else is started and nothing is shown here (the caller
// tells the person once).
TEST_F(HandOff, RefusedOrMissingMailProgramIsReportedBackAndKeepsTheFiles) {
    // 3 is a program that ran and failed; -1 is what processRunner gives when none started.
    for (int exitCode : {3, -1}) {
        calls.clear();
        EXPECT_EQ(handOff({b, c}, recorder(exitCode, 0)), HandoffResult::Refused) << exitCode;
        EXPECT_EQ(calls.size(), 1u);
    }
    for (const auto& p : {a, b, c})
        EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(HandOff, MissingOrNoFileStartsNothing) {
    // `a` would need a copy, but every path is checked before the first copy is made.
    EXPECT_EQ(handOff({a, (root.path() / "gone.jpg").string()}, recorder(0, 0)), HandoffResult::MissingFile);
    // A folder exists but is not a regular file, so it counts as missing.
    EXPECT_EQ(handOff({(root.path() / "scan one").string()}, recorder(0, 0)), HandoffResult::MissingFile);
    EXPECT_EQ(handOff({}, recorder(0, 0)), HandoffResult::NoFiles);
    EXPECT_TRUE(calls.empty());
}

} // namespace
} // namespace tovarin::mapi

// Tests of the private temporary folder and of opening fixed-name files in it.
#include "platform/message_sink.h"
#include "platform/temp_files.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovarin::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScopedRoot;

// Exercises privateTempDir, openTempFile and deleteTempFile against the real file system. Tests
// start with a ScopedRoot, which points XDG_RUNTIME_DIR at a new folder, so it must exist before
// the first call under test. Where the TMPDIR route is wanted, ScopedEnv objects are layered on
// top and undone in reverse order. Results are checked both through the returned values and by
// looking at the disk with stat or lstat.
std::string readAll(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    // Reading starts at the descriptor's current offset. Both end of file (0) and an error (-1)
    // end the loop, so a failed read looks like shorter content.
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(TempFiles, PrivateFolderIsCreatedOnceWithMode0700) {
    ScopedRoot root;
    std::error_code ec;
    const fs::path dir = privateTempDir(ec);
    ASSERT_FALSE(ec) << ec.message();
    // ScopedRoot set XDG_RUNTIME_DIR to its "run" folder, so effective user 1000 expects
    // run/tovarin-1000.
    EXPECT_EQ(dir, root.path() / "run" / ("tovarin-" + std::to_string(::geteuid())));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // By now the folder exists, so this call checks that an existing private folder is accepted
    // and reused.
    EXPECT_EQ(privateTempDir(ec), dir);
    EXPECT_FALSE(ec);
}

TEST(TempFiles, BaseFallsBackToTmpdir) {
    ScopedRoot root;
    // ScopedRoot has just set this variable; it has to be cleared for TMPDIR to be consulted.
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
    // The trailing slash checks that such a TMPDIR still yields tmp/tovarin-<uid>.
    const std::string tmp = (root.path() / "tmp").string() + "/";
    fs::create_directory(tmp);
    ScopedEnv tmpdir("TMPDIR", tmp.c_str());
    std::error_code ec;
    EXPECT_EQ(privateTempDir(ec), root.path() / "tmp" / ("tovarin-" + std::to_string(::geteuid())));
    EXPECT_FALSE(ec);
}

TEST(TempFiles, ATakenNameGivesAFreshFolderAndATraceNote) {
    struct Case {
        const char* what;
        // Occupies the expected folder name before the first call; elsewhere is the target for the
        // case that plants a link.
        std::function<void(const fs::path& dir, const fs::path& elsewhere)> take;
        const char* reason;
        bool needsRoot;
    };
    // Runs in a child because dropping root cannot be undone in the test process. The group is
    // changed first, as setgid would fail once the user is no longer root. _exit keeps the child
    // from running the parent's test cleanup. A failed ASSERT here leaves only this lambda.
    const auto takeAs = [](uid_t uid, const fs::path& dir) {
        ::chmod(dir.parent_path().parent_path().c_str(), 0711); // the other user must reach the shared folder
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) ::_exit(::setgid(uid) == 0 && ::setuid(uid) == 0 && ::mkdir(dir.c_str(), 0777) == 0 ? 0 : 1);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };
    const Case cases[] = {
        {"folder open to others",
         [](const fs::path& dir, const fs::path&) {
             ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
             ::chmod(dir.c_str(), 0755);
         },
         "is open to other users", false},
        {"link to a folder", [](const fs::path& dir, const fs::path& to) { fs::create_directory_symlink(to, dir); },
         "is a symbolic link", false},
        {"file", [](const fs::path& dir, const fs::path&) { std::ofstream(dir.string()) << "x"; }, "is not a folder",
         false},
        {"another user made it first", [&](const fs::path& dir, const fs::path&) { takeAs(65534, dir); },
         "belongs to user 65534", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue; // only root can act as another user
        // Built inside the loop so that each case gets an unused base folder.
        ScopedRoot root;
        ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
        const fs::path tmp = root.path() / "tmp"; // shared like /tmp
        fs::create_directory(tmp);
        ::chmod(tmp.c_str(), 01777);
        ScopedEnv tmpdir("TMPDIR", tmp.c_str());
        const fs::path elsewhere = root.path() / "elsewhere";
        fs::create_directory(elsewhere);
        const fs::path dir = tmp / ("tovarin-" + std::to_string(::geteuid()));
        c.take(dir, elsewhere);

        std::vector<std::string> notes;
        // The sink writes into the local notes vector, so the previous sink goes back before notes
        // is destroyed.
        auto previous = setTraceSink([&](std::string_view text) { notes.emplace_back(text); });
        std::error_code ec;
        const fs::path fresh = privateTempDir(ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(privateTempDir(ec), fresh) << "the same fresh folder serves the whole process";
        UniqueFd fd = openTempFile("RearPage.raw", TempOpen::CreateTruncate, ec);
        setTraceSink(previous);
        EXPECT_TRUE(fd) << ec.message();

        EXPECT_EQ(fresh.parent_path(), tmp);
        // With user 1000 the taken name is tovarin-1000, and the replacement must begin with
        // "tovarin-1000-".
        EXPECT_TRUE(fresh.filename().string().starts_with(dir.filename().string() + "-")) << fresh;
        struct stat st {};
        // lstat does not follow links, so a symbolic link to a folder would fail the S_ISDIR
        // check.
        ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_TRUE(fs::exists(fresh / "RearPage.raw"));
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is written through the taken name";
        // Two privateTempDir calls and one openTempFile ran under the sink, yet the fallback may
        // be reported only once.
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find(dir.string() + " " + c.reason), std::string::npos) << notes[0];
        EXPECT_NE(notes[0].find(fresh.string()), std::string::npos) << notes[0];
    }
}

// The blocks build on each other: every one opens the file as the block before left it.
TEST(TempFiles, CreateReadWriteAndDelete) {
    ScopedRoot root;
    std::error_code ec;
    {
        UniqueFd fd = openTempFile("RearPage.raw", TempOpen::CreateTruncate, ec);
        ASSERT_TRUE(fd) << ec.message();
        ASSERT_EQ(::write(fd.get(), "front", 5), 5);
    }
    {
        UniqueFd fd = openTempFile("RearPage.raw", TempOpen::Read, ec);
        ASSERT_TRUE(fd);
        EXPECT_EQ(readAll(fd.get()), "front");
        EXPECT_LT(::write(fd.get(), "x", 1), 0); // read only
    }
    {
        UniqueFd fd = openTempFile("RearPage.raw", TempOpen::ReadWrite, ec);
        ASSERT_TRUE(fd);
        // ReadWrite keeps the content and starts at offset 0, so "F" replaces just the first byte
        // of "front". The offset is then 1, and without the rewind readAll would return "ront".
        ASSERT_EQ(::write(fd.get(), "F", 1), 1);
        ::lseek(fd.get(), 0, SEEK_SET);
        EXPECT_EQ(readAll(fd.get()), "Front");
    }
    {
        UniqueFd fd = openTempFile("RearPage.raw", TempOpen::CreateTruncate, ec);
        ASSERT_TRUE(fd);
        EXPECT_EQ(readAll(fd.get()), "");
    }
    EXPECT_TRUE(deleteTempFile("RearPage.raw"));
    EXPECT_FALSE(deleteTempFile("RearPage.raw"));
    // Only CreateTruncate may bring a file into being; the other modes report the missing file.
    for (TempOpen mode : {TempOpen::Read, TempOpen::ReadWrite}) {
        EXPECT_FALSE(openTempFile("RearPage.raw", mode, ec));
        EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    }
}

TEST(TempFiles, RefusesBadNamesLinksAndSpecialFiles) {
    ScopedRoot root;
    std::error_code ec;
    // Joining an absolute name such as "/etc/passwd" to a std::filesystem path discards the
    // folder, so a plain join would not keep it inside.
    for (std::string_view name : {"", ".", "..", "../escape", "a/b", "/etc/passwd"}) {
        EXPECT_FALSE(openTempFile(name, TempOpen::CreateTruncate, ec)) << name;
        EXPECT_EQ(ec, std::errc::invalid_argument) << name;
        EXPECT_FALSE(deleteTempFile(name)) << name;
    }
    const fs::path dir = privateTempDir(ec);
    const fs::path target = root.path() / "victim";
    {
        std::FILE* f = std::fopen(target.c_str(), "w");
        std::fputs("keep", f);
        std::fclose(f);
    }
    fs::create_symlink(target, dir / "TVB4WideImg.raw");
    for (TempOpen mode : {TempOpen::Read, TempOpen::ReadWrite, TempOpen::CreateTruncate}) {
        EXPECT_FALSE(openTempFile("TVB4WideImg.raw", mode, ec));
        EXPECT_TRUE(ec);
    }
    // "keep" is 4 bytes; a CreateTruncate that followed the link would have left 0.
    EXPECT_EQ(fs::file_size(target), 4u); // the link target was not truncated
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(openTempFile("pipe", TempOpen::Read, ec)); // would block or feed junk
    EXPECT_TRUE(ec);
}

} // namespace
} // namespace tovarin::platform

// Tests of the private temporary folder and of opening fixed-name files in it.
#include "platform/temp_files.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tovarin::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScopedRoot;

std::string readAll(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(TempFiles, PrivateFolderIsCreatedOnceWithMode0700) {
    ScopedRoot root;
    std::error_code ec;
    const fs::path dir = privateTempDir(ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(dir, root.path() / "run" / ("tovarin-" + std::to_string(::geteuid())));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(privateTempDir(ec), dir);
    EXPECT_FALSE(ec);
}

TEST(TempFiles, BaseFallsBackToTmpdir) {
    ScopedRoot root;
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
    const std::string tmp = (root.path() / "tmp").string() + "/";
    fs::create_directory(tmp);
    ScopedEnv tmpdir("TMPDIR", tmp.c_str());
    std::error_code ec;
    EXPECT_EQ(privateTempDir(ec), root.path() / "tmp" / ("tovarin-" + std::to_string(::geteuid())));
    EXPECT_FALSE(ec);
}

TEST(TempFiles, UntrustedFolderIsRefused) {
    ScopedRoot root;
    const fs::path dir = root.path() / "run" / ("tovarin-" + std::to_string(::geteuid()));
    std::error_code ec;

    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0); // open to others
    ::chmod(dir.c_str(), 0755);
    EXPECT_TRUE(privateTempDir(ec).empty());
    EXPECT_TRUE(ec);
    EXPECT_FALSE(openTempFile("x.raw", TempOpen::CreateTruncate, ec));
    EXPECT_TRUE(ec);
    ::rmdir(dir.c_str());

    fs::create_directory(root.path() / "elsewhere");
    ::chmod((root.path() / "elsewhere").c_str(), 0700);
    fs::create_directory_symlink(root.path() / "elsewhere", dir); // a link in place of the folder
    EXPECT_TRUE(privateTempDir(ec).empty());
    EXPECT_TRUE(ec);
    fs::remove(dir);

    {
        std::FILE* f = std::fopen(dir.c_str(), "w");
        std::fclose(f);
    } // a file in place of the folder
    EXPECT_TRUE(privateTempDir(ec).empty());
    EXPECT_TRUE(ec);
    fs::remove(dir);

    if (::geteuid() == 0) { // only root can give a folder away
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(privateTempDir(ec).empty());
        EXPECT_TRUE(ec);
    }
}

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
    for (TempOpen mode : {TempOpen::Read, TempOpen::ReadWrite}) {
        EXPECT_FALSE(openTempFile("RearPage.raw", mode, ec));
        EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    }
}

TEST(TempFiles, RefusesBadNamesLinksAndSpecialFiles) {
    ScopedRoot root;
    std::error_code ec;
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
    EXPECT_EQ(fs::file_size(target), 4u); // the link target was not truncated
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(openTempFile("pipe", TempOpen::Read, ec)); // would block or feed junk
    EXPECT_TRUE(ec);
}

} // namespace
} // namespace tovarin::platform

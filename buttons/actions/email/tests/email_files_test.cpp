// Names and folders of the e-mail action's page files.
#include "email/email_action.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

namespace tovarin::buttons {
namespace {

namespace fs = std::filesystem;

// Local time is UTC for these tests: a zone without daylight saving.
class UtcZone : public ::testing::Test {
  protected:
    void SetUp() override { ::tzset(); }
    void TearDown() override { ::tzset(); }
    static std::time_t at(int year, int month, int day, int hour, int minute, int second) {
        std::tm t{};
        t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day;
        t.tm_hour = hour, t.tm_min = minute, t.tm_sec = second;
        return ::timegm(&t);
    }
    platform::testing::ScopedEnv zone{"TZ", "UTC"};
};

TEST(MailFormat, ByBitsPerPixel) {
    MailFormat f;
    ASSERT_TRUE(MailFormatFor(1, f));
    EXPECT_EQ(f.format, imaging::kFormatTiffG4);
    EXPECT_STREQ(f.extension, ".tif");
    for (int bits : {8, 24}) {
        ASSERT_TRUE(MailFormatFor(bits, f));
        EXPECT_EQ(f.format, imaging::kFormatJpeg);
        EXPECT_STREQ(f.extension, ".jpg");
    }
    for (int bits : {0, 4, 16, 32})
        EXPECT_FALSE(MailFormatFor(bits, f)) << bits;
}

TEST_F(UtcZone, EachBatchGetsAFolderOfItsOwn) {
    platform::testing::ScopedRoot root;
    const fs::path exports = root.path() / "not yet there" / "Export";
    const auto when = at(2003, 11, 7, 10, 38, 20);
    EXPECT_EQ(CreateBatchFolder(exports, when), exports / "20031107103820");
    EXPECT_EQ(CreateBatchFolder(exports, when), exports / "20031107103820-2");
    EXPECT_EQ(CreateBatchFolder(exports, when), exports / "20031107103820-3");
    EXPECT_TRUE(fs::is_directory(exports / "20031107103820-3"));
    // A file where the export folder should be: no folder.
    std::ofstream(root.path() / "blocked") << "x";
    EXPECT_EQ(CreateBatchFolder(root.path() / "blocked", when), fs::path());
}

TEST(MailExportFolder, ExportPathElseTheUsersOwn) {
    platform::testing::ScopedRoot root;
    ProgramPaths paths;
    EXPECT_EQ(MailExportFolder(paths), root.path() / "EMail");
    paths.exportPath = "/srv/scans";
    EXPECT_EQ(MailExportFolder(paths), "/srv/scans");
}

} // namespace
} // namespace tovarin::buttons

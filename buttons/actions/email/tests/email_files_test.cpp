// Names and folders of the e-mail action's page files.
#include "pages/page_files.h"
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
    // The `zone` member is constructed before SetUp runs, so tzset already finds TZ set to UTC.
    void SetUp() override { ::tzset(); }
    void TearDown() override { ::tzset(); }
    static std::time_t at(int year, int month, int day, int hour, int minute, int second) {
        std::tm t{};
        // tm counts years from 1900 and months from 0, so November 2003 is stored as 103 and 10.
        t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day;
        t.tm_hour = hour, t.tm_min = minute, t.tm_sec = second;
        // timegm reads the fields as UTC whatever TZ says. The folder names use local time, so the
        // two agree only because the zone is UTC.
        return ::timegm(&t);
    }
    platform::testing::ScopedEnv zone{"TZ", "UTC"};
};

TEST(MailFormat, ByBitsPerPixel) {
    SaveFormat f{};
    // ASSERT, because after a failed call the checks below would look at values that were never
    // filled in.
    ASSERT_TRUE(MailFormatFor(1, f));
    EXPECT_EQ(f.kitFormat, imaging::kFormatTiffG4);
    EXPECT_EQ(f.extension, ".tif");
    for (int bits : {8, 24}) {
        ASSERT_TRUE(MailFormatFor(bits, f));
        EXPECT_EQ(f.kitFormat, imaging::kFormatJpeg);
        EXPECT_EQ(f.extension, ".jpg");
    }
    // Depths without a mail format are refused, not given a default.
    for (int bits : {0, 4, 16, 32})
        EXPECT_FALSE(MailFormatFor(bits, f)) << bits;
}

TEST_F(UtcZone, EachBatchGetsAFolderOfItsOwn) {
    platform::testing::ScopedRoot root;
    const fs::path exports = root.path() / "Export";
    fs::create_directory(exports);
    const auto when = at(2003, 11, 7, 10, 38, 20);
    // Three batches in the same second: the first gets the plain name, the next ones -2 and -3, so
    // no batch shares a folder.
    EXPECT_EQ(CreateBatchFolder(exports, when), exports / "20031107103820");
    EXPECT_EQ(CreateBatchFolder(exports, when), exports / "20031107103820-2");
    EXPECT_EQ(CreateBatchFolder(exports, when), exports / "20031107103820-3");
    EXPECT_TRUE(fs::is_directory(exports / "20031107103820-3"));
    // A file where the export folder should be: no folder.
    std::ofstream(root.path() / "blocked") << "x";
    // An empty path is how the caller learns of the failure.
    EXPECT_EQ(CreateBatchFolder(root.path() / "blocked", when), fs::path());
}

TEST(KitErrors, MessagesOfTheTableAndItsRanges) {
    // The rows sit on the edges of ranges: -36 still gives 10119 while -37 gives 0, the id for a
    // code without a message.
    struct Row {
        int code;
        int id;
    } rows[] = {{-1, 10090},  {-3, 10090},   {-5, 10093}, {-14, 10103}, {2, 10098},   {13, 10119},
                {-30, 10119}, {-36, 10119},  {-37, 0},    {-62, 10119}, {-63, 10120}, {-74, 10127},
                {-77, 10127}, {-100, 10141}, {-10, 0},    {1, 0},       {-20, 0}};
    for (const Row& r : rows)
        EXPECT_EQ(KitErrorStringId(r.code), r.id) << "code " << r.code;
    // The leading apostrophe is part of the expected text.
    EXPECT_EQ(StringTable(Language::Chinese).text(KitErrorStringId(-14)), "'无法开启档案");
}

} // namespace
} // namespace tovarin::buttons

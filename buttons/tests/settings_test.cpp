// The settings tree: the Scan page's lists and values, and the image editor chosen at start.
#include "settings/program_paths.h"
#include "settings/scan_page.h"

#include "test_support.h"

namespace tovarin::buttons {
namespace {

using testing::ProgramTest;

// Checks the Scan page from its list helpers up to the stored values. The helpers are plain
// functions of a number; the other tests save and load through a registry key and then look at the
// stored value and its type. Saving and loading need the key to exist already, and values that are
// not stored leave the caller's fields alone. The last test covers reading the paths at program
// start, which must not write the editor back.
TEST(ScanPage, ResolutionListFollowsTheBaseResolution) {
    struct Case {
        std::uint16_t base;
        std::size_t count;
    };
    for (const auto& c : {Case{0, 4}, Case{300, 4}, Case{301, 7}, Case{600, 7}, Case{601, 12}, Case{1200, 12},
                          Case{1201, 19}, Case{2400, 19}, Case{2401, 4}}) {
        const auto list = resolutionChoices(c.base);
        EXPECT_EQ(list.size(), c.count) << c.base;
        EXPECT_EQ(list.back(), kResolutionList[c.count - 1]) << c.base;
    }
    EXPECT_EQ(resolutionIndex(1200), 11);
    EXPECT_EQ(resolutionIndex(600), 6);
    EXPECT_EQ(resolutionIndex(250), 0);
    EXPECT_EQ(resolutionValue(6), 600U);
    EXPECT_EQ(resolutionValue(-1), 100U);
    EXPECT_EQ(resolutionValue(19), 100U);
}

TEST_F(ProgramTest, ScanPageSavesAndLoadsItsValues) {
    SettingsKey scan = top().sub("Scan");
    ScanPageValues values{11, 4, 600, 3, "/usr/bin/gimp"};
    // The editor path is a plain string under NT 4.0 and an expandable one under the default
    // profile. The second round writes over the first, so the type has to change along with the
    // value.
    for (const auto& [os, type] :
         {std::pair{platform::OsVersion{platform::PlatformId::Win32Nt, 4, 0}, platform::RegType::Sz},
          std::pair{platform::OsVersion{}, platform::RegType::ExpandSz}}) {
        ASSERT_TRUE(saveScanPage(scan, values, os));
        platform::RegValue editor;
        ASSERT_EQ(registry.queryValue(scan.path(), "AP FileName", editor), platform::RegStatus::Ok);
        EXPECT_EQ(editor.type, type);
        ScanPageValues loaded;
        loadScanPage(scan, loaded);
        EXPECT_EQ(loaded.scanSize, 11U);
        EXPECT_EQ(loaded.imageType, 4U);
        EXPECT_EQ(loaded.resolution, 600U);
        EXPECT_EQ(loaded.imageFormat, 3U);
        EXPECT_EQ(loaded.editor, "/usr/bin/gimp");
    }
}

// Loading from a key without these values must leave all three at 0; adding them up checks that in
// one comparison.
TEST_F(ProgramTest, ScanPageDocumentStepsAreOffUntilSetAndKeptAsDwords) {
    SettingsKey scan = top().sub("Scan");
    ScanPageValues before;
    loadScanPage(scan, before);
    EXPECT_EQ(before.searchablePdf + before.removeBlankPages + before.straightenPages, 0U)
        << "settings written before the steps existed leave them off";

    // Five initialisers leave the three document steps at their defaults. Blank-page removal is
    // not set afterwards, yet it is expected in the registry as a stored 0, not as a missing
    // value.
    ScanPageValues values{11, 4, 600, 5, "/usr/bin/gimp"};
    values.searchablePdf = 1;
    values.straightenPages = 1;
    ASSERT_TRUE(saveScanPage(scan, values, platform::OsVersion{}));
    for (const auto& [name, expected] : {std::pair{"Searchable PDF", 1U}, std::pair{"Remove Blank Pages", 0U},
                                         std::pair{"Straighten Pages", 1U}}) {
        platform::RegValue stored;
        ASSERT_EQ(registry.queryValue(scan.path(), name, stored), platform::RegStatus::Ok) << name;
        EXPECT_EQ(stored.type, platform::RegType::Dword) << name;
        // Starts at 99, which is neither expected value, so a read that reports success without
        // filling the variable is noticed.
        std::uint32_t read = 99;
        ASSERT_TRUE(scan.readDword(name, read)) << name;
        EXPECT_EQ(read, expected) << name;
    }
    ScanPageValues loaded;
    loadScanPage(scan, loaded);
    EXPECT_EQ(loaded.searchablePdf, 1U);
    EXPECT_EQ(loaded.removeBlankPages, 0U);
    EXPECT_EQ(loaded.straightenPages, 1U);

    // The sheet's texts for them exist in both tables.
    for (Language language : {Language::English, Language::Chinese})
        for (int id : {ids::kSearchablePdfLabel, ids::kRemoveBlankPagesLabel, ids::kStraightenPagesLabel})
            EXPECT_FALSE(StringTable(language).text(id).empty()) << id;
}

TEST_F(ProgramTest, MissingKeyIsNeitherCreatedNorRead) {
    ASSERT_EQ(registry.deleteKey("Software\\Scanner\\Keyrelay\\Scan"), platform::RegStatus::Ok);
    SettingsKey scan = top().sub("Scan");
    // Saving reports failure instead of creating the key, so a caller has to check the result to
    // know that the settings were kept.
    EXPECT_FALSE(saveScanPage(scan, ScanPageValues{1, 2, 300, 0, "x"}, platform::OsVersion{}));
    EXPECT_FALSE(registry.keyExists(scan.path()));
    // Filled with values unlike the defaults, so the checks below tell fields left alone from
    // fields reset by loading.
    ScanPageValues kept{5, 3, 200, 1, "old"};
    loadScanPage(scan, kept);
    EXPECT_EQ(kept.scanSize, 5U);
    EXPECT_EQ(kept.resolution, 200U);
    EXPECT_EQ(kept.editor, "old");
}

// The stored editor is never rewritten at start, even when it is missing now (a drive not yet
// mounted, a typo): the action says so when it runs.
TEST_F(ProgramTest, StartReadsThePathsAndNeverRewritesTheEditor) {
    // The folder in this path does not exist either, so any check for the file at start would fail
    // and tempt the code to put another editor in its place.
    const std::string missing = (root.path() / "not mounted yet" / "editor").string();
    ASSERT_TRUE(top().writeText("Export Path", "/home/u/Pictures/Keyrelay"));
    ASSERT_TRUE(top().sub("Scan").writeText("AP FileName", missing));
    const auto paths = readProgramPaths(registry, platform::OsVersion{});
    EXPECT_EQ(paths.exportPath, "/home/u/Pictures/Keyrelay");
    EXPECT_EQ(top().sub("Scan").readText("AP FileName"), missing);
}

} // namespace
} // namespace tovarin::buttons

// The e-mail action against ready pages: its files, the MAPI sequence with recording stand-in
// providers, and the real provider handing the files to a recording mail program.
#include "action_fixture.h"
#include "email/email_action.h"
#include "pages/page_files.h"
#include "mail_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

namespace tovarin::buttons {
namespace {

namespace fs = std::filesystem;
using testing::ActionRig;
using testing::ReadyPages;

std::vector<std::string> readLines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A short read fails the stream, so a missing file or one with fewer than `bytes` bytes gives an
// empty string, never a head padded with zeros that might match.
std::string magic(const fs::path& file, std::size_t bytes) {
    std::ifstream in(file, std::ios::binary);
    std::string head(bytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(bytes));
    return in ? head : std::string();
}

// The colour components of a baseline JPEG file (its frame header's count), 0 when there is none.
int jpegComponents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // From the start of the marker come 2 bytes of marker, 2 of length, 1 of precision, 2 of
    // height and 2 of width, so the component count is at offset 9. A file cut off before that
    // byte counts as having none.
    const std::size_t frame = bytes.find("\xFF\xC0");
    return frame == std::string::npos || frame + 9 >= bytes.size()
               ? 0
               : static_cast<unsigned char>(bytes[frame + 9]);
}

class EmailAction : public ::testing::Test {
  protected:
    // Every test starts from these settings. The page's own depth still decides the file type: the
    // line art page below becomes a TIFF under the same values that give JPEG for colour and grey.
    EmailAction() {
        rig.setDword("Scan Size", 0);
        rig.setDword("Image Type", 4);
        rig.setDword("Resolution", 100);
    }
    // The parts are put together anew for each run, so a test may change `exports` between two
    // runs.
    void run(ReadyPages& pages, const fs::path& provider) {
        EmailParts parts{pages, provider, exports};
        RunEmailAction(rig.context, parts);
    }
    // The batch folders made under the export folder.
    std::vector<fs::path> batches() const {
        std::vector<fs::path> found;
        // Iterating a missing folder would throw, and some tests expect that no export folder was
        // made.
        if (fs::exists(exports))
            for (const auto& e : fs::directory_iterator(exports))
                found.push_back(e.path());
        return found;
    }

    // The order of these members matters: both paths are built from the rig's root, and the
    // variable is set from the log path, so each needs the ones above it.
    ActionRig rig{"EMail"};
    fs::path exports = rig.root.path() / "Export";
    fs::path log = rig.root.path() / "mapi.log";
    platform::testing::ScopedEnv logEnv{"TOVARIN_FAKE_MAPI_LOG", log.c_str()};
};

TEST_F(EmailAction, ThreeFeederPagesAreOneHandOffOfThreeJpegs) {
    ReadyPages pages(
        {testing::ColourPage(80, 60, 100), testing::ColourPage(80, 60, 100), testing::GreyPage(80, 60, 100)});
    run(pages, FAKE_MAPI_OK);

    ASSERT_EQ(batches().size(), 1u);
    const fs::path batch = batches()[0];
    // Fourteen digits of local time, such as 20031107103820. There is no "-2" ending to allow for,
    // because the export folder is new and this is its first batch.
    EXPECT_TRUE(std::regex_match(batch.filename().string(), std::regex("20[0-9]{12}")));
    EXPECT_EQ(readLines(log), (std::vector<std::string>{"load", "logon flags=3", "send session=42 files=3",
                                                        (batch / "000001.jpg").string(),
                                                        (batch / "000002.jpg").string(),
                                                        (batch / "000003.jpg").string(), "logoff 42"}));
    // The files stay for the mail program, and are JPEG files.
    for (const char* name : {"000001.jpg", "000002.jpg", "000003.jpg"})
        EXPECT_EQ(magic(batch / name, 3), "\xFF\xD8\xFF") << name;
    // One entry for each page, as each save has a progress window of its own.
    EXPECT_EQ(rig.progressTexts(), (std::vector<std::string>{"储存档案...", "储存档案...",
                                                             "储存档案..."})); // last text of each dialog
    EXPECT_TRUE(rig.host.messages.empty());
    for (const auto& w : rig.host.windows) {
        EXPECT_FALSE(w.open);
        // Stops the test here if no percentage was recorded, since back() on an empty vector is
        // undefined.
        ASSERT_FALSE(w.percents.empty());
        EXPECT_EQ(w.percents.back(), 100) << "saving fills the bar";
    }
}

TEST_F(EmailAction, LineArtFlatbedPageIsATiffWithATimeStampName) {
    // One sheet: the feeder is empty when the page begins, as for a flatbed page.
    struct Flatbed : ReadyPages {
        using ReadyPages::ReadyPages;
        bool feederHasPaper() override { return false; }
    } pages({testing::LineArtPage(100, 80, 200)});
    run(pages, FAKE_MAPI_OK);

    ASSERT_EQ(batches().size(), 1u);
    std::vector<fs::path> files;
    // The file's name depends on the moment of saving, so the folder is listed instead of asking
    // for a known name.
    for (const auto& e : fs::directory_iterator(batches()[0]))
        files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    // TimeStampName writes at least three hex digits for the days and five for the seconds, so
    // eight is the shortest name.
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex("[0-9a-f]{8,}\\.tif")));
    const std::string head = magic(files[0], 4);
    // TIFF files open with one of two byte-order marks. The length 4 is given because the marks
    // contain a zero byte, at which a plain C string would end.
    EXPECT_TRUE(head == std::string("II*\0", 4) || head == std::string("MM\0*", 4));
    const auto lines = readLines(log);
    // Load, logon, send, one path and logoff make five lines, which puts the path at index 3.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], files[0].string());
}

// A provider that cannot be loaded or refuses the logon mails nothing: the person is told once
// where the scanned files are.
TEST_F(EmailAction, ProviderThatCannotSendIsReportedOnceWithTheFolder) {
    // Each provider is paired with the calls its log should hold. Without MAPIResolveName the
    // library is loaded but no logon is tried. A library that does not exist writes no log, which
    // readLines returns as an empty list. After a refused logon the logoff carries 0, not the
    // bogus handle 0xBAD, which would show as 2989.
    const struct {
        fs::path provider;
        std::vector<std::string> calls;
    } cases[] = {
        {FAKE_MAPI_NO_RESOLVE_NAME, {"load"}},
        {rig.root.path() / "no-such-provider.so", {}},
        {FAKE_MAPI_REFUSE_LOGON, {"load", "logon flags=3", "logoff 0"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::remove(log);
        rig.host.messages.clear();
        exports = rig.root.path() / ("Export " + std::to_string(++n));
        ReadyPages pages({testing::ColourPage(40, 40, 100)});
        run(pages, c.provider);
        // The sheet is scanned and its file kept even though the provider turns out to be of no
        // use.
        EXPECT_EQ(pages.calls.size(), 1u);
        EXPECT_EQ(readLines(log), c.calls) << c.provider;
        ASSERT_EQ(batches().size(), 1u);
        const fs::path batch = batches()[0];
        EXPECT_TRUE(fs::exists(batch / "000001.jpg"));
        ASSERT_EQ(rig.host.messages.size(), 1u) << c.provider;
        EXPECT_EQ(rig.host.messages[0].text, std::string(rig.strings.text(ids::kMailHandOffFailed)) + "\n" +
                                                 std::string(rig.strings.text(ids::kScansKeptIn)) + batch.string());
    }
}

TEST_F(EmailAction, NoPageScannedLoadsNoProvider) {
    ReadyPages pages({testing::ColourPage(40, 40, 100)}, {0});
    run(pages, FAKE_MAPI_OK);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_TRUE(batches().empty());
}

// Long paths, and a ";" in the folder, reach the provider whole: each file is its own entry.
TEST_F(EmailAction, LongPathsAndSemicolonsTravelWhole) {
    // The 200-character name stays below the usual limit of 255 for a single name while making the
    // whole path long.
    exports = rig.root.path() / std::string(200, 'x') / "Export; June";
    fs::create_directories(exports);
    ReadyPages pages(
        {testing::GreyPage(40, 40, 100), testing::GreyPage(40, 40, 100), testing::GreyPage(40, 40, 100)});
    run(pages, FAKE_MAPI_OK);
    const fs::path batch = batches().at(0);
    EXPECT_EQ(readLines(log), (std::vector<std::string>{"load", "logon flags=3", "send session=42 files=3",
                                                        (batch / "000001.jpg").string(),
                                                        (batch / "000002.jpg").string(),
                                                        (batch / "000003.jpg").string(), "logoff 42"}));
}

// The export folder is created when missing; when it cannot be, one message names it and nothing
// is scanned.
TEST_F(EmailAction, ExportFolderIsCreatedOrOneMessageNamesIt) {
    // Two levels are missing, "not yet" and "Export", so the parent folder has to be created as
    // well.
    exports = rig.root.path() / "not yet" / "Export";
    ReadyPages pages({testing::ColourPage(40, 40, 100)});
    run(pages, FAKE_MAPI_OK);
    EXPECT_EQ(batches().size(), 1u);
    EXPECT_TRUE(rig.host.messages.empty());

    exports = rig.root.path() / "in the way";
    // A plain file takes the folder's place. The temporary stream closes at the end of this
    // statement, so the file is on disk before the run.
    std::ofstream(exports) << "a file";
    ReadyPages more({testing::ColourPage(40, 40, 100), testing::ColourPage(40, 40, 100)});
    run(more, FAKE_MAPI_OK);
    // The first run left no message, so this one comes from the second run alone.
    ASSERT_EQ(rig.host.messages.size(), 1u);
    EXPECT_EQ(rig.host.messages[0].text, std::string(rig.strings.text(ids::kExportFolderMissing)) + exports.string());
    EXPECT_TRUE(more.calls.empty()) << "no sheet is fed for nothing";
}

// A page whose file cannot be written ends the batch with one message; the pages saved before it
// are still mailed.
TEST_F(EmailAction, SaveFailingInTheMiddleEndsTheBatchAndMailsThePagesBefore) {
    // The second sheet is wider than a JPEG file can be.
    ReadyPages pages({testing::ColourPage(80, 60, 100), testing::ColourPage(70000, 2, 100),
                      testing::GreyPage(80, 60, 100), testing::GreyPage(80, 60, 100)});
    // JPEG stores the width in 16 bits, 65535 at most, so the sheet of 70000 pixels cannot be
    // written.
    run(pages, FAKE_MAPI_OK);

    ASSERT_EQ(rig.host.messages.size(), 1u);
    EXPECT_EQ(rig.host.messages[0].text, rig.strings.text(KitErrorStringId(imaging::kInvalidSize)));
    EXPECT_EQ(rig.host.messages[0].flags, kMbIconWarning);
    // Sheet 2's failure shows only when sheet 3 is handed on, so three sheets are fed and the
    // fourth is not.
    EXPECT_EQ(pages.calls.size(), 3u) << "the failure is seen when the next page is handed on";
    const fs::path batch = batches().at(0);
    EXPECT_EQ(readLines(log), (std::vector<std::string>{"load", "logon flags=3", "send session=42 files=1",
                                                        (batch / "000001.jpg").string(), "logoff 42"}));
    // A grey sheet would give 1, so 3 shows that no later sheet was written under the first one's
    // name.
    EXPECT_EQ(jpegComponents(batch / "000001.jpg"), 3) << "the colour first sheet";
    // A default-constructed iterator marks the end, so this counts the entries in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(batch), fs::directory_iterator()), 1)
        << "nothing left of the failed save";
    for (const auto& w : rig.host.windows)
        EXPECT_FALSE(w.open);
}

TEST_F(EmailAction, RealProviderHandsTheFilesIntactToTheMailProgram) {
    mapi::testing::MailDesktop desktop;
    desktop.registerMailProgram();
    desktop.registerFileManager();
    // The spaces in both folder names must survive the way through the provider to the mail
    // program's arguments.
    exports = desktop.root() / "Scans for Anna" / "June 2026";
    ReadyPages pages({testing::ColourPage(80, 60, 100), testing::ColourPage(80, 60, 100),
                      testing::ColourPage(80, 60, 100)});
    run(pages, MAPI32_PATH);

    const fs::path batch = batches().at(0);
    const auto mailed = desktop.mailedAttachments();
    // One mail with three attachments, not one mail for each page.
    ASSERT_EQ(mailed.size(), 1u);
    EXPECT_EQ(mailed[0],
              (std::vector<std::string>{(batch / "000001.jpg").string(), (batch / "000002.jpg").string(),
                                        (batch / "000003.jpg").string()}));
    // The file manager is registered so that an opened folder would be recorded; a successful
    // hand-off opens none.
    EXPECT_TRUE(desktop.openedFolders().empty());
    EXPECT_TRUE(rig.host.messages.empty());
}

TEST_F(EmailAction, WithoutMailProgramOneMessageNamesTheFolder) {
    mapi::testing::MailDesktop desktop;
    // Only the file manager is registered, which leaves the provider without a mail program to
    // start.
    desktop.registerFileManager();
    ReadyPages pages({testing::ColourPage(40, 40, 100)});
    run(pages, MAPI32_PATH);

    const fs::path batch = batches().at(0);
    EXPECT_TRUE(desktop.openedFolders().empty());
    ASSERT_EQ(rig.host.messages.size(), 1u);
    EXPECT_NE(rig.host.messages[0].text.find(batch.string()), std::string::npos);
    EXPECT_TRUE(fs::exists(batch / "000001.jpg"));
}

} // namespace
} // namespace tovarin::buttons

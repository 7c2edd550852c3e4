// The scan action: names on fixed clocks, the format table, saving without ever replacing a file,
// and whole batches from the virtual scanner that end in the editor stand-in.
#include "scan_to_app/scan_to_app.h"

#include "pages/page_files.h"

#include "file_size_limit.h"
#include "scan_rig.h"
#include "test_documents.h"

#include "imaging/deskew.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace tovarin;
using namespace tovarin::buttons;
using tovarin::buttons::testing::ScanRig;
using tovarin::platform::testing::ScopedEnv;

namespace {

// Local time in a zone without daylight saving.
class UtcZone {
  public:
    // tz_ is initialised before this body runs, so TZ already reads UTC when tzset picks it up.
    // Declare the object first in a test, ahead of anything that turns a time into local date
    // fields.
    UtcZone() { ::tzset(); }
    ~UtcZone() { ::tzset(); }

  private:
    ScopedEnv tz_{"TZ", "UTC"};
};

// Takes calendar values as people write them and shifts them to what std::tm expects: At(2003, 11,
// 7, ...) stores tm_year 103 and tm_mon 10. timegm reads the fields as UTC whatever TZ says, so
// the expected names match local-time formatting only while a UtcZone is alive.
std::time_t At(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return ::timegm(&t);
}

// Reads in binary so image bytes come back unchanged. A file that cannot be opened gives an empty
// string, not an error; EditorStandIn::lines relies on that when the record never appears.
std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lists one level only, subfolders included. A folder that does not exist makes directory_iterator
// throw, so a call on a batch folder also proves that the folder was made.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    // The directory iterator gives no fixed order; sorting lets tests compare whole lists and lets
    // RenderedPages take the files in page order.
    std::sort(names.begin(), names.end());
    return names;
}

// A colour page file read back by Pillow as a 24-bit bitmap.
imaging::PageBitmap ReadColourFile(const fs::path& file, int dpi) {
    // The process id keeps test processes running side by side from overwriting each other's
    // read-back files.
    const fs::path out = fs::temp_directory_path() / ("scan-action-read-" + std::to_string(::getpid()));
    // The paths are put in single quotes for the shell because the rig's export folder, "my
    // scans", has a blank in it.
    const std::string command = std::string(PILLOW_PYTHON) + " " + READ_BACK_SCRIPT + " '" + file.string() +
                                "' '" + out.string() + "'";
    imaging::PageBitmap page;
    // Failures in this function come back as a page that was not filled in; the caller checks
    // Allocated() before comparing pixels.
    if (std::system(command.c_str()) != 0) return page;
    std::istringstream head(Slurp(out.string() + ".txt"));
    std::string mode;
    int width = 0, height = 0;
    head >> mode >> width >> height;
    const std::string raw = Slurp(out.string() + ".raw");
    fs::remove(out.string() + ".txt");
    fs::remove(out.string() + ".raw");
    // Three bytes a pixel: an 850 x 1100 page needs exactly 2,805,000 bytes. Any other size means
    // a truncated or differently coded file, and the copy below would then run past the bitmap or
    // leave part of it unset. The cast comes first so that the product is formed in size_t, not
    // int.
    if (width <= 0 || raw.size() != static_cast<std::size_t>(width) * height * 3) return page;
    if (page.Allocate(width, height, 24) != imaging::kSuccess) return page;
    page.SetResolution(dpi, dpi);
    // The rows go in as one block, which relies on a bitmap row taking exactly width * 3 bytes
    // with no padding between rows.
    std::copy(raw.begin(), raw.end(), page.Pixels());
    return page;
}

// The image editor's stand-in: records its arguments and working folder, one line each.
struct EditorStandIn {
    // The program sits in a folder with a blank in its name, so starting it also shows that the
    // program path is passed whole and not split at the blank.
    explicit EditorStandIn(const fs::path& root)
        : program(root / "my editor" / "edit"), record(root / "edited.txt") {
        fs::create_directories(program.parent_path());
        // The script writes to a ".part" file and renames it when done, so the record exists only
        // once it is complete and lines() can take its existence as the signal to read. The
        // temporary stream is closed at the end of this statement, which matters because a file
        // still open for writing cannot be executed.
        std::ofstream(program)
            << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; pwd; } > '"
            << record.string() << ".part' && mv '" << record.string() << ".part' '" << record.string()
            << "'\n";
        // Without the execute bit posix_spawn would refuse the script, although IsProgramFile,
        // which asks only for a regular file, would accept it.
        fs::permissions(program, fs::perms::owner_all);
    }
    // The recorded lines, waiting up to five seconds for the program to have run.
    std::vector<std::string> lines() const {
        // StartEditor returns as soon as the process is started and does not wait for it, so the
        // record has to be polled for. If it never comes, the result is an empty list; tests
        // therefore assert the size before they index into it.
        for (int i = 0; i < 100 && !fs::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<std::string> out;
        std::istringstream in(Slurp(record));
        // A run with one argument gives three lines: the count "1", the file's path and the
        // working folder.
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    fs::path program;
    fs::path record;
};

// A rig with the scan settings in place and an export folder whose name has a blank.
struct ScanActionRig : ScanRig {
    explicit ScanActionRig(const std::string& spec, std::uint32_t imageType = 4, std::uint32_t format = 0)
        : ScanRig(spec), editor(root.path()) {
        setDword("Scan Size", 1);
        setDword("Image Type", imageType);
        setDword("Resolution", 100);
        setDword("Image Format", format);
        // This is the setting ScanToApplication reads for the program to start; a test that wants
        // a missing editor overwrites it after construction.
        context.settings.writeText("AP FileName", editor.program.string());
        exportFolder = root.path() / "my scans";
        fs::create_directories(exportFolder);
        paths.exportPath = exportFolder.string();
        paths.programPath = root.path().string();
    }
    EditorStandIn editor;
    fs::path exportFolder;
};

// The virtual scanner serving the generated sides `names` (PNG files in `folder`), one a sheet.
std::string SidesSpec(const fs::path& folder, std::initializer_list<const char*> names, int dpi) {
    // For {"f1", "b1"} at 200 dpi this gives
    // "TR5200D:duplex=0,dpi=200,images=<folder>/f1.png,<folder>/b1.png". Each name adds a trailing
    // comma and pop_back drops the last one, so the list must hold at least one name; an empty one
    // would lose the "=" instead.
    std::string spec = "TR5200D:duplex=0,dpi=" + std::to_string(dpi) + ",images=";
    for (const char* name : names) spec += (folder / (std::string(name) + ".png")).string() + ",";
    spec.pop_back();
    return spec;
}

// The pages of `pdf` as shown, rendered grey at 100 dpi into `folder`.
std::vector<imaging::PageBitmap> RenderedPages(const fs::path& pdf, const fs::path& folder) {
    std::vector<imaging::PageBitmap> pages;
    const fs::path rendered = folder / "page";
    // pdftoppm uses the second path as a prefix and adds "-", the page number and an extension. If
    // it fails, the empty result is caught by the callers' check of the page count.
    if (std::system(("pdftoppm -gray -r 100 '" + pdf.string() + "' '" + rendered.string() + "'").c_str()) != 0)
        return pages;
    // The folder may also hold the generated documents, hence the filter on the prefix. pdftoppm
    // pads page numbers to equal width, so the sorted names are in page order. The 100 passed to
    // LoadPnm must stay equal to the -r value above.
    for (const auto& name : Names(folder))
        if (name.starts_with("page-")) pages.push_back(imaging::testing::LoadPnm(folder / name, 100));
    return pages;
}

} // namespace

TEST(PageFileNames, TimeStampAndFolderNamesOnFixedClocks) {
    const UtcZone utc;
    EXPECT_EQ(TimeStampName(At(2003, 11, 7, 10, 38, 20)), "ca00959c");
    EXPECT_EQ(BatchFolderName(At(2003, 11, 7, 10, 38, 20)), "20031107103820");
    // Single-digit fields show the zero padding: without it, 2 January 2010 03:04:05 would come
    // out shorter, and names would no longer sort by time.
    EXPECT_EQ(BatchFolderName(At(2010, 1, 2, 3, 4, 5)), "20100102030405");
    // From 20 March 2006 the day count has four digits; the name keeps all of them.
    EXPECT_EQ(TimeStampName(At(2006, 3, 20, 0, 0, 0)), "100000000");
    EXPECT_NE(TimeStampName(At(2006, 5, 1, 12, 0, 0)), TimeStampName(At(2006, 5, 1, 12, 0, 10)));
}

TEST(PageFileNames, FormatTable) {
    // The saved kind depends on both the format and the image type. Format 3 gives TIFF for type 0
    // but JPEG for type 3, and format 4 gives TIFF G4 for type 2 but JPEG for type 4. The last row
    // expects format 9 to end in the same BMP as format 0.
    struct Row {
        std::uint32_t format, type;
        int kit;
        std::string_view extension;
    } rows[] = {
        {0, 4, imaging::kFormatBmp, ".bmp"},  {1, 0, imaging::kFormatPcx, ".pcx"},
        {2, 3, imaging::kFormatTiff, ".tif"}, {3, 0, imaging::kFormatTiff, ".tif"},
        {3, 3, imaging::kFormatJpeg, ".jpg"}, {4, 2, imaging::kFormatTiffG4, ".tif"},
        {4, 4, imaging::kFormatJpeg, ".jpg"}, {5, 0, imaging::kFormatPdf, ".pdf"},
        {9, 4, imaging::kFormatBmp, ".bmp"},
    };
    for (const Row& r : rows) {
        const SaveFormat f = FormatFor(r.format, r.type);
        EXPECT_EQ(f.kitFormat, r.kit) << r.format << "/" << r.type;
        EXPECT_EQ(f.extension, r.extension) << r.format << "/" << r.type;
    }
}

TEST(SavePageFile, TakenNamesGetASuffixAndNothingIsReplaced) {
    const UtcZone utc;
    ScanActionRig rig("TR5200D:sheets=1");
    imaging::PageBitmap page;
    ASSERT_EQ(page.Allocate(16, 8, 8, imaging::GreyPalette()), imaging::kSuccess);
    PageFiles files;
    files.targetFolder = rig.exportFolder;
    std::time_t now = At(2006, 5, 1, 12, 0, 0);
    // The clock holds a reference to now, so moving now forward below changes the next file name
    // without setting up PageFiles again.
    files.clock = [&] { return now; };
    // Takes the plain name in advance. The save must then move on to "-2" and leave these bytes
    // alone, which is checked again after the later save.
    std::ofstream(rig.exportFolder / (TimeStampName(now) + ".bmp")) << "an older scan";

    ASSERT_EQ(SavePageFile(rig.context, files, page, imaging::kFormatBmp, ".bmp", nullptr),
              imaging::kSuccess);
    EXPECT_EQ(files.lastPath.filename(), TimeStampName(now) + "-2.bmp");
    now += 10; // the old names collided within 16 seconds
    ASSERT_EQ(SavePageFile(rig.context, files, page, imaging::kFormatBmp, ".bmp", nullptr),
              imaging::kSuccess);
    EXPECT_EQ(files.lastPath.filename(), TimeStampName(now) + ".bmp");
    EXPECT_EQ(Slurp(rig.exportFolder / (TimeStampName(now - 10) + ".bmp")), "an older scan");
    // The older scan, the "-2" file and the one saved ten seconds later.
    EXPECT_EQ(Names(rig.exportFolder).size(), 3u);

    // In a feeder batch the name comes from the page counter and not from the clock. A batch pads
    // it to six digits, as in "000001.bmp"; a seven-digit number has to be kept whole.
    files.feederBatch = true;
    files.pageCounter = 1234567;
    ASSERT_EQ(SavePageFile(rig.context, files, page, imaging::kFormatPcx, ".pcx", nullptr),
              imaging::kSuccess);
    EXPECT_EQ(files.lastPath.filename(), "1234567.pcx");
}

// The worker saves while the caller goes on; Finish keeps the windows served and the bar moving
// until the file is done, and only one page is ever in hand.
TEST(PageSaver, SavesOnAWorkerWhileTheCallerGoesOnOnePageAtATime) {
    RecordingHost host;
    auto view = host.openProgress("saving");
    imaging::PageBitmap page;
    ASSERT_EQ(page.Allocate(8, 10, 8, imaging::GreyPalette()), imaging::kSuccess);
    // Marks the last of the ten rows, so the check on lastRow shows that the worker got this
    // page's data down to its end.
    page.Row(9)[0] = 77;
    std::atomic<bool> release{false};
    std::thread::id saverThread;
    std::string lastRow;
    PageSaver saver;
    EXPECT_EQ(saver.Finish(host, nullptr).result, imaging::kInternalError) << "nothing was pending";
    // The callback captures locals by reference, so they must live until Finish has returned. Only
    // release is atomic, because both threads use it at the same time; saverThread and lastRow are
    // read after Finish, when the worker is done with them.
    ASSERT_TRUE(
        saver.Start(std::move(page), [&](const imaging::PageBitmap& p, const imaging::LineCallback& rows) {
            saverThread = std::this_thread::get_id();
            std::vector<std::uint8_t> buffer(p.BytesPerLine() * 5);
            // Asks for rows 0 to 4, 5 x 8 = 40 bytes. A false return from the row callback means
            // the save is to stop.
            if (!rows(p, buffer.data(), 0, 5)) return SaveOutcome{imaging::kUserCancelled, {}};
            // Half the rows are written; the rest waits until the caller has moved on.
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!rows(p, buffer.data(), 5, 5)) return SaveOutcome{imaging::kUserCancelled, {}};
            // After the second call the buffer holds rows 5 to 9, so its last 8 bytes are row 9,
            // the marked one.
            lastRow.assign(buffer.end() - static_cast<std::ptrdiff_t>(p.BytesPerLine()), buffer.end());
            // The failure is deliberate: a result other than success, with a path, shows that
            // Finish hands back the worker's own outcome and not one it made up.
            return SaveOutcome{imaging::kWriteError, "/nowhere"};
        }));
    EXPECT_TRUE(saver.Pending());
    imaging::PageBitmap next;
    ASSERT_EQ(next.Allocate(8, 10, 8, imaging::GreyPalette()), imaging::kSuccess);
    EXPECT_FALSE(saver.Start(std::move(next), [](const imaging::PageBitmap&, const imaging::LineCallback&) {
        return SaveOutcome{imaging::kSuccess, {}};
    })) << "a second page waits until the first is finished";
    // Finish blocks this thread until the save is done, and the save waits for release, so a third
    // thread has to set it or the test would hang. The 200 ms also leave Finish time to serve the
    // windows several times and to show the bar at 5 of 10 rows, the 50 looked for below.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        release = true;
    });
    const SaveOutcome outcome = saver.Finish(host, view.get());
    // A std::thread destroyed while still joinable ends the program, so the join comes before any
    // assertion that could leave the test early.
    releaser.join();
    EXPECT_FALSE(saver.Pending());
    EXPECT_EQ(outcome.result, imaging::kWriteError) << "the save's own result comes back";
    EXPECT_EQ(outcome.path, "/nowhere");
    EXPECT_NE(saverThread, std::this_thread::get_id());
    ASSERT_EQ(lastRow.size(), 8u);
    EXPECT_EQ(lastRow[0], 77) << "the rows are the page's";
    EXPECT_GT(host.eventPasses, 3) << "the windows were served while the file was written";
    const auto& percents = host.windows.back().percents;
    ASSERT_FALSE(percents.empty());
    EXPECT_NE(std::find(percents.begin(), percents.end(), 50), percents.end()) << "half the rows shown";
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
}

TEST(ScanAction, FeederBatchOfThreeEqualsTheDocumentsAndOpensTheFirst) {
    const UtcZone utc;
    ScanActionRig rig("TR5200D:sheets=3,duplex=0");
    // The clock is fixed so that the batch folder's name is known in advance.
    ScanToApplication(rig.context, [] { return At(2003, 11, 7, 10, 38, 20); });
    const fs::path folder = rig.exportFolder / "20031107103820";
    ASSERT_EQ(Names(folder), (std::vector<std::string>{"000001.bmp", "000002.bmp", "000003.bmp"}));
    for (unsigned sheet = 0; sheet < 3; ++sheet) {
        const imaging::PageBitmap page = ReadColourFile(folder / Names(folder)[sheet], 100);
        ASSERT_TRUE(page.Allocated());
        // An empty string means no difference. Sheets count from 0 here, while files and messages
        // count from 1.
        EXPECT_EQ(rig.compare(page, sheet), "") << "page " << sheet + 1;
    }
    const auto lines = rig.editor.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "1") << "the path is one argument, blanks and all";
    EXPECT_EQ(lines[1], (folder / "000001.bmp").string());
    EXPECT_EQ(lines[2], rig.root.path().string());
    EXPECT_TRUE(rig.host.messages.empty());
    std::vector<std::string> dialogTexts;
    // Keeps only the progress windows. One is expected for each page, each left showing the text
    // that ScanSink::take sets when it receives the page.
    for (const auto& w : rig.host.windows)
        if (w.progress) dialogTexts.push_back(w.text);
    EXPECT_EQ(dialogTexts, std::vector<std::string>(3, "储存档案..."));
}

TEST(ScanAction, CancelOnPageTwoKeepsPageOneAndOpensIt) {
    const UtcZone utc;
    ScanActionRig rig("TR5200D:sheets=3", 4, 4);
    // The dialog of page 2 has its Cancel pressed as soon as the page moves.
    rig.context.progress = [&rig](std::string_view text) {
        auto view = rig.host.openProgress(text);
        // Cancel must not reach page 1, so it needs both flags: the dialog has shown page 2's
        // text, and the bar has moved. page2 stays set once seen, since later texts replace the
        // one it was recognised by. A new wrapper is made for each dialog, so the flags start out
        // false every time.
        struct CancelOnPage2 : ProgressView {
            std::unique_ptr<ProgressView> inner;
            bool page2 = false, moved = false;
            void setText(std::string_view t) override {
                page2 = page2 || t.ends_with("Page2");
                inner->setText(t);
            }
            void setPercent(int p) override {
                moved = true;
                inner->setPercent(p);
            }
            void setBarVisible(bool v) override { inner->setBarVisible(v); }
            bool cancelRequested() const override { return page2 && moved; }
        };
        auto wrapped = std::make_unique<CancelOnPage2>();
        // The host's own view is kept inside and is still called, so the host goes on recording
        // the dialogs as in the other tests.
        wrapped->inner = std::move(view);
        return std::unique_ptr<ProgressView>(std::move(wrapped));
    };
    ScanToApplication(rig.context, [] { return At(2003, 11, 7, 10, 38, 20); });
    const fs::path folder = rig.exportFolder / "20031107103820";
    EXPECT_EQ(Names(folder), std::vector<std::string>{"000001.jpg"}) << "colour with TIFF G4 saves JPEG";
    EXPECT_EQ(rig.scanner->sheetsFed(), 2u) << "the batch ends after the cancelled page";
    const auto lines = rig.editor.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], (folder / "000001.jpg").string());
}

TEST(ScanAction, PdfFormatMakesOneDocumentOfTheBatch) {
    const UtcZone utc;
    ScanActionRig rig("TR5200D:sheets=3", 0, kPdfImageFormat);
    ScanToApplication(rig.context, [] { return At(2003, 11, 7, 10, 38, 20); });
    // A feeder batch saved as PDF takes the document branch in ScanSink::take, which makes no
    // batch folder; the document itself carries the folder-style name and is the only entry.
    EXPECT_EQ(Names(rig.exportFolder), std::vector<std::string>{"20031107103820.pdf"});
    const fs::path pdf = rig.exportFolder / "20031107103820.pdf";
    FILE* info = ::popen(("pdfinfo '" + pdf.string() + "' | grep '^Pages:'").c_str(), "r");
    char line[128] = {};
    // No line at all means that pdfinfo failed or found no page count. The comparison below
    // includes pdfinfo's own column spacing and the newline.
    ASSERT_NE(std::fgets(line, sizeof line, info), nullptr);
    ::pclose(info);
    EXPECT_STREQ(line, "Pages:           3\n");
    const auto lines = rig.editor.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], pdf.string());
}

TEST(ScanAction, DocumentStepsLeaveOutBlankPagesAndStraightenTheRest) {
    const UtcZone utc;
    imaging::testing::TempDir docs;
    // MakeDocuments returns an error text, empty when all went well. Each entry gives the kind of
    // page, its file name and its options; --angle 4 is the skew that has to be gone at the end.
    ASSERT_EQ(imaging::testing::MakeDocuments(
                  docs.path(), {"text f1.png --dpi 200 --seed 51", "blank b1.png --dpi 200 --seed 52 --extras specks",
                                "text f2.png --dpi 200 --seed 53 --angle 4",
                                "blank b2.png --dpi 200 --seed 54 --extras specks,bleed,holes,shadow",
                                "line f3.png --dpi 200 --seed 55"}),
              "");
    ScanActionRig rig(SidesSpec(docs.path(), {"f1", "b1", "f2", "b2", "f3"}, 200), 3, kPdfImageFormat); // grey
    // Replaces the rig's 100 so that the scan is made at the resolution the documents were
    // generated for.
    rig.setDword("Resolution", 200);
    rig.setDword("Scan Size", 0);
    // ScanToApplication turns a step on only when its setting is exactly 1; steps not set here,
    // such as the searchable text, stay off.
    rig.setDword("Remove Blank Pages", 1);
    rig.setDword("Straighten Pages", 1);
    ScanToApplication(rig.context, [] { return At(2003, 11, 7, 10, 38, 20); });
    const fs::path pdf = rig.exportFolder / "20031107103820.pdf";
    ASSERT_TRUE(fs::exists(pdf)) << "messages: " << rig.host.messages.size();
    // All five sheets are fed even though two are dropped: a page is judged blank by the save
    // callback, after it has been scanned.
    EXPECT_EQ(rig.scanner->sheetsFed(), 5u);
    // Three pages kept; the skewed one, rendered back from the document, is straight.
    const auto pages = RenderedPages(pdf, docs.path());
    ASSERT_EQ(pages.size(), 3u);
    // With b1 left out the document holds f1, f2 and f3, so index 1 is f2, the page made with a
    // skew of 4 degrees.
    const imaging::SkewEstimate skew = imaging::EstimateSkew(pages[1]);
    ASSERT_TRUE(skew.found);
    EXPECT_NEAR(skew.degrees, 0.0, 0.15);
}

// The finished job through the Scan button: fronts a text page, one skewed by 4 degrees and one
// upside down; rears two blank sides with scanner noise and specks, and one with a single short
// line. The button's feeder scan reads one side a sheet, so the six sides are six sheets in the
// order a duplex scan gives them.
TEST(ScanActionSearchable, BatchGivesOneDocumentOfUprightStraightPagesWhoseWordsComeBack) {
    const UtcZone utc;
    imaging::testing::TempDir docs;
    ASSERT_EQ(imaging::testing::MakeDocuments(
                  docs.path(), {"text f1.png --seed 41 --extras specks", "blank r1.png --seed 42 --extras specks",
                                "text f2.png --seed 43 --angle 4 --extras specks",
                                "blank r2.png --seed 44 --extras specks", "text f3.png --seed 45 --turn 180 --extras specks",
                                "line r3.png --seed 46 --extras specks"}),
              "");
    ScanActionRig rig(SidesSpec(docs.path(), {"f1", "r1", "f2", "r2", "f3", "r3"}, 300), 3, kPdfImageFormat);
    rig.setDword("Resolution", 300);
    rig.setDword("Scan Size", 0);
    for (const char* step : {"Searchable PDF", "Remove Blank Pages", "Straighten Pages"}) rig.setDword(step, 1);
    ScanToApplication(rig.context, [] { return At(2003, 11, 7, 10, 38, 20); });
    // A side left out as blank counts as a successful save with an empty path, so ScanSink::settle
    // reports nothing and firstFile() still waits for the first page that was really written.
    EXPECT_TRUE(rig.host.messages.empty());
    EXPECT_EQ(rig.scanner->sheetsFed(), 6u);
    EXPECT_EQ(Names(rig.exportFolder), std::vector<std::string>{"20031107103820.pdf"});
    const fs::path pdf = rig.exportFolder / "20031107103820.pdf";

    // Four pages: the fronts and the rear with its line, each with its words in order (the page
    // upside down among them: unturned, its words would not be read).
    const auto words = imaging::testing::PdfPageWords(pdf);
    ASSERT_EQ(words.size(), 4u);
    // The sides that survive, in scan order, so kept[i] belongs to page i of the document.
    const char* kept[] = {"f1", "f2", "f3", "r3"};
    for (std::size_t i = 0; i < 4; ++i) {
        std::vector<std::string> rendered;
        // The word file is grouped by lines; it is flattened because the words are compared as one
        // sequence over the whole page.
        for (const auto& line : imaging::testing::LoadWords(docs.path() / (std::string(kept[i]) + ".png.words")))
            rendered.insert(rendered.end(), line.begin(), line.end());
        // With no expected words the comparison below would say nothing about the page.
        ASSERT_FALSE(rendered.empty()) << kept[i];
        EXPECT_GE(imaging::testing::WordsFoundInOrder(rendered, words[i]), 0.98) << kept[i];
    }
    // The text pages are straight as they are shown.
    const auto pages = RenderedPages(pdf, docs.path());
    ASSERT_EQ(pages.size(), 4u);
    // Stops at the three fronts: the fourth page, r3, has a single short line and is not measured
    // for skew.
    for (std::size_t i = 0; i < 3; ++i) {
        const imaging::SkewEstimate skew = imaging::EstimateSkew(pages[i]);
        ASSERT_TRUE(skew.found) << kept[i];
        EXPECT_NEAR(skew.degrees, 0.0, 0.15) << kept[i];
    }
    const auto lines = rig.editor.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], pdf.string());
}

// A flatbed page saved as a PDF file of its own is as searchable as a batch's document.
TEST(ScanActionSearchable, FlatbedPageSavedAsPdfHasItsText) {
    const UtcZone utc;
    imaging::testing::TempDir docs;
    ASSERT_EQ(imaging::testing::MakeDocuments(docs.path(), {"text page.png --dpi 200 --seed 47 --extras specks"}), "");
    ScanActionRig rig("TVB4Wide:dpi=200,image=" + (docs.path() / "page.png").string(), 3, kPdfImageFormat);
    rig.setDword("Resolution", 200);
    rig.setDword("Scan Size", 0);
    rig.setDword("Searchable PDF", 1);
    // Kept in a variable because a flatbed page is not part of a feeder batch: its file is named
    // by TimeStampName, and the expected name has to be built from the same moment.
    const std::time_t now = At(2003, 11, 7, 10, 38, 20);
    ScanToApplication(rig.context, [now] { return now; });
    EXPECT_TRUE(rig.host.messages.empty());
    const fs::path pdf = rig.exportFolder / (TimeStampName(now) + ".pdf");
    ASSERT_EQ(Names(rig.exportFolder), std::vector<std::string>{pdf.filename().string()});
    const auto words = imaging::testing::PdfPageWords(pdf);
    ASSERT_EQ(words.size(), 1u);
    std::vector<std::string> rendered;
    for (const auto& line : imaging::testing::LoadWords(docs.path() / "page.png.words"))
        rendered.insert(rendered.end(), line.begin(), line.end());
    EXPECT_GE(imaging::testing::WordsFoundInOrder(rendered, words[0]), 0.95);
}

// While the last page's text is recognised the dialog says so and its bar follows the recognition;
// Cancel then ends the recognition, and the page is saved without its text.
TEST(ScanActionSearchable, DialogFollowsTheRecognitionAndCancelEndsIt) {
    const UtcZone utc;
    imaging::testing::TempDir docs;
    ASSERT_EQ(imaging::testing::MakeDocuments(docs.path(), {"text f1.png --dpi 200 --seed 48"}), "");
    struct Shown {
        std::vector<std::pair<std::string, int>> percents; // the dialog's text with each percentage
        bool cancelWhenRecognising = false;
    };
    // The progress dialog, recording what it shows; Cancel is pressed once recognition shows, when asked.
    const auto watch = [](ScanActionRig& rig, Shown& shown) {
        // Both objects are captured by reference and used whenever a dialog opens, so they must
        // outlive the scan. Each round of the loop below makes its own pair.
        rig.context.progress = [&rig, &shown](std::string_view text) {
            struct Watched : ProgressView {
                std::unique_ptr<ProgressView> inner;
                Shown* shown = nullptr;
                std::string recognising, text;
                void setText(std::string_view t) override {
                    text = std::string(t);
                    inner->setText(t);
                }
                void setPercent(int p) override {
                    // StepsProgress changes the text before it sends the first percentage that
                    // belongs to it, so pairing each percentage with the current text sorts it to
                    // recognition or saving correctly.
                    shown->percents.emplace_back(text, p);
                    inner->setPercent(p);
                }
                void setBarVisible(bool v) override { inner->setBarVisible(v); }
                // Cancel counts as pressed only while the recognition text shows.
                // StepsProgress::setPercent sees it on its next call and passes it to the page
                // steps; once the saving text is back the request is gone, so writing the file is
                // not cancelled too.
                bool cancelRequested() const override { return shown->cancelWhenRecognising && text == recognising; }
            };
            auto view = std::make_unique<Watched>();
            view->inner = rig.host.openProgress(text);
            view->shown = &shown;
            view->recognising = std::string(rig.strings.text(ids::kRecognisingText)) + "...";
            return std::unique_ptr<ProgressView>(std::move(view));
        };
    };
    for (const bool cancel : {false, true}) {
        ScanActionRig rig(SidesSpec(docs.path(), {"f1"}, 200), 3, kPdfImageFormat);
        rig.setDword("Resolution", 200);
        rig.setDword("Scan Size", 0);
        rig.setDword("Searchable PDF", 1);
        Shown shown;
        shown.cancelWhenRecognising = cancel;
        watch(rig, shown);
        ScanToApplication(rig.context, [] { return At(2003, 11, 7, 10, 38, 20); });
        const fs::path pdf = rig.exportFolder / "20031107103820.pdf";
        const auto words = imaging::testing::PdfPageWords(pdf);
        ASSERT_EQ(words.size(), 1u) << "cancelled: " << cancel;
        const std::string recognising = std::string(rig.strings.text(ids::kRecognisingText)) + "...";
        std::vector<int> whileRecognising;
        for (const auto& [text, percent] : shown.percents)
            if (text == recognising) whileRecognising.push_back(percent);
        if (!cancel) {
            EXPECT_GT(words[0].size(), 100u);
            EXPECT_TRUE(std::is_sorted(whileRecognising.begin(), whileRecognising.end()));
            // A bar that only jumped from 0 to 100 would also be sorted, so a value strictly
            // between them is required.
            EXPECT_TRUE(std::any_of(whileRecognising.begin(), whileRecognising.end(),
                                    [](int p) { return p > 0 && p < 100; }))
                << "the bar moved with the recognition";
            ASSERT_FALSE(shown.percents.empty());
            // 10087 is the id of the saving text. StepsProgress puts that text back when
            // recognition reports no percentage any more, and the row progress then runs to 100.
            EXPECT_EQ(shown.percents.back(), std::pair(std::string(rig.strings.text(10087)) + "...", 100))
                << "the file's own text and bar once the text is done";
        } else {
            // Had the recognition text never appeared, Cancel would never have been pressed and
            // the empty page below would prove nothing.
            EXPECT_FALSE(whileRecognising.empty());
            EXPECT_TRUE(words[0].empty()) << "the page is kept, without its text";
            EXPECT_EQ(rig.editor.lines().size(), 3u) << "and opened";
        }
    }
}

// A file that cannot be written ends the batch with one message naming it; nothing half-written
// is left and the editor is not started.
TEST(ScanAction, AFailedSaveEndsTheBatchWithOneMessageNamingTheFile) {
    const UtcZone utc;
    ScanActionRig rig("TR5200D:sheets=3,duplex=0");
    {
        // Held in a block of its own so that the limit covers the scan alone and not the checks
        // after it.
        const tovarin::buttons::testing::FileSizeLimit full;
        ScanToApplication(rig.context, [] { return At(2003, 11, 7, 10, 38, 20); });
    }

    const fs::path folder = rig.exportFolder / "20031107103820";
    ASSERT_EQ(rig.host.messages.size(), 1u);
    // The path comes from triedPath, which the save callback returns in place of lastPath when the
    // result is not success.
    EXPECT_EQ(rig.host.messages[0].text,
              std::string(rig.strings.text(ids::kFileTooLarge)) + (folder / "000001.bmp").string());
    EXPECT_EQ(rig.host.messages[0].flags, kMbIconWarning);
    // Less than three, not exactly one: page 1 is written while page 2 is scanned, and its failure
    // is seen only when ScanSink::take settles it on receiving page 2. By then a second sheet may
    // have been fed.
    EXPECT_LT(rig.scanner->sheetsFed(), 3u) << "the batch stops at the failed file";
    EXPECT_TRUE(Names(folder).empty()) << "nothing half-written is left";
    // The editor would run as a separate process, so its absence can only be judged after giving
    // it time to write its record.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(rig.editor.record)) << "the editor is not started";
}

// A missing editor (a drive not mounted yet, a typo) is never replaced in the settings: the pages
// are scanned and the person is told the program is missing and where the pages are.
TEST(ScanAction, MissingEditorKeepsTheSettingAndNamesTheFolder) {
    const UtcZone utc;
    ScanActionRig rig("TR5200D:sheets=2,duplex=0");
    const std::string missing = (rig.root.path() / "nothing-here").string();
    rig.context.settings.writeText("AP FileName", missing);
    ScanToApplication(rig.context, [] { return At(2003, 11, 7, 10, 38, 20); });
    const fs::path folder = rig.exportFolder / "20031107103820";
    // The program is looked at only after the page loop has ended, so both pages are saved first.
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"000001.bmp", "000002.bmp"}));
    ASSERT_EQ(rig.host.messages.size(), 1u);
    EXPECT_EQ(rig.host.messages[0].text, std::string(rig.strings.text(ids::kEditorMissing)) + missing + "\n" +
                                             std::string(rig.strings.text(ids::kScansKeptIn)) + folder.string());
    // An absent value would fail here as well as a changed one, since readText returns an
    // optional.
    EXPECT_EQ(rig.context.settings.readText("AP FileName", 128), missing);
}

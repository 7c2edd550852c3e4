// The copy action's decisions without a printer: printer choice, placement, dialog texts and the
// page loop against ready pages and a recording print backend.
#include "action_fixture.h"
#include "copy/copy_action.h"

#include <gtest/gtest.h>

#include <deque>

namespace tovarin::buttons {
namespace {

using testing::ActionRig;
using testing::ReadyPages;

// Drives the copy action with a fixed printer list, ready pages, a print backend that keeps its
// jobs and a dialog that logs what it is told. The first three tests call the decision functions
// directly with known values. The fixture tests run the whole action, where each progress report
// can be answered with a stop that the backend turns into an aborted job. The logs belong to the
// fixture or the test body and outlive the run, so the tests read them afterwards.
class ListedPrinters : public PrinterCatalog {
  public:
    ListedPrinters(std::vector<std::string> names, std::string defaultName)
        : names_(std::move(names)), default_(std::move(defaultName)) {}
    std::string defaultPrinter() const override { return default_; }
    std::vector<std::string> printers() const override { return names_; }

  private:
    std::vector<std::string> names_;
    std::string default_;
};

TEST(ChoosePrinter, StoredNameDefaultAndRefusals) {
    const struct {
        const char* what;
        const char* stored; // nullptr: no value
        std::vector<std::string> printers;
        std::string defaultName;
        // Goes in as the last argument of ChoosePrinter and decides whether a very short default
        // name counts: "ab" is refused with false and taken with true, while "abc" is taken with
        // false as well.
        bool nt;
        // nullopt means that no printer was chosen, and each such case in the table also expects a
        // message.
        std::optional<std::string> chosen;
        int message; // string id shown, 0 for none
        // The default is written back only where the setting was empty or missing. A name that is
        // merely gone stays stored, so "old" survives a run that uses "lobby".
        std::string storedAfter;
    } cases[] = {
        {"letter case aside",
         "office-LASER",
         {"lobby", "Office-Laser"},
         "lobby",
         true,
         "Office-Laser",
         0,
         "office-LASER"},
        {"empty takes default and stores it", "", {"lobby"}, "lobby", true, "lobby", 0, "lobby"},
        {"missing value likewise", nullptr, {"lobby"}, "lobby", true, "lobby", 0, "lobby"},
        {"empty and no default", "", {"lobby"}, "", true, std::nullopt, 10013, ""},
        {"gone printer uses default, keeps the setting", "old", {"lobby"}, "lobby", true, "lobby", 0, "old"},
        {"gone printer and no default", "old", {}, "", true, std::nullopt, 10013, "old"},
        {"a prefix is no match", "Office", {"Office-Laser"}, "", true, std::nullopt, 10013, "Office"},
        {"9x: short default name, empty setting", "", {"ab"}, "ab", false, std::nullopt, 10013, ""},
        {"9x: short default name, gone printer", "old", {"ab"}, "ab", false, std::nullopt, 10201, "old"},
        {"9x: gone printer and no default", "old", {}, "", false, std::nullopt, 10013, "old"},
        {"9x: usable default", "old", {"abc"}, "abc", false, "abc", 0, "old"},
        {"NT takes a short default name", "", {"ab"}, "ab", true, "ab", 0, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ActionRig rig("Copy");
        // A null entry leaves the value unset, which keeps the missing value apart from the stored
        // empty string.
        if (c.stored) rig.setText("Current Printer", c.stored);
        const ListedPrinters catalog(c.printers, c.defaultName);
        EXPECT_EQ(ChoosePrinter(rig.context.settings, catalog, rig.host, rig.strings, c.nt), c.chosen);
        if (c.message == 0) {
            EXPECT_TRUE(rig.host.messages.empty());
        } else {
            ASSERT_EQ(rig.host.messages.size(), 1u);
            EXPECT_EQ(rig.host.messages[0].text, rig.strings.text(c.message));
            EXPECT_EQ(rig.host.messages[0].flags, kMbIconWarning);
        }
        EXPECT_EQ(rig.context.settings.readText("Current Printer").value_or(""), c.storedAfter);
    }
}

TEST(PlacePage, ActualSizeAndFit) {
    // A4 at 300 dpi on a 600 dpi printer: its actual size in device pixels.
    const auto a4 = PlacePage(2481, 3507, 300, 300, PrintoutStyle::ActualSize, 600, 600, 4800, 6600);
    // 2481 pixels at 300 dpi are 8.27 inches, so 600 dpi doubles them to 4962, and 3507 becomes
    // 7014. Both exceed the 4800 x 6600 area: actual size is not shrunk to fit, and the page stays
    // at the top-left corner.
    EXPECT_EQ(a4.width, 4962);
    EXPECT_EQ(a4.height, 7014);
    EXPECT_EQ(a4.left, 0);
    EXPECT_EQ(a4.top, 0);
    // Different resolutions across and down.
    const auto mixed = PlacePage(300, 300, 150, 300, PrintoutStyle::ActualSize, 600, 1200, 4800, 6600);
    // Across, 300 pixels at 150 dpi are 2 inches, times 600 is 1200. Down, they are 1 inch, times
    // 1200 is 1200 again. Using the horizontal resolution for both directions would give a height
    // of 2400.
    EXPECT_EQ(mixed.width, 1200);
    EXPECT_EQ(mixed.height, 1200);
    // Fit keeps the proportions: a wide page is bounded by the width, a tall one by the height.
    const auto wide = PlacePage(2000, 1000, 300, 300, PrintoutStyle::FitToPage, 600, 600, 4800, 6600);
    // The smaller of the two factors wins: 4800 / 2000 = 2.4 against 6600 / 1000 = 6.6, so the
    // height becomes 1000 * 2.4 = 2400.
    EXPECT_DOUBLE_EQ(wide.width, 4800);
    EXPECT_DOUBLE_EQ(wide.height, 2400);
    const auto tall = PlacePage(1000, 4000, 300, 300, PrintoutStyle::FitToPage, 600, 600, 4800, 6600);
    // Here the height gives the smaller factor, 6600 / 4000 = 1.65 against 4.8, and the width
    // becomes 1650.
    EXPECT_DOUBLE_EQ(tall.width, 1650);
    EXPECT_DOUBLE_EQ(tall.height, 6600);
    // No resolution: actual size cannot be computed, the page is fitted instead of dividing by 0.
    const auto unknown = PlacePage(2000, 1000, 0, 0, PrintoutStyle::ActualSize, 600, 600, 4800, 6600);
    EXPECT_DOUBLE_EQ(unknown.width, 4800);
    // An empty page has no proportions to keep; it must come out with width 0, not as the result
    // of a division by zero.
    EXPECT_EQ(PlacePage(0, 0, 300, 300, PrintoutStyle::FitToPage, 600, 600, 4800, 6600).width, 0);
}

TEST(PrintingDialogTexts, NamesByIndexAndBlanksForUnknownOnes) {
    const StringTable chinese(Language::Chinese);
    // The arguments after the table are resolution, size index and image type index, in that
    // order.
    const auto t = PrintingDialogTexts(chinese, 300, 2, 4);
    EXPECT_EQ(t.title, "列印中");
    EXPECT_EQ(t.resolution, "解析度:   300 dpi");
    EXPECT_EQ(t.imageSize, "影像大小:   名片");
    EXPECT_EQ(t.imageType, "扫描影像型态:   全彩");
    EXPECT_EQ(t.stop, "中断列印");
    EXPECT_EQ(PrintingDialogTexts(chinese, 300, 11, 3).imageSize, "影像大小:   自动裁剪");
    EXPECT_EQ(PrintingDialogTexts(chinese, 300, 11, 3).imageType, "扫描影像型态:   灰阶");
    // Size 12 and type 5 lie one past the highest indexes that get a name above, 11 and 4. The
    // label stays and only the name is blank, while a resolution of 0 is still written as a
    // number.
    const auto unknown = PrintingDialogTexts(chinese, 0, 12, 5);
    EXPECT_EQ(unknown.imageSize, "影像大小:   ");
    EXPECT_EQ(unknown.imageType, "扫描影像型态:   ");
    EXPECT_EQ(unknown.resolution, "解析度:   0 dpi");
}

// Records the jobs; reports progress in steps of 25 and obeys a stop.
class RecordingPrinter : public PrintBackend {
  public:
    // Width and resolution are noted at print time, so a test can tell which sheet was printed and
    // at what resolution without keeping the bitmap.
    struct Job {
        PrintJob job;
        int width = 0;
        int xResolution = 0;
        std::vector<int> percents;
        PrintOutcome outcome = PrintOutcome::Printed;
    };
    bool available(const std::string& printer) override {
        availabilityAsked.push_back(printer);
        return reachable;
    }
    PrintOutcome print(const imaging::PageBitmap& page, const PrintJob& job,
                       const PrintProgress& progress) override {
        // The reference points into the vector and holds only until another job is added, which
        // does not happen while this one reports its progress.
        Job& j = jobs.emplace_back(Job{job, page.Width(), page.XResolution(), {}, PrintOutcome::Printed});
        for (int p = 25; p <= 100; p += 25) {
            // Noted before the callback is asked, so the percentage at which a stop is answered is
            // still part of the list.
            j.percents.push_back(p);
            // Stores the outcome in the job and returns it in one step, so the record and what the
            // action sees cannot differ.
            if (!progress(p)) return j.outcome = PrintOutcome::Aborted;
        }
        return j.outcome;
    }
    bool reachable = true;
    std::vector<std::string> availabilityAsked;
    std::vector<Job> jobs;
};

// The printing dialog as data; pressing stop after `stopAfter` updates.
struct DialogLog {
    struct Dialog {
        PrintingTexts texts;
        std::vector<int> percents;
        bool open = true;
    };
    // Each view keeps a reference to its entry. A deque leaves references to its elements valid
    // when more are added at the end; a vector could move them.
    std::deque<Dialog> dialogs;
    // Any negative number means that stop is never pressed.
    int stopAfter = -1;

    PrintingViewFactory factory() {
        // Captures this log by pointer, so the log must outlive the factory and the views it
        // makes. The stop count is copied into a view when the view is made; changing it later
        // affects only later dialogs.
        return [this](const PrintingTexts& texts) -> std::unique_ptr<PrintingView> {
            struct View : PrintingView {
                View(Dialog& d, int stopAfter) : d_(d), stopAfter_(stopAfter) {}
                // Destruction is what counts as closing the dialog, which lets a test check that
                // no view was kept after its page.
                ~View() override { d_.open = false; }
                void setPercent(int percent) override { d_.percents.push_back(percent); }
                bool stopRequested() const override {
                    // Counts updates already received, not the percentage. With a count of 1, stop
                    // reads as pressed from the first update on.
                    return stopAfter_ >= 0 && static_cast<int>(d_.percents.size()) >= stopAfter_;
                }
                Dialog& d_;
                int stopAfter_;
            };
            return std::make_unique<View>(dialogs.emplace_back(Dialog{texts, {}, true}), stopAfter);
        };
    }
};

class CopyAction : public ::testing::Test {
  protected:
    CopyAction() : catalog({"Lobby", "tvtest"}, "Lobby") {
        // Spelled differently from the catalog's "tvtest" on purpose: the job and the setting can
        // then be checked for which of the two spellings they carry.
        rig.setText("Current Printer", "TVTEST");
        rig.setDword("Scan Size", 0);
        rig.setDword("Image Type", 4);
        rig.setDword("Resolution", 150);
        rig.setDword("Copies", 2);
        rig.setDword("Printout Style", 0);
    }
    void run(ReadyPages& pages) {
        // The parts refer to the fixture's own catalog and printer, so jobs and dialogs can be
        // inspected after the action returns.
        CopyParts parts{catalog, pages, printer, dialogs.factory()};
        RunCopyAction(rig.context, parts);
    }

    ActionRig rig{"Copy"};
    ListedPrinters catalog;
    RecordingPrinter printer;
    DialogLog dialogs;
};

TEST_F(CopyAction, EveryFeederSheetIsOneJobWithTheCopiesOnTheJob) {
    ReadyPages pages(
        {testing::ColourPage(60, 80, 75), testing::ColourPage(60, 80, 75), testing::ColourPage(60, 80, 75)});
    run(pages);

    // Three sheets with two copies each are three jobs, not six: the copies are a property of the
    // job and the page loop does not repeat.
    ASSERT_EQ(printer.jobs.size(), 3u);
    for (const auto& j : printer.jobs) {
        EXPECT_EQ(j.job.printer, "tvtest"); // the installed name, not the stored spelling
        EXPECT_EQ(j.job.copies, 2u);
        EXPECT_EQ(j.job.style, PrintoutStyle::FitToPage);
        // The sheets were made at 75 dpi, so 150 can only come from the "Resolution" setting.
        EXPECT_EQ(j.xResolution, 150) << "the page takes the action's resolution";
    }
    // The feeder was empty after the third sheet: no fourth scan.
    ASSERT_EQ(pages.calls.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        // The page counter starts at 1, matching the number shown in the progress text.
        EXPECT_EQ(pages.calls[i].pageCounter, i + 1);
        EXPECT_EQ(pages.calls[i].settings.imageType, 4u);
        EXPECT_EQ(pages.calls[i].settings.resolution, 150u);
    }
    // Each page's dialog reads the initial text and its own page number only.
    EXPECT_EQ(rig.progressTexts(),
              (std::vector<std::string>{"扫描中...Page1", "扫描中...Page2", "扫描中...Page3"}));
    ASSERT_EQ(dialogs.dialogs.size(), 3u);
    for (const auto& d : dialogs.dialogs) {
        // Each dialog has just the four reports of its own page; a dialog shared between pages
        // would hold twelve.
        EXPECT_EQ(d.percents, (std::vector<int>{25, 50, 75, 100}));
        EXPECT_FALSE(d.open);
        EXPECT_EQ(d.texts.resolution, "解析度:   150 dpi");
        EXPECT_EQ(d.texts.imageSize, "影像大小:   A4");
    }
    EXPECT_GT(rig.host.eventPasses, 0) << "progress keeps the windows alive";
    EXPECT_TRUE(rig.host.messages.empty());
    // The match with the installed name does not rewrite the setting.
    EXPECT_EQ(rig.context.settings.readText("Current Printer"), "TVTEST");
}

TEST_F(CopyAction, CopyCountAndStyleEdges) {
    const struct {
        // nullopt leaves the value out of the settings, and the expected result is then one copy,
        // fitted to the page. A stored copy count of 0 also gives one copy, but without a message.
        std::optional<std::uint32_t> copies, style;
        std::uint32_t jobCopies;
        PrintoutStyle jobStyle;
        std::size_t messages; // values out of range are refused with a message, never wrapped
    } cases[] = {
        {std::nullopt, std::nullopt, 1, PrintoutStyle::FitToPage, 0},
        {0u, 1u, 1, PrintoutStyle::ActualSize, 0},
        {5u, 7u, 5, PrintoutStyle::FitToPage, 1},
        {4000000000u, 0u, 1, PrintoutStyle::FitToPage, 1},
    };
    for (const auto& c : cases) {
        // A fresh rig and printer for each case keep settings, messages and jobs from one case out
        // of the next.
        ActionRig r("Copy");
        r.setText("Current Printer", "tvtest");
        if (c.copies) r.setDword("Copies", *c.copies);
        if (c.style) r.setDword("Printout Style", *c.style);
        ReadyPages pages({testing::GreyPage(40, 40, 100)});
        RecordingPrinter p;
        CopyParts parts{catalog, pages, p, dialogs.factory()};
        RunCopyAction(r.context, parts);
        ASSERT_EQ(p.jobs.size(), 1u);
        // 4000000000 does not fit a signed 32-bit number, and it must end as 1 copy with a
        // message, not as a wrapped count.
        EXPECT_EQ(p.jobs[0].job.copies, c.jobCopies);
        EXPECT_EQ(p.jobs[0].job.style, c.jobStyle);
        EXPECT_EQ(r.host.messages.size(), c.messages);
    }
}

// A page that was not delivered ends the batch: the pages before it are printed, nothing after
// it is scanned (no endless retries while paper stays in the feeder).
TEST_F(CopyAction, UndeliveredPageEndsTheBatchAndKeepsThePagesBefore) {
    ReadyPages pages(
        {testing::GreyPage(40, 40, 100), testing::GreyPage(50, 40, 100), testing::GreyPage(60, 40, 100)},
        {1});
    run(pages);
    // The second call is the failed one. The third sheet is still in the feeder, so it is the
    // failure that ends the loop and not an empty feeder.
    EXPECT_EQ(pages.calls.size(), 2u);
    ASSERT_EQ(printer.jobs.size(), 1u);
    // The three sheets have widths 40, 50 and 60, so 40 identifies the first.
    EXPECT_EQ(printer.jobs[0].width, 40);
}

TEST_F(CopyAction, StopInThePrintingDialogEndsTheBatch) {
    // Stop reads as pressed once the dialog has had one update: the report of 25 passes and the
    // report of 50 is refused.
    dialogs.stopAfter = 1;
    ReadyPages pages({testing::ColourPage(40, 40, 100), testing::ColourPage(40, 40, 100)});
    run(pages);
    ASSERT_EQ(printer.jobs.size(), 1u);
    EXPECT_EQ(printer.jobs[0].outcome, PrintOutcome::Aborted);
    EXPECT_EQ(printer.jobs[0].percents, (std::vector<int>{25, 50})) << "printing stops at the next report";
    // One sheet is still waiting, so a stop ends the whole batch and not just the current page.
    EXPECT_EQ(pages.calls.size(), 1u);
}

} // namespace
} // namespace tovarin::buttons

// Printing for real: Qt's print support on a private CUPS server whose queue writes PDF files,
// read back with poppler-utils.
#include "action_fixture.h"
#include "copy/copy_action.h"
#include "cups_fixture.h"
#include "file_size_limit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPageLayout>
#include <QPrinter>
#include <QPushButton>

#include <cstdlib>
#include <memory>

// The CUPS library's PPD cache keeps strings it never frees (its callers are Qt's print support and
// the spooler calls); under the leak checker that is not ours.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    // The leak checker finds this function by its name, hence the C linkage and the attributes
    // that keep it although nothing here calls it. Each line of the text is one rule, matched
    // against the call stack of a leak.
    return "leak:_ppdCacheCreateWithPPD\nleak:libfontconfig\n";
}

namespace tovarin::buttons {
namespace {

using testing::ActionRig;
using testing::ReadyPages;

constexpr const char* kQueue = "tvtest";

// One print server serves the whole suite, so a test has to collect its own output and must leave
// the queue's defaults as they were.
class Printing : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        cups = new testing::PrivateCups;
        // The queue has to exist before it can be made the default.
        cups->addPdfQueue(kQueue);
        cups->setDefault(kQueue);
    }
    static void TearDownTestSuite() {
        delete cups;
        cups = nullptr;
    }
    // A job still running from the test before could deliver its file into this one. A failure
    // here skips the test body.
    void SetUp() override { ASSERT_TRUE(cups->waitIdle(kQueue)); }

    // The printable area of the queue's default paper, in inches from the sheet's corner.
    static testing::InkBox printableArea() {
        QPrinter printer(QPrinter::HighResolution);
        printer.setPrinterName(QString::fromLatin1(kQueue));
        // The full rectangle is measured from the sheet's corner, so its left and top are the
        // margins. Inches match the unit of the ink boxes it is compared with.
        const QRectF r = printer.pageLayout().paintRect(QPageLayout::Inch);
        return {r.left(), r.top(), r.right(), r.bottom()};
    }
    // The size of that paper in points.
    static QSizeF paperPoints() {
        QPrinter printer(QPrinter::HighResolution);
        printer.setPrinterName(QString::fromLatin1(kQueue));
        return printer.pageLayout().fullRect(QPageLayout::Point).size();
    }

    static testing::PrivateCups* cups;
};
testing::PrivateCups* Printing::cups = nullptr;

TEST_F(Printing, ColourFitsThePrintableAreaInColourWithTheCopiesOnTheJob) {
    // Read before printing and compared at the end: the two copies must travel with the job and
    // leave no trace in the queue's options.
    const std::string copiesBefore = cups->defaultOption(kQueue, "copies");
    const auto page = testing::ColourPage(600, 400, 100);
    int reports = 0;
    const auto outcome =
        QtPrintBackend()->print(page, {kQueue, 2, PrintoutStyle::FitToPage}, [&](int percent) {
            EXPECT_GT(percent, 0);
            EXPECT_LE(percent, 100);
            ++reports;
            return true;
        });
    ASSERT_EQ(outcome, PrintOutcome::Printed);
    // Progress has to arrive in several steps, since each report is also a chance to stop the job.
    EXPECT_GE(reports, 10);

    const auto pdf = cups->takeOutput(kQueue);
    // Ends the test when no file arrived; the lines below dereference the result.
    ASSERT_TRUE(pdf);
    const auto facts = testing::inspectPdf(*pdf);
    // The page is printed once by the call, so the second page can only come from the copy count.
    EXPECT_EQ(facts.pages, 2) << "two copies";
    EXPECT_NEAR(facts.widthPt, paperPoints().width(), 1);
    EXPECT_NEAR(facts.heightPt, paperPoints().height(), 1);
    ASSERT_FALSE(facts.imageColours.empty());
    for (const auto& c : facts.imageColours)
        EXPECT_EQ(c, "rgb");
    for (const auto& encoding : facts.imageEncodings)
        EXPECT_EQ(encoding, "image") << "the scan is printed without lossy recompression";

    // Fitted with its proportions: as wide as the printable area, from its top-left corner.
    const auto area = printableArea();
    const auto ink = testing::inkBox(*pdf, 1, 50);
    ASSERT_TRUE(ink);
    EXPECT_NEAR(ink->left, area.left, 0.05);
    EXPECT_NEAR(ink->top, area.top, 0.05);
    EXPECT_NEAR(ink->right, area.right, 0.05);
    // The bitmap is 600 x 400, so the height must be two thirds of the width: 7.5 inches across
    // would give 5 down.
    EXPECT_NEAR(ink->bottom - ink->top, (area.right - area.left) * 400 / 600, 0.05);

    EXPECT_EQ(cups->defaultOption(kQueue, "copies"), copiesBefore) << "the printer's own default stays";
}

TEST_F(Printing, ActualSizeInGreyForGreyAndLineArt) {
    const struct {
        const char* what;
        // 300 pixels at 100 dpi and 600 at 200 dpi are both 3 inches. The expected size is the
        // same for both cases, although the pixel counts differ by a factor of two.
        imaging::PageBitmap page;
    } cases[] = {
        {"grey", testing::GreyPage(300, 200, 100)},
        {"line art", testing::LineArtPage(600, 400, 200)},
    };
    const auto area = printableArea();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(
            QtPrintBackend()->print(c.page, {kQueue, 1, PrintoutStyle::ActualSize}, [](int) { return true; }),
            PrintOutcome::Printed);
        const auto pdf = cups->takeOutput(kQueue);
        ASSERT_TRUE(pdf);
        const auto facts = testing::inspectPdf(*pdf);
        EXPECT_EQ(facts.pages, 1);
        // The one-bit page is expected as grey too, so neither kind may reach the printer as rgb.
        for (const auto& colour : facts.imageColours)
            EXPECT_EQ(colour, "gray");

        // 3 x 2 inches, at the printable area's corner.
        const auto ink = testing::inkBox(*pdf, 1, 100);
        ASSERT_TRUE(ink);
        EXPECT_NEAR(ink->left, area.left, 0.03);
        EXPECT_NEAR(ink->top, area.top, 0.03);
        EXPECT_NEAR(ink->right - ink->left, 3.0, 0.03);
        EXPECT_NEAR(ink->bottom - ink->top, 2.0, 0.03);
    }
}

TEST_F(Printing, StoppedJobReachesNoPrinter) {
    const auto page = testing::ColourPage(200, 200, 100);
    int reports = 0;
    // Answers true to the first two reports and false to the third.
    EXPECT_EQ(QtPrintBackend()->print(page, {kQueue, 1, PrintoutStyle::FitToPage},
                                      [&](int) { return ++reports < 3; }),
              PrintOutcome::Aborted);
    // Exactly three: after a refusal the backend must not report again.
    EXPECT_EQ(reports, 3);
    EXPECT_FALSE(cups->takeOutput(kQueue));
    EXPECT_FALSE(QtPrintBackend()->available("no-such-queue"));
    EXPECT_TRUE(QtPrintBackend()->available(kQueue));
}

// A document that cannot be written whole (a file-size limit, as a full disk) is never sent: one
// message names the file, the batch ends and nothing is left in the temporary folder.
TEST_F(Printing, ADocumentThatDoesNotFitIsReportedOnceAndNothingIsPrinted) {
    ActionRig rig("Copy");
    rig.setText("Current Printer", kQueue);
    rig.setDword("Resolution", 100);
    rig.setDword("Image Type", 4);
    const std::filesystem::path temp = rig.root.path() / "tmp";
    std::filesystem::create_directories(temp);
    // Has to be in place before the action runs, so that the document is written to a folder this
    // test owns and can check for leftovers.
    platform::testing::ScopedEnv tmpdir("TMPDIR", temp.c_str());
    // Noise does not compress: its document is far larger than the limit.
    auto noisy = [] {
        auto page = testing::ColourPage(600, 600, 100);
        // A fixed seed gives the same noise on each run. It starts anew in each call, so both
        // sheets are identical.
        std::uint32_t seed = 12345;
        for (int y = 0; y < page.Height(); ++y)
            for (std::size_t i = 0; i < page.BytesPerLine(); ++i) {
                seed = seed * 1103515245u + 12345u;
                // Takes the top byte because the low bits of such a generator repeat after short
                // periods, and a regular pattern could compress well.
                page.Row(y)[i] = static_cast<std::uint8_t>(seed >> 24);
            }
        return page;
    };
    const auto catalog = CupsPrinterCatalog();
    const auto printing = QtPrintBackend();
    ReadyPages pages({noisy(), noisy()});
    CopyParts parts{*catalog, pages, *printing, OpenPrintingDialog};
    {
        // The page holds 600 * 600 * 3 = 1,080,000 bytes of noise against a limit of 262,144. The
        // inner block ends the limit before the checks below do their own file work.
        const testing::FileSizeLimit limit(256 * 1024);
        RunCopyAction(rig.context, parts);
    }

    // One message for two waiting sheets: the failure is not reported again for the second.
    ASSERT_EQ(rig.host.messages.size(), 1u);
    const std::string cause(rig.strings.text(ids::kFileTooLarge));
    const std::string& text = rig.host.messages[0].text;
    ASSERT_TRUE(text.starts_with(cause)) << text;
    // The message is the cause followed directly by the path, so cutting off the cause leaves the
    // file name.
    const std::filesystem::path named = text.substr(cause.size());
    EXPECT_EQ(named.filename(), "page.pdf");
    EXPECT_TRUE(named.string().starts_with(temp.string())) << text;
    EXPECT_EQ(pages.calls.size(), 1u) << "the batch ends at the page that did not fit";
    EXPECT_FALSE(cups->takeOutput(kQueue)) << "nothing printed";
    // Checked after the action has returned, when the unfinished document must have been removed
    // as well.
    EXPECT_TRUE(std::filesystem::is_empty(temp)) << "no temporary file left";
}

// A host whose event pass serves Qt and presses the printing dialog's stop button once it shows.
class StoppingHost : public RecordingHost {
  public:
    void processEvents() override {
        // The base class keeps its own record of the pass. Qt's events come next, so that a dialog
        // just opened can become visible before the search below.
        RecordingHost::processEvents();
        QCoreApplication::processEvents();
        // The search covers all top-level windows because the dialog is made inside the action and
        // the test has no pointer to it.
        for (auto* widget : QApplication::topLevelWidgets())
            if (auto* stop = widget->findChild<QPushButton*>(QStringLiteral("stopPrinting"));
                stop && widget->isVisible()) {
                // The visibility test above matters: a hidden window may still own the button, and
                // clicking it would count a stop that no user could make.
                stop->click();
                ++stops;
            }
    }
    int stops = 0;
};

TEST_F(Printing, CopyOfTwoSheetsTimesTwoCopiesGivesFourPages) {
    ActionRig rig("Copy");
    // Differs from the queue's name in letter case, so the real catalog has to match it as the
    // listed one does.
    rig.setText("Current Printer", "TVTEST");
    rig.setDword("Copies", 2);
    rig.setDword("Resolution", 100);
    rig.setDword("Image Type", 4);
    const auto catalog = CupsPrinterCatalog();
    const auto printing = QtPrintBackend();

    // Each job replaces the queue's file: the page source collects the previous one before the
    // next sheet is scanned.
    struct Collecting : ReadyPages {
        using ReadyPages::ReadyPages;
        PageResult acquire(const PageSettings& s, std::uint32_t n, imaging::PageBitmap& page,
                           ProgressView& p) override {
            // On the first call nothing has been printed yet. From the second on, the job of the
            // sheet before is collected; taking it here keeps the next job from replacing it.
            if (n > 1) outputs.push_back(cups->takeOutput(kQueue));
            return ReadyPages::acquire(s, n, page, p);
        }
        std::vector<std::optional<std::filesystem::path>> outputs;
    } pages({testing::ColourPage(400, 500, 100), testing::ColourPage(400, 500, 100)});

    CopyParts parts{*catalog, pages, *printing, OpenPrintingDialog};
    RunCopyAction(rig.context, parts);
    // The last job has no later acquire call to collect it, so it is taken after the run.
    pages.outputs.push_back(cups->takeOutput(kQueue));

    ASSERT_EQ(pages.outputs.size(), 2u);
    int total = 0;
    for (const auto& out : pages.outputs) {
        ASSERT_TRUE(out);
        const auto facts = testing::inspectPdf(*out);
        // Checked for each file, because a total of 4 alone would also accept 1 and 3.
        EXPECT_EQ(facts.pages, 2);
        total += facts.pages;
    }
    EXPECT_EQ(total, 4);
    EXPECT_TRUE(rig.host.messages.empty());
}

TEST_F(Printing, StopButtonOfThePrintingDialogAbortsThePage) {
    ActionRig rig("Copy");
    StoppingHost host;
    rig.context.host.setBusy(false);
    ActionContext context = rig.context;
    // The entries bind by position: the second is the host that presses stop, and the others come
    // from the rig's context. The action's event passes then reach that host and not the rig's.
    ActionContext stopping{context.driver,
                           host,
                           context.strings,
                           context.settings,
                           context.keyrelay,
                           context.twain,
                           context.paths,
                           context.os,
                           0,
                           {}};
    rig.setText("Current Printer", kQueue);
    const auto catalog = CupsPrinterCatalog();
    const auto printing = QtPrintBackend();
    ReadyPages pages({testing::ColourPage(300, 300, 100)});
    CopyParts parts{*catalog, pages, *printing, OpenPrintingDialog};
    RunCopyAction(stopping, parts);

    // The button is pressed on each pass that finds the dialog visible, so exactly one click also
    // shows that the dialog was gone by the next pass.
    EXPECT_EQ(host.stops, 1);
    EXPECT_FALSE(cups->takeOutput(kQueue)) << "nothing printed";
    for (auto* widget : QApplication::topLevelWidgets())
        EXPECT_FALSE(widget->isVisible()) << "the dialog closed";
}

} // namespace
} // namespace tovarin::buttons

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Must exist before a test creates a widget, and the platform choice above must be set before
    // it, because Qt reads that variable during construction. It lives in main and so outlasts the
    // tests.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

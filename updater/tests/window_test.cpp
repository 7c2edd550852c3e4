// The window and its dialogs, offscreen: layout rules measured on the widgets and whole runs.
#include "fake_aspi.h"
#include "gui_driver.h"
#include "form9.h"
#include "scaled_message.h"
#include "test_support.h"
#include "window_main.h"
#include "updater/firmware_image.h"
#include "updater/single_instance.h"
#include "updater/texts.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// The system font library keeps a cache it never frees; under the leak checker that is not ours.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\n";
}

namespace tovarin::updater {
namespace {

using testing::app;
using testing::DialogDriver;
using testing::FakeAspi;
using testing::qs;
using testing::TempFolder;

const std::string kScreenDir = FWLOADER_SCREEN_DIR;

TEST(ScaledMessageOnWidgets, FontSizeLayout) {
    app();
    struct Case {
        std::string_view caption;
        std::string_view message;
        DialogKind kind;
        DialogButtons buttons;
        int fontSize;
    };
    // The first two entries differ only in the font size, and the smaller one has to come first:
    // the width comparison at the end of the loop depends on this order.
    const std::vector<Case> cases = {
        {kApplicationTitle, kMsgUpdateDone, DialogKind::Information, buttons(DialogButton::OK), 8},
        {kApplicationTitle, kMsgUpdateDone, DialogKind::Information, buttons(DialogButton::OK), 20},
        {kApplicationTitle, kMsgCantFindScanner, DialogKind::Error, DialogButton::Cancel | DialogButton::Retry, 12},
        {"A caption much wider than the message it stands over", "x", DialogKind::Custom, buttons(DialogButton::OK), 14},
        // Texts a little narrower than the title: they were cut at their end.
        {kApplicationTitle, kMsgWrongModel, DialogKind::Error, buttons(DialogButton::Cancel), 12},
        {kApplicationTitle, kMsgVersionError, DialogKind::Error, buttons(DialogButton::OK), 12},
    };
    int previousWidth = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.message) + " @" + std::to_string(c.fontSize));
        ScaledMessageDialog dialog(nullptr, qs(c.caption), c.message, c.kind, c.buttons, c.fontSize);
        EXPECT_EQ(dialog.font().pointSize(), c.fontSize);
        // Without a close button the user has to answer with one of the dialog's own buttons.
        EXPECT_FALSE(dialog.windowFlags() & Qt::WindowCloseButtonHint);
        const QFontMetrics fm(dialog.font());
        // The parts are found by their Qt object names, so renaming them in the dialog breaks this
        // test.
        auto* label = dialog.findChild<QLabel*>("Message");
        auto* image = dialog.findChild<QLabel*>("Image");
        ASSERT_NE(label, nullptr);
        ASSERT_NE(image, nullptr);
        const QStringList lines = label->text().split('\n');
        EXPECT_FALSE(label->text().contains("&&"));
        int widest = 0;
        for (const QString& line : lines) widest = std::max(widest, fm.horizontalAdvance(line));
        const int captionWidth = fm.horizontalAdvance(qs(c.caption));
        EXPECT_GE(label->width(), widest) << "the whole text fits its label";
        // The label is as wide as its longest line, or wider if the caption needs it. With a
        // caption of 300, a label at x = 50 and a longest line of 200 pixels, the width is
        // max(200, 300 - 50) = 250.
        EXPECT_EQ(label->width(), std::max(widest, captionWidth - label->x()));
        // Each line takes the font height plus 3 pixels, so the height follows from the number of
        // line breaks in the text.
        EXPECT_EQ(label->height(), (fm.height() + 3) * static_cast<int>(lines.size()));
        EXPECT_EQ(dialog.width(), label->width() + label->x() + 6);

        std::vector<QPushButton*> present;
        // Goes through the table of all buttons and keeps those the dialog has, so the positions
        // below are checked in the order of the table.
        for (const auto& info : allButtons())
            if (auto* b = dialog.findChild<QPushButton*>(qs(info.name))) present.push_back(b);
        // Each button is one bit of the set: Cancel and Retry together have two bits and must give
        // two widgets. It also makes sure front() below has an element when a button is asked for.
        ASSERT_EQ(static_cast<int>(present.size()), std::popcount(c.buttons));
        // QRect::bottom() is the last row inside the rectangle, hence the + 1 for the first row
        // below it. A hidden image takes no room, and the lower of the two parts decides where the
        // buttons start.
        const int bottom = std::max(image->isHidden() ? 0 : image->geometry().bottom() + 1, label->geometry().bottom() + 1);
        int rowWidth = 0;
        for (QPushButton* b : present) {
            EXPECT_EQ(b->width(), fm.horizontalAdvance(b->text()) + 10);
            EXPECT_EQ(b->height(), fm.height() + 6);
            EXPECT_EQ(b->y(), bottom + 10);
            rowWidth += b->width();
        }
        // The gaps of 6 pixels lie only between buttons, so there is one fewer than there are
        // buttons.
        rowWidth += 6 * (static_cast<int>(present.size()) - 1);
        // Both widths are halved separately, which rounds differently from halving the difference:
        // for a dialog of 100 and a row of 51 it gives 50 - 25 = 25 and not 24.
        EXPECT_EQ(present.front()->x(), dialog.width() / 2 - rowWidth / 2);
        for (std::size_t i = 1; i < present.size(); ++i)
            EXPECT_EQ(present[i]->x(), present[i - 1]->x() + present[i - 1]->width() + 6);
        EXPECT_EQ(dialog.height(), present.front()->y() + present.front()->height() + 10);
        // True for the first two cases only, which show the same text at 8 and at 20 points.
        if (c.message == kMsgUpdateDone) {
            EXPECT_GT(label->width(), previousWidth) << "a larger font widens the dialog";
            previousWidth = label->width();
        }
    }
}

// Holds the instance mutex on a thread of its own, as a first copy of the program would.
class FirstCopy {
public:
    // Starts the thread and returns only when it has tried for the instance mutex, so a test can
    // start its own copy right after.
    FirstCopy()
        : thread_([this] {
              // Lives on the thread's stack, so the instance is given up when the thread's
              // function ends.
              SingleInstance instance(kInstanceName);
              std::unique_lock lock(mutex_);
              holding_ = !instance.anotherCopyRuns();
              // Set whether or not this is the first copy, so the constructor cannot wait for
              // ever; the outcome is in holding_.
              ready_ = true;
              changed_.notify_all();
              changed_.wait(lock, [this] { return done_; });
          }) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return ready_; });
        EXPECT_TRUE(holding_) << "another copy of fwloader runs on this machine";
    }
    ~FirstCopy() {
        {
            std::lock_guard lock(mutex_);
            // The flag is set under the mutex and the join follows, so the instance object is gone
            // when the destructor returns and the next copy can start.
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    bool holding_ = false;
    bool done_ = false;
    // Has to stay the last member: members are initialised in the order of declaration, and the
    // thread uses the mutex, the condition and the flags at once.
    std::thread thread_;
};

// Gives each window test a fake bus with one scanner at adapter 0, target 1, and a folder with the
// firmware file and a font size of 11. A test that needs something else replaces it before
// creating the form.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        fake().reset();
        fake().addDevice(0, 1);
        folder.write("TR5200D_134.scc", "firmware");
        folder.write("fwloader.ini", "[Config]\nFontSize=11\n");
    }
    void TearDown() override { fake().reset(); }
    static FakeAspi& fake() { return FakeAspi::instance(); }
    // The step sets the pace of the progress run; a longer one gives a test time to catch the bar
    // on its way.
    UpdaterOptions options(std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
        UpdaterOptions o;
        o.folder = folder.path();
        o.image = FirmwareImage();
        o.progressStep = step;
        return o;
    }

    TempFolder folder;
};

TEST_F(WindowTest, CompleteUpdateShowsTheResultAndCloses) {
    AspiChannel channel(FakeAspi::entryPoints());
    // Three milliseconds per step instead of one slow the bar down, so the 10 ms grabber finds it
    // between 500 and the end.
    TForm9 form(channel, options(std::chrono::milliseconds(3)));
    DialogDriver driver({"OK"}, [&](QWidget* dialog) {
        dialog->grab().save(qs(kScreenDir + "/fwloader-success-message.png"));
    });
    driver.bar = form.ProgressBar1;
    bool grabbed = false;
    QTimer grabber;
    QObject::connect(&grabber, &QTimer::timeout, [&] {
        // The maximum tells the progress run from the new window, whose bar goes to 100. After one
        // saved picture the flag stops further ones.
        if (!grabbed && form.ProgressBar1->maximum() == 1000 && form.ProgressBar1->value() >= 500) {
            grabbed = form.grab().save(qs(kScreenDir + "/fwloader-window.png"));
        }
    });
    grabber.start(10);

    // From here to the call of show() the window is checked as constructed, before the procedure
    // can change its texts or its bar.
    EXPECT_EQ(form.windowTitle(), qs(kApplicationTitle));
    EXPECT_FALSE(form.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(form.font().pointSize(), 11);
    EXPECT_EQ(form.Label1->text(), qs(kLabel1Caption));
    EXPECT_EQ(form.Label2->text(), qs(kLabel2Caption));
    EXPECT_EQ(form.StaticText1->text(), qs(kStaticTextInitial));
    EXPECT_EQ(form.ProgressBar1->maximum(), 100);
    EXPECT_EQ(form.Label1->y(), 15);
    // Compares the centres in whole pixels, each half rounded down.
    EXPECT_EQ(form.Label1->x() + form.Label1->width() / 2, form.width() / 2) ;
    // The + 1 turns the label's last row into the first one below it; the 2, and the 4 in the next
    // lines, are the gaps.
    EXPECT_EQ(form.Label2->y(), form.Label1->geometry().bottom() + 1 + 2);
    EXPECT_EQ(form.ProgressBar1->y(), form.Label2->geometry().bottom() + 1 + 4);
    EXPECT_EQ(form.StaticText1->y(), form.ProgressBar1->geometry().bottom() + 1 + 4);
    EXPECT_FALSE(form.Timer1->isActive());
    EXPECT_EQ(form.Timer1->interval(), 1000);

    form.show();
    // Returns when the run is over. The driver answers the result dialog within this loop, so its
    // record can be read only afterwards.
    QApplication::exec();

    EXPECT_FALSE(form.endedEarly());
    EXPECT_TRUE(grabbed);
    EXPECT_EQ(form.StaticText1->text(), "Firmware Data :TR5200D_134.scc");
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].title, qs(kApplicationTitle));
    EXPECT_EQ(driver.seen[0].message, qs(displayText(kMsgUpdateDone)));
    EXPECT_EQ(driver.seen[0].fontSize, 11);
    EXPECT_EQ(driver.seen[0].barValue, 1000);
    EXPECT_EQ(driver.seen[0].barMaximum, 1000);
    EXPECT_FALSE(form.isVisible());
    fake().settle();
    std::size_t inquiries = 0;
    // Operation code 0x12 is INQUIRY. A procedure started twice would send it twice.
    for (const auto& c : fake().commands) inquiries += c.cdb[0] == 0x12;
    EXPECT_EQ(inquiries, 1u) << "showing and activating the window starts the procedure once";
    // The flash holds the image without its first 16 bytes, filled with zeros up to 0x30000 bytes.
    std::vector<std::uint8_t> expected(FirmwareImage().begin() + 16, FirmwareImage().end());
    expected.resize(0x30000, 0);
    EXPECT_EQ(fake().flash, expected);
}

TEST_F(WindowTest, ActivationWhileThePreparationCommandRunsDoesNotRestart) {
    // The command lasts 600 ms and the timer below fires after 250, so the window is activated
    // again while the procedure is still in its preparation.
    folder.write("fwloader.ini", "[Config]\nPreCommand=sleep 0.6\n");
    AspiChannel channel(FakeAspi::entryPoints());
    TForm9 form(channel, options());
    DialogDriver driver;
    int reshown = 0;
    QTimer::singleShot(250, [&] {
        // Hiding and showing the window brings a second show and activation, which the procedure
        // must ignore.
        form.hide();
        form.show();
        form.activateWindow();
        ++reshown;
    });
    form.show();
    QApplication::exec();
    // Shows that the timer did fire; without it the single INQUIRY below would prove nothing.
    EXPECT_EQ(reshown, 1);
    std::size_t inquiries = 0;
    for (const auto& c : fake().commands) inquiries += c.cdb[0] == 0x12;
    EXPECT_EQ(inquiries, 1u);
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].message, qs(displayText(kMsgUpdateDone)));
}

TEST_F(WindowTest, FailureOnTheThirdWriteLeavesTheBarAtItsStart) {
    fake().failingSend = 3;
    AspiChannel channel(FakeAspi::entryPoints());
    TForm9 form(channel, options());
    DialogDriver driver({"Cancel"});
    driver.bar = form.ProgressBar1;
    form.show();
    QApplication::exec();
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].message, qs(kMsgUpdateFail));
    // The bar is still as constructed, 0 of 100: the range of 1000 is set only for the progress
    // run after a successful transfer.
    EXPECT_EQ(driver.seen[0].barValue, 0);
    EXPECT_EQ(driver.seen[0].barMaximum, 100);
    std::size_t writes = 0;
    for (const auto& c : fake().commands) writes += c.cdb[0] == 0x2A;
    EXPECT_EQ(writes, 3u);
    // Only the first two pieces were stored, 65534 bytes, although three writes were sent.
    EXPECT_EQ(fake().flash.size(), 2u * 32767u);
}

TEST_F(WindowTest, NoScannerEndsWithoutTheResultMessage) {
    // Removes the scanner added by SetUp, so the bus is empty.
    fake().reset();
    AspiChannel channel(FakeAspi::entryPoints());
    TForm9 form(channel, options());
    DialogDriver driver({"Retry", "Retry", "Cancel"});
    form.show();
    QApplication::exec();
    // Tells the caller that no transfer took place; the three dialogs are the same message, shown
    // again after each Retry.
    EXPECT_TRUE(form.endedEarly());
    ASSERT_EQ(driver.seen.size(), 3u);
    for (const auto& seen : driver.seen) EXPECT_EQ(seen.message, qs(kMsgCantFindScanner));
    EXPECT_TRUE(fake().commands.empty());
}

TEST_F(WindowTest, SecondCopyShowsTheAlreadyRunMessage) {
    testing::InstanceLock serial;
    struct Case {
        std::string ini;
        int fontSize;
    };
    // An empty settings file gives the default size 16 of this message, the second case the value
    // from the file.
    for (const Case& c : {Case{"", 16}, Case{"[Config]\nFontSize=10\n", 10}}) {
        SCOPED_TRACE(c.fontSize);
        folder.write("fwloader.ini", c.ini);
        // Created anew in each turn and destroyed at its end, so the instance is free again before
        // the next turn.
        FirstCopy first;
        AspiChannel channel(FakeAspi::entryPoints());
        DialogDriver driver({"OK"});
        // The second copy returns -1 after its message and, as the empty command list below shows,
        // leaves the scanner alone.
        EXPECT_EQ(runWindow(channel, options()), -1);
        ASSERT_EQ(driver.seen.size(), 1u);
        // This dialog has the instance name as its title, not the application title used by the
        // messages of the update.
        EXPECT_EQ(driver.seen[0].title, qs(kInstanceName));
        EXPECT_EQ(driver.seen[0].message, qs(kMsgAlreadyRun));
        EXPECT_EQ(driver.seen[0].fontSize, c.fontSize);
        EXPECT_TRUE(fake().commands.empty());
    }
    // With the first copy gone the next one starts normally.
    SingleInstance next(kInstanceName);
    EXPECT_FALSE(next.anotherCopyRuns());
}

} // namespace
} // namespace tovarin::updater

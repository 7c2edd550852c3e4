// The widgets offscreen: settings sheet, tray menu, status and progress dialogs, timed wait.
#include "ui/qt_host.h"
#include "ui/settings_sheet.h"
#include "ui/tray.h"

#include "qt_app.h"
#include "test_support.h"

#include <QAction>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QListView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QValidator>
#include <QTimer>
#include <QToolButton>

#include <optional>

// Fontconfig keeps what it finds for the Chinese texts' fallback fonts until the process ends;
// the leak checker of the sanitizer build is told so.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this function by its name, hence the C linkage and the default
    // visibility. Each line of the text is one pattern, and a leak is left out of the report when
    // a frame of its stack matches.
    return "leak:libfontconfig.so\n";
}

namespace tovarin::buttons {
namespace {

using testing::ProgramTest;
using testing::RecordingShell;

// Stores a set of Scan values before each test, then lets the test open the sheet on a program
// whose host and shell record messages and posted commands. Tests act on the widgets by object
// name and check the registry afterwards, so both the loading and the saving side of the sheet are
// covered.
class SheetTest : public ProgramTest {
  protected:
    // The application object has to exist before the first widget is made. The members, program
    // included, are already built when this body runs, and the values are in place before open()
    // makes the sheet that reads them.
    SheetTest() {
        testing::qtApp();
        SettingsKey scan = top().sub("Scan");
        scan.writeDword("Scan Size", 11);
        scan.writeDword("Image Type", 3);
        scan.writeDword("Resolution", 1200);
        scan.writeDword("Image Format", 4);
        scan.writeText("AP FileName", "/usr/bin/editor");
        // Set below the stored 1200, so that the stored resolution is one the list does not offer.
        program.driver().abilities().record.BaseResolution = 600;
    }

    // May be called again within a test: the new sheet is built first, then the assignment
    // destroys the former one. The events are processed so that the sheet has been shown before a
    // test looks at its items.
    SettingsSheet& open() {
        program.setSettingsOpen(true);
        sheet = std::make_unique<SettingsSheet>(program, shell);
        sheet->show();
        QCoreApplication::processEvents();
        return *sheet;
    }
    // Needs an open sheet. The result is null unless a child has this object name and is a T, so T
    // must be the widget's class or one of its bases.
    template <typename T> T* item(const char* name) { return sheet->findChild<T*>(name); }
    std::uint32_t stored(const char* name) {
        // A start value that no test stores, so a read that leaves it untouched fails the
        // comparison.
        std::uint32_t value = 0xFFFF;
        top().sub("Scan").readDword(name, value);
        return value;
    }

    const StringTable zh{Language::Chinese};
    RecordingHost host;
    RecordingShell shell;
    ActionRegistry actions;
    ButtonProgram program{host, shell, zh, registry, actions, platform::OsVersion{}};
    // Last of the members and so destroyed first, while the program and the shell it was given
    // still exist.
    std::unique_ptr<SettingsSheet> sheet;
};

TEST_F(SheetTest, LoadsTheStoredValuesIntoItsItems) {
    open();
    EXPECT_EQ(sheet->windowTitle(), "偏好设定");
    auto* resolution = item<QComboBox>("item1030");
    ASSERT_NE(resolution, nullptr);
    QStringList offered;
    for (int i = 0; i < resolution->count(); ++i)
        offered << resolution->itemText(i);
    // 1200 is not offered to a 600-dpi scanner: the stored value is shown as an entry of its own.
    EXPECT_EQ(offered.join(","), "100,150,200,300,400,500,600,1200 dpi (不在清单中)");
    // The seven offered values take the indexes 0 to 6, so the entry added for 1200 is at 7.
    EXPECT_EQ(resolution->currentIndex(), 7);
    EXPECT_EQ(item<QComboBox>("item1029")->currentText(), "自动裁剪");
    EXPECT_EQ(item<QComboBox>("item1027")->currentText(), "灰阶");
    EXPECT_EQ(item<QComboBox>("item1031")->currentText(), "TIFF G4 压缩格式");
    EXPECT_EQ(item<QLineEdit>("item1049")->text(), "/usr/bin/editor");
    EXPECT_EQ(item<QToolButton>("item1048")->toolTip(), "改变影像编辑程式");
    // Apply stays disabled until an item is changed; loading the stored values does not count as a
    // change.
    EXPECT_FALSE(item<QPushButton>("item12321")->isEnabled());
    EXPECT_FALSE(item<QPushButton>("item9")->isVisible());
    EXPECT_EQ(item<QPushButton>("item9")->text(), "选取(&S)");
}

TEST_F(SheetTest, ApplyWritesTheResolutionValueAndStaysOpen) {
    open();
    // Counted from 0, index 6 is the 600 entry. Its value has to reach the registry, not its
    // index.
    item<QComboBox>("item1030")->setCurrentIndex(6);
    auto* apply = item<QPushButton>("item12321");
    ASSERT_TRUE(apply->isEnabled());
    apply->click();
    EXPECT_EQ(stored("Resolution"), 600U);
    EXPECT_EQ(stored("Scan Size"), 11U);
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_TRUE(sheet->isVisible());
    // Apply saves without posting a command, so the program goes on.
    EXPECT_TRUE(shell.posted.empty());
    // A later change enables Apply again.
    item<QComboBox>("item1027")->setCurrentIndex(4);
    EXPECT_TRUE(apply->isEnabled());
}

TEST_F(SheetTest, OkSavesAndEndsTheProgramOnlyInNormalMode) {
    // First Load 0 is the normal mode, where OK also posts kCmdExit. With 1 the sheet saves and
    // closes but posts nothing.
    for (std::uint32_t firstLoad : {0U, 1U}) {
        // The shell serves both rounds, so what the first one posted must go before the second is
        // checked.
        shell.posted.clear();
        top().writeDword("First Load", firstLoad);
        open();
        item<QComboBox>("item1031")->setCurrentIndex(1);
        item<QLineEdit>("item1049")->setText("/opt/paint");
        item<QPushButton>("item1")->click();
        EXPECT_FALSE(sheet->isVisible());
        EXPECT_FALSE(program.settingsOpen());
        EXPECT_EQ(stored("Image Format"), 1U);
        // The stored resolution the list does not offer is kept.
        EXPECT_EQ(stored("Resolution"), 1200U);
        EXPECT_EQ(top().sub("Scan").readText("AP FileName"), "/opt/paint");
        EXPECT_EQ(shell.posted, firstLoad == 0 ? std::vector<int>{kCmdExit} : std::vector<int>{})
            << firstLoad;
        top().sub("Scan").writeDword("Resolution", 1200);
    }
}

// Values the lists do not know are shown and kept; PDF is an entry; a non-ASCII editor path round
// trips; the path's limit counts UTF-8 bytes where it is typed.
TEST_F(SheetTest, UnknownValuesAndANonAsciiEditorRoundTrip) {
    const std::string editor = "/opt/画图/编辑器";
    // 5 has an entry in the format list and 9 has none, which covers a known and an unknown value
    // with the same steps.
    for (std::uint32_t format : {5U, 9U}) {
        top().sub("Scan").writeDword("Image Format", format);
        top().sub("Scan").writeDword("Resolution", 333);
        top().sub("Scan").writeText("AP FileName", editor);
        open();
        EXPECT_EQ(item<QComboBox>("item1031")->currentText(), format == 5 ? "PDF(*.pdf)" : "未知的格式 (9)");
        EXPECT_EQ(item<QComboBox>("item1030")->currentText(), "333 dpi (不在清单中)");
        EXPECT_EQ(item<QLineEdit>("item1049")->text().toStdString(), editor);
        // OK is pressed with nothing changed, so whatever is stored afterwards went through the
        // items and back.
        item<QPushButton>("item1")->click();
        EXPECT_EQ(stored("Image Format"), format);
        EXPECT_EQ(stored("Resolution"), 333U);
        EXPECT_EQ(top().sub("Scan").readText("AP FileName", 128), editor);
    }
    open();
    const QValidator* limit = item<QLineEdit>("item1049")->validator();
    ASSERT_NE(limit, nullptr);
    int at = 0;
    QString fits = QString("/") + QString(42, QChar(0x753B)); // 1 + 42 x 3 = 127 bytes
    QString over = fits + "x";                                // 128 bytes, 44 characters
    EXPECT_EQ(limit->validate(fits, at), QValidator::Acceptable);
    // A limit of 127 characters would let these 44 pass; the refusal shows that bytes are counted.
    EXPECT_EQ(limit->validate(over, at), QValidator::Invalid);
}

TEST_F(SheetTest, CancelSavesNothing) {
    open();
    item<QComboBox>("item1029")->setCurrentIndex(0);
    item<QComboBox>("item1030")->setCurrentIndex(2);
    item<QPushButton>("item2")->click();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(stored("Scan Size"), 11U);
    EXPECT_EQ(stored("Resolution"), 1200U);
    // Cancel drops the choices but still posts kCmdExit.
    EXPECT_EQ(shell.posted, std::vector<int>{kCmdExit});
    EXPECT_FALSE(program.settingsOpen());
}

TEST_F(SheetTest, BrowseSetsBusyAndRefusesTooLongPaths) {
    open();
    bool busyWhileChoosing = false;
    QString answer = "/usr/local/bin/paint";
    // Stands in for the file dialog. It captures answer by reference, so assigning a new answer
    // changes what the next click gets, and it notes the busy state at the moment of choosing,
    // since that is over once click() returns.
    sheet->chooseProgram = [&](QWidget*) {
        busyWhileChoosing = host.busy();
        return answer;
    };
    item<QToolButton>("item1048")->click();
    EXPECT_TRUE(busyWhileChoosing);
    EXPECT_FALSE(host.busy());
    EXPECT_EQ(item<QLineEdit>("item1049")->text(), "/usr/local/bin/paint");

    // One slash and 127 letters make 128 bytes, one more than the path may have. The old path has
    // to stay, with one message shown.
    answer = "/" + QString(127, 'p');
    item<QToolButton>("item1048")->click();
    EXPECT_EQ(item<QLineEdit>("item1049")->text(), "/usr/local/bin/paint");
    ASSERT_EQ(host.messages.size(), 1U);
    EXPECT_EQ(host.messages[0].text, zh.text(ids::kEditorPathTooLong));

    // While busy the browse button does nothing.
    host.setBusy(true);
    answer = "/bin/other";
    item<QToolButton>("item1048")->click();
    EXPECT_EQ(item<QLineEdit>("item1049")->text(), "/usr/local/bin/paint");
}

// Without a scanner the sheet opens all the same and without a message box: its resolutions are
// those of the scanner that answered last (kept when it did), else the defaults, and a note says
// that no scanner answers.
TEST_F(SheetTest, OpensWithoutAScannerFromTheLastKnownAbilities) {
    provideDriver(testing::kFakeDriver);
    // The list ends at the base resolution: 600 adds 400 and 500 and 600 to the defaults, which
    // stop at 300. Where the scanner answers, offered is null because that branch does not compare
    // the list.
    const struct {
        const char* what;
        bool scannerAnswers;
        std::uint32_t stored; // "Last Base Resolution" before the start (0: none)
        const char* offered; // the stored 1200 dpi is not offered, so it has an entry of its own
    } cases[] = {
        {"no scanner, none known", false, 0, "100,150,200,300,1200"},
        {"no scanner, a 600-dpi one known", false, 600, "100,150,200,300,400,500,600,1200"},
        {"the scanner answers", true, 600, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The host is shared by the rounds, and each of them must end without a message.
        host.messages.clear();
        (void)registry.deleteValue(kKeyrelayKey, kLastBaseResolution);
        if (c.stored != 0) top().writeDword(kLastBaseResolution, c.stored);
        // The optional keeps the variable set from before the program is built until the round
        // ends, and leaves it alone when the scanner is to answer.
        std::optional<platform::testing::ScopedEnv> noScanner;
        if (!c.scannerAnswers) noScanner.emplace("FAKE_INIT_SCANNER", "0:130");
        RecordingShell started;
        ButtonProgram fresh(host, started, zh, registry, actions, platform::OsVersion{});
        fresh.setCommandText("/SETTING");
        QString offered;
        bool noteShown = false;
        // Runs inside create(). The sheet lives only as long as this call, so what it shows is
        // copied into offered and noteShown for the checks that follow.
        started.onSettings = [&] {
            SettingsSheet shown(fresh, started);
            shown.show();
            QCoreApplication::processEvents();
            auto* resolution = shown.findChild<QComboBox*>("item1030");
            // Takes the data of the entries and not their text, so the added entry reads 1200
            // without its remark.
            for (int i = 0; i < resolution->count(); ++i)
                offered += (i > 0 ? "," : "") + resolution->itemData(i).toString();
            noteShown = shown.findChild<QLabel*>("noScanner")->isVisibleTo(&shown);
            EXPECT_EQ(shown.findChild<QLabel*>("noScanner")->text().toStdString(), zh.text(ids::kNoScannerAnswers));
            shown.reject();
        };
        fresh.create();
        EXPECT_EQ(started.settingsOpened, 1) << "the sheet opened";
        EXPECT_TRUE(host.messages.empty()) << host.messages.front().text;
        EXPECT_EQ(noteShown, !c.scannerAnswers);
        // Stays 0 when nothing is stored, which is what the case without a known scanner expects.
        std::uint32_t kept = 0;
        top().readDword(kLastBaseResolution, kept);
        if (c.scannerAnswers) {
            EXPECT_EQ(kept, fresh.driver().abilities().record.BaseResolution) << "what it reported is kept";
        } else {
            EXPECT_EQ(offered.toStdString(), c.offered);
            EXPECT_EQ(kept, c.stored) << "nothing is stored for a scanner that did not answer";
        }
    }
}

// The browse button's dialog lists the folders and the programs of a folder, and only those.
TEST_F(SheetTest, ProgramDialogListsFoldersAndPrograms) {
    const auto folder = root.path() / "programs";
    std::filesystem::create_directories(folder / "more");
    std::ofstream(folder / "paint") << "#!/bin/sh\n";
    // Gives paint the execute bit, which notes.txt does not get; this is what sets the two files
    // apart.
    std::filesystem::permissions(folder / "paint", std::filesystem::perms::owner_all);
    std::ofstream(folder / "notes.txt") << "not a program";
    QFileDialog dialog;
    SetUpProgramDialog(dialog, zh, QString::fromStdString(folder.string()));
    dialog.show();
    auto* list = dialog.findChild<QListView*>("listView");
    ASSERT_NE(list, nullptr);
    // Reads the rows below the list's root index and sorts them, so the result does not depend on
    // the order in which the model has them.
    auto shown = [list] {
        QStringList names;
        const QModelIndex at = list->rootIndex();
        for (int row = 0; row < list->model()->rowCount(at); ++row)
            names << list->model()->index(row, 0, at).data().toString();
        names.sort();
        return names.join(",");
    };
    // The dialog's model reads the folder on a thread of its own; a little more time lets a
    // wrongly listed file show up too.
    QElapsedTimer clock;
    clock.start();
    // One comma means two names, the number expected. The five seconds bound the wait if they do
    // not come.
    while (clock.elapsed() < 5000 && shown().count(',') < 1)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(shown().toStdString(), "more,paint");
    dialog.close();
}

TEST(Tray, MenuIsGreyedWhileBusyAndPostsItsCommands) {
    testing::qtApp();
    const StringTable zh(Language::Chinese);
    RecordingHost host;
    std::vector<int> commands;
    Tray tray(host, zh, [&](int c) { commands.push_back(c); });
    EXPECT_EQ(tray.icon()->toolTip(), "Keyrelay");
    EXPECT_FALSE(tray.icon()->icon().isNull());
    const auto items = tray.menu()->actions();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->objectName(), "item40002");
    EXPECT_EQ(items[0]->text(), "偏好设定");
    EXPECT_EQ(items[1]->text(), "离    开");

    // The menu takes over the busy state when it is about to show. The signal is emitted by hand,
    // as the menu is not opened here.
    host.setBusy(true);
    emit tray.menu()->aboutToShow();
    EXPECT_FALSE(items[0]->isEnabled());
    EXPECT_FALSE(items[1]->isEnabled());
    host.setBusy(false);
    emit tray.menu()->aboutToShow();
    EXPECT_TRUE(items[0]->isEnabled());
    EXPECT_TRUE(items[1]->isEnabled());
    // Triggered from the bottom up, so the commands come as 40001 and then 40002.
    items[1]->trigger();
    items[0]->trigger();
    EXPECT_EQ(commands, (std::vector<int>{40001, 40002}));
}

TEST(QtHost, WaitKeepsTheLoopRunningAndCountsSeconds) {
    testing::qtApp();
    const StringTable zh(Language::Chinese);
    QtHost host(zh);
    std::vector<int> seconds;
    bool timerFired = false;
    // Due long before the wait ends, and it can fire only if the wait runs the event loop.
    QTimer::singleShot(100, [&] { timerFired = true; });
    QElapsedTimer clock;
    clock.start();
    // 2100 ms hold two full seconds: the callback gets 1 and 2, and the last 100 ms bring no
    // further call.
    host.wait(std::chrono::milliseconds(2100), [&](int s) { seconds.push_back(s); });
    // Ten milliseconds are allowed for timers that fire a little early, and the upper bound leaves
    // room for a slow machine.
    EXPECT_GE(clock.elapsed(), 2090);
    EXPECT_LT(clock.elapsed(), 4000);
    EXPECT_TRUE(timerFired) << "other events run during the wait";
    EXPECT_EQ(seconds, (std::vector<int>{1, 2}));
}

TEST(QtHost, DialogsCarryTheirItemsAndMessagesCanBeCaptured) {
    testing::qtApp();
    const StringTable zh(Language::Chinese);
    QtHost host(zh);
    std::vector<std::pair<std::string, unsigned>> captured;
    // Takes the place of the message box and answers No, which message() has to hand back. The
    // hook refers to a local vector, so the previous one is put back as soon as the call is done.
    auto previous = QtHost::setMessageHook([&](const std::string& text, unsigned flags) {
        captured.emplace_back(text, flags);
        return static_cast<int>(kIdNo);
    });
    EXPECT_EQ(host.message("问题", kMbYesNo | kMbIconQuestion), kIdNo);
    QtHost::setMessageHook(previous);
    ASSERT_EQ(captured.size(), 1U);
    EXPECT_EQ(captured[0].first, "问题");

    auto lamp = host.openStatus(StatusKind::LampWait, zh.text(ids::kLampNotStable));
    lamp->setCounter(17);
    // The handle returned by openStatus() is not the widget, so the dialog is looked up by object
    // name among the visible top-level windows.
    QWidget* box = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "dialog108" && w->isVisible()) box = w;
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Keyrelay");
    EXPECT_EQ(box->findChild<QLabel*>("item1009")->text(), "17");
    EXPECT_EQ(box->findChild<QLabel*>("item1010")->text(), "扫瞄器灯管亮度尚未稳定.\n请等待30秒");
    lamp.reset();

    auto progress = host.openProgress("扫描中...");
    QWidget* dialog = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "dialog101" && w->isVisible()) dialog = w;
    ASSERT_NE(dialog, nullptr);
    progress->setPercent(40);
    EXPECT_EQ(dialog->findChild<QProgressBar*>("item1000")->value(), 40);
    EXPECT_FALSE(progress->cancelRequested());
    auto* cancel = dialog->findChild<QPushButton*>("item1004");
    EXPECT_EQ(cancel->text(), "取消(&C)");
    // The click does not close the dialog: it makes cancelRequested() true for whoever asks, and
    // the label changes to say so.
    cancel->click();
    EXPECT_TRUE(progress->cancelRequested());
    EXPECT_EQ(dialog->findChild<QLabel*>("item1002")->text(), "放弃扫描");
}

} // namespace
} // namespace tovarin::buttons

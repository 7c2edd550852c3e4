// Message boxes, small status boxes, the progress dialog and timed waits on Qt widgets.
#include "ui/qt_host.h"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/message_sink.h"

#include <cstdlib>

namespace tovarin::buttons {
namespace {

// Puts the program's messages, status windows, waits and Escape key on Qt widgets. A message goes
// to the installed hook first, then to the log if the environment asks for it, and otherwise to a
// real box. Status and progress windows show themselves when built, and later clicks reach them
// only while the caller runs events through processEvents(), wait() or takeEscape(). The hook is
// shared by the whole process, while the Escape count and wait cursor flag belong to one host. The
// application object must exist before a host is built, as the constructor installs a filter on
// it.
QtHost::MessageHook& messageHook() {
    static QtHost::MessageHook hook;
    return hook;
}

// The length is passed along because a string_view need not end in a zero byte.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The size is settled first because the position depends on it: a box 300 wide on a screen 1920
// wide goes to x = 960 - 150 = 810.
void centreOnScreen(QWidget& widget) {
    widget.adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        widget.move(area.width() / 2 - widget.width() / 2, area.height() / 2 - widget.height() / 2);
    }
}

// The initialising box (text in item 1001) and the lamp warm-up box (text in item 1010, seconds
// in item 1009).
class StatusDialog : public StatusView {
  public:
    StatusDialog(StatusKind kind, std::string_view text) {
        dialog_.setObjectName(kind == StatusKind::LampWait ? "dialog108" : "dialog102");
        dialog_.setWindowTitle(qs(kCaption));
        dialog_.setModal(false);
        auto* layout = new QVBoxLayout(&dialog_);
        text_ = new QLabel(qs(text), &dialog_);
        text_->setObjectName(kind == StatusKind::LampWait ? "item1010" : "item1001");
        text_->setAlignment(Qt::AlignCenter);
        layout->addWidget(text_);
        if (kind == StatusKind::LampWait) {
            // Shows 30 until the first setCounter() call; only the lamp box has this label.
            counter_ = new QLabel("30", &dialog_);
            counter_->setObjectName("item1009");
            counter_->setAlignment(Qt::AlignCenter);
            layout->addWidget(counter_);
        }
        centreOnScreen(dialog_);
        dialog_.show();
        // One round of events lets the box appear even if the caller goes straight into blocking
        // work.
        QCoreApplication::processEvents();
    }
    void setText(std::string_view text) override { text_->setText(qs(text)); }
    void setCounter(int seconds) override {
        // The initialising box has no counter, so the call does nothing there.
        if (counter_ != nullptr) {
            counter_->setText(QString::number(seconds));
            // Draws at once instead of waiting for the event loop, which the caller may not be
            // running.
            counter_->repaint();
        }
    }

  private:
    QDialog dialog_;
    QLabel* text_ = nullptr;
    QLabel* counter_ = nullptr;
};

// The scanning progress dialog: text (item 1002), bar (item 1000), cancel (item 1004).
class ProgressDialog : public ProgressView {
  public:
    ProgressDialog(const StringTable& strings, std::string_view text) {
        dialog_.setObjectName("dialog101");
        dialog_.setWindowTitle(qs(kCaption));
        auto* layout = new QVBoxLayout(&dialog_);
        text_ = new QLabel(qs(text), &dialog_);
        text_->setObjectName("item1002");
        text_->setAlignment(Qt::AlignCenter);
        bar_ = new QProgressBar(&dialog_);
        bar_->setObjectName("item1000");
        bar_->setRange(0, 100);
        cancel_ = new QPushButton(qs(strings.text(ids::kCancelButton)), &dialog_);
        cancel_->setObjectName("item1004");
        layout->addWidget(text_);
        layout->addWidget(bar_);
        layout->addWidget(cancel_, 0, Qt::AlignCenter);
        // Cancelling only sets a flag and changes the text; the window stays until its owner
        // destroys it. The lambda keeps a reference to the string table, so the table must outlive
        // the dialog.
        QObject::connect(cancel_, &QPushButton::clicked, &dialog_, [this, &strings] {
            text_->setText(qs(strings.text(ids::kAbandonScan)));
            cancelled_ = true;
        });
        // Closing the window is the same as cancelling: the scan must not go on unseen.
        QObject::connect(&dialog_, &QDialog::rejected, &dialog_, [this] { cancelled_ = true; });
        centreOnScreen(dialog_);
        dialog_.show();
        QCoreApplication::processEvents();
    }
    void setText(std::string_view text) override { text_->setText(qs(text)); }
    void setPercent(int percent) override {
        bar_->setValue(percent);
        bar_->repaint();
    }
    // The button goes with the bar, so while both are hidden the person can still cancel only by
    // closing the window or pressing Escape.
    void setBarVisible(bool visible) override {
        bar_->setVisible(visible);
        cancel_->setVisible(visible);
    }
    // Once set, the request stays set for the life of the dialog; the scanning code has to ask for
    // it.
    [[nodiscard]] bool cancelRequested() const override { return cancelled_; }

  private:
    QDialog dialog_;
    QLabel* text_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* cancel_ = nullptr;
    bool cancelled_ = false;
};

} // namespace

// Counts Escape presses anywhere in the application, since it is installed on the application
// object and not on one window. The count waits there until takeEscape() uses it up.
class QtHost::EscapeFilter : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
            ++count;
        // The base class returns false, so the key still reaches its window and a dialog can close
        // on it.
        return QObject::eventFilter(watched, event);
    }
    int count = 0;
};

// Handing back the previous hook lets a caller put it back afterwards.
QtHost::MessageHook QtHost::setMessageHook(MessageHook hook) {
    return std::exchange(messageHook(), std::move(hook));
}

QtHost::QtHost(const StringTable& strings)
    : strings_(strings), escapeFilter_(std::make_unique<EscapeFilter>()) {
    qApp->installEventFilter(escapeFilter_.get());
}

QtHost::~QtHost() {
    // The filter comes off while it still exists. The cursor is reset too, because the override
    // belongs to the application and would outlast this host.
    qApp->removeEventFilter(escapeFilter_.get());
    setWaitCursor(false);
}

// The low four bits of the flags choose the buttons and the next four the icon, hence the masks
// 0x0F and 0xF0.
int QtHost::message(std::string_view text, unsigned flags) {
    if (messageHook()) return messageHook()(std::string(text), flags);
    // Unattended runs (services without a desktop, tests) log the text and take the default.
    if (const char* mode = std::getenv("TOVARIN_BTNMON_MESSAGES");
        mode != nullptr && std::string_view(mode) == "log") {
        // A question has no kind of its own here and is logged as information.
        platform::showMessage(kCaption, text,
                              (flags & 0xF0) == kMbIconError     ? platform::MessageKind::Error
                              : (flags & 0xF0) == kMbIconWarning ? platform::MessageKind::Warning
                                                                 : platform::MessageKind::Information);
        // Nobody can answer, so a Yes/No message counts as Yes and every other one, OK/Cancel
        // included, as OK.
        return (flags & 0x0F) == kMbYesNo ? kIdYes : kIdOk;
    }
    QMessageBox box;
    box.setWindowTitle(qs(kCaption));
    box.setText(qs(text));
    switch (flags & 0xF0) {
    case kMbIconError:
        box.setIcon(QMessageBox::Critical);
        break;
    case kMbIconQuestion:
        box.setIcon(QMessageBox::Question);
        break;
    case kMbIconWarning:
        box.setIcon(QMessageBox::Warning);
        break;
    case kMbIconInformation:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        break;
    }
    switch (flags & 0x0F) {
    case kMbOkCancel:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        break;
    case kMbYesNo:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        break;
    default:
        box.setStandardButtons(QMessageBox::Ok);
        break;
    }
    // A message must be seen even while the wait cursor is up.
    const bool cursor = waitCursor_;
    // This also clears waitCursor_, which is why the old state was saved first.
    setWaitCursor(false);
    const int answer = box.exec();
    setWaitCursor(cursor);
    switch (answer) {
    case QMessageBox::Cancel:
        return kIdCancel;
    case QMessageBox::Yes:
        return kIdYes;
    case QMessageBox::No:
        return kIdNo;
    default:
        // An answer that is none of the known buttons counts as Cancel in an OK/Cancel box and as
        // OK elsewhere.
        return (flags & 0x0F) == kMbOkCancel && answer != QMessageBox::Ok ? kIdCancel : kIdOk;
    }
}

void QtHost::processEvents() {
    QCoreApplication::processEvents();
}

// Blocks the caller but keeps events running, and reports each whole second once. With 2500 ms,
// onSecond gets 1 and 2 and the wait ends half a second later. With 3000 ms, the third tick and
// the end fall together, and whichever runs first reports 3.
void QtHost::wait(std::chrono::milliseconds total, const std::function<void(int seconds)>& onSecond) {
    QEventLoop loop;
    int seconds = 0;
    auto report = [&](int upTo) {
        while (seconds < upTo) {
            ++seconds;
            if (onSecond) onSecond(seconds);
        }
    };
    QTimer end;
    end.setSingleShot(true);
    end.setTimerType(Qt::PreciseTimer);
    // A late tick must not lose a second: the end reports every whole second still owed.
    QObject::connect(&end, &QTimer::timeout, &loop, [&] {
        report(static_cast<int>(total.count() / 1000));
        loop.quit();
    });
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        // The check keeps a tick from reporting more seconds than the total holds.
        if (seconds < total.count() / 1000) report(seconds + 1);
    });
    tick.start(1000);
    end.start(static_cast<int>(total.count()));
    loop.exec();
}

// Events are run first so that a key press still in the queue counts. Each call uses up one press,
// so two presses give true twice.
bool QtHost::takeEscape() {
    QCoreApplication::processEvents();
    if (escapeFilter_->count == 0) return false;
    --escapeFilter_->count;
    return true;
}

void QtHost::setWaitCursor(bool wait) {
    // Override cursors form a stack, so a repeated call must not push or pop twice. Without a
    // widgets application there is no cursor to change, and the flag stays as it was.
    if (wait == waitCursor_ || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return;
    if (wait)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
    waitCursor_ = wait;
}

// The caller owns the box, and destroying it takes the window off the screen.
std::unique_ptr<StatusView> QtHost::openStatus(StatusKind kind, std::string_view text) {
    return std::make_unique<StatusDialog>(kind, text);
}

std::unique_ptr<ProgressView> QtHost::openProgress(std::string_view text) {
    return std::make_unique<ProgressDialog>(strings_, text);
}

} // namespace tovarin::buttons

// TForm9: runs the update procedure when shown and closes itself when both worker threads ended.
#include "form9.h"

#include "scaled_message.h"
#include "updater/texts.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>

namespace tovarin::updater {

namespace {
// The length is passed on explicitly because a string_view need not end in a zero byte.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
constexpr int kBorderWidth = 15;
constexpr int kMinimumBarWidth = 300;
} // namespace

TForm9::TForm9(AspiChannel& channel, UpdaterOptions options)
    : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName("Form9");
    setWindowTitle(qs(kApplicationTitle));

    Label1 = new QLabel(qs(kLabel1Caption), this);
    Label1->setObjectName("Label1");
    Label2 = new QLabel(qs(kLabel2Caption), this);
    Label2->setObjectName("Label2");
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName("ProgressBar1");
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    StaticText1 = new QLabel(qs(kStaticTextInitial), this);
    StaticText1->setObjectName("StaticText1");
    StaticText1->setFrameStyle(QFrame::Panel | QFrame::Plain);
    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    // Only the interval is set here. The timer stays idle until transferEnded() starts it, then
    // ticks once a second.
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, &TForm9::Timer1Timer);

    // The updater gets this window as its UI, so the widgets it reports to are created first.
    // FormCreate() then needs the updater for the settings.
    updater_ = std::make_unique<Updater>(*this, channel, std::move(options));
    FormCreate();
}

TForm9::~TForm9() {
    // The worker threads report to this window: stop them before the widgets go.
    updater_.reset();
}

void TForm9::FormCreate() {
    const Settings& settings = updater_->create();
    QFont formFont = font();
    // Qt rejects point sizes of zero or less, so such a setting leaves the default font in place.
    if (settings.fontSize > 0) formFont.setPointSize(settings.fontSize);
    setFont(formFont);
    const QFontMetrics fm(formFont);

    Label1->adjustSize();
    Label2->adjustSize();
    // The widest control sets the column width: labels of 180 and 340 give 340 and a window of
    // 370, while two short labels give 300 and 330.
    const int width = std::max({Label1->width(), Label2->width(), kMinimumBarWidth});
    const int left = kBorderWidth;
    Label1->move(left + (width - Label1->width()) / 2, kBorderWidth);
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. A Label1 at 15 with
    // height 20 ends at 34, so Label2 starts at 37.
    Label2->move(left, Label1->geometry().bottom() + 1 + 2);
    ProgressBar1->setGeometry(left, Label2->geometry().bottom() + 1 + 4, width, fm.height() + 4);
    StaticText1->setGeometry(left, ProgressBar1->geometry().bottom() + 1 + 4, width, fm.height() + 6);
    // Auto-size: the window hugs its controls plus the border.
    setFixedSize(width + 2 * kBorderWidth, StaticText1->geometry().bottom() + 1 + kBorderWidth);
    if (const QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
}

void TForm9::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Deferred to the event loop because runWindow() shows the form before exec(), and an exit()
    // called before the loop runs would be lost.
    QTimer::singleShot(0, this, &TForm9::FormActivate);
}

void TForm9::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Showing the window can queue FormActivate() as well. The updater runs its procedure once and
    // answers later calls with AlreadyStarted.
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        QTimer::singleShot(0, this, &TForm9::FormActivate);
}

void TForm9::FormActivate() {
    if (updater_->activate() == Activation::Ended) {
        endedEarly_ = true;
        // The window is hidden, not closed, because closeEvent() refuses while threadsDone_ is
        // false.
        hide();
        QCoreApplication::exit(0);
    }
}

void TForm9::Timer1Timer() {
    if (!updater_->threadsEnded()) return;
    // Must be set before close(), or closeEvent() ignores the request.
    threadsDone_ = true;
    close();
}

void TForm9::closeEvent(QCloseEvent* event) {
    // Nothing closes the window while the flash is being written.
    if (!threadsDone_) {
        event->ignore();
        return;
    }
    if (!closing_) {
        // Set before updater_->close(), whose result dialog runs a nested event loop. A second
        // close event arriving there must not run the closing steps again.
        closing_ = true;
        Timer1->stop();
        // Only the result message is to be seen.
        hide();
        (void)updater_->close();
    }
    event->accept();
}

DialogButton TForm9::showScaledMessage(std::string_view message, DialogKind kind, DialogButtons set, int fontSize) {
    return ShowScaledMessage(this, qs(kApplicationTitle), message, kind, set, fontSize);
}

void TForm9::showPlainMessage(std::string_view text) { tovarin::updater::showPlainMessage(this, text); }

void TForm9::setFirmwareText(std::string_view text) { StaticText1->setText(qs(text)); }

void TForm9::processEvents() { QCoreApplication::processEvents(); }

void TForm9::setProgress(int position, int maximum) {
    // Worker threads call this, but widgets belong to the GUI thread, so the values are copied and
    // queued there.
    QMetaObject::invokeMethod(
        ProgressBar1,
        [bar = ProgressBar1, position, maximum] {
            // The maximum goes first because QProgressBar ignores values outside its range: with
            // the initial maximum of 100, position 500 of 1000 would be dropped.
            bar->setMaximum(maximum);
            bar->setValue(position);
        },
        Qt::QueuedConnection);
}

void TForm9::showStatus(std::string_view text) {
    // The heading line tells what the update does now; an empty text puts the heading back.
    QMetaObject::invokeMethod(
        Label1,
        [this, status = text.empty() ? qs(kLabel1Caption) : qs(text)] {
            Label1->setText(status);
            Label1->adjustSize();
            // Centres the new text but never left of the border: in a window of 330, a label of
            // 200 moves to 65, and one of 320 to 15 instead of 5.
            Label1->move(std::max(kBorderWidth, (width() - Label1->width()) / 2), Label1->y());
        },
        Qt::QueuedConnection);
}

void TForm9::transferEnded() {
    // A QTimer can only be started from its own thread, so the worker's call is queued to it.
    QMetaObject::invokeMethod(Timer1, [timer = Timer1] { timer->start(); }, Qt::QueuedConnection);
}

} // namespace tovarin::updater

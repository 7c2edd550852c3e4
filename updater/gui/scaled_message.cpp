// The scaled message dialog: the font-size layout applied to real widgets.
#include "scaled_message.h"

#include "updater/texts.h"

#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

namespace tovarin::updater {

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// QRect's constructor also takes width and height, so the values carry over unchanged. Only the
// edges differ: Rect::right() lies one past the last column, QRect::right() on it.
QRect toQRect(const Rect& r) { return {r.left, r.top, r.width, r.height}; }

constexpr int kMargin = 8;
constexpr int kImageSize = 32;
constexpr int kImageToLabel = 10;

// Custom gives a null icon, which the constructor takes as the sign to leave out the image and its
// space.
QIcon kindIcon(QStyle* style, DialogKind kind) {
    switch (kind) {
    case DialogKind::Warning: return style->standardIcon(QStyle::SP_MessageBoxWarning);
    case DialogKind::Error: return style->standardIcon(QStyle::SP_MessageBoxCritical);
    case DialogKind::Information: return style->standardIcon(QStyle::SP_MessageBoxInformation);
    case DialogKind::Confirmation: return style->standardIcon(QStyle::SP_MessageBoxQuestion);
    case DialogKind::Custom: break;
    }
    return {};
}

} // namespace

ScaledMessageDialog::ScaledMessageDialog(QWidget* parent, const QString& caption, std::string_view message,
                                         DialogKind kind, DialogButtons set, int fontSize)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName("ScaledMessage");
    setWindowTitle(caption);
    QFont dialogFont = font();
    if (fontSize > 0) dialogFont.setPointSize(fontSize);
    // The children inherit this font, so the widths measured below match what they draw.
    setFont(dialogFont);
    const QFontMetrics fm(dialogFont);

    const std::string text = displayText(message);
    MessageMetrics metrics;
    for (const auto& line : messageLines(text)) metrics.lineWidths.push_back(fm.horizontalAdvance(qs(line)));
    metrics.lineHeight = fm.height();
    metrics.textHeight = fm.height();
    metrics.captionWidth = fm.horizontalAdvance(caption);

    auto* image = new QLabel(this);
    image->setObjectName("Image");
    const QIcon icon = kindIcon(style(), kind);
    if (!icon.isNull()) {
        metrics.image = {kMargin, kMargin, kImageSize, kImageSize};
        image->setPixmap(icon.pixmap(kImageSize, kImageSize));
        // With an icon the text starts at 8 + 32 + 10 = 50, without one at the margin of 8.
        metrics.labelLeft = metrics.image.right() + kImageToLabel;
    } else {
        metrics.image = {kMargin, kMargin, 0, 0};
        image->hide();
        metrics.labelLeft = kMargin;
    }
    metrics.labelTop = kMargin;

    std::vector<const ButtonInfo*> present;
    for (const auto& info : allButtons()) {
        // Each button is one bit of the set: Yes and No together are 3, which selects just these
        // two. The caption widths are added in step with present, so index i means the same button
        // in both lists and in plan_.buttons below.
        if (set & buttons(info.button)) {
            present.push_back(&info);
            metrics.buttonTextWidths.push_back(fm.horizontalAdvance(qs(info.caption)));
        }
    }
    // The layout needs the complete metrics, so no widget that depends on the plan is placed
    // before this call.
    plan_ = layoutScaledMessage(metrics);

    image->setGeometry(toQRect(metrics.image));
    auto* label = new QLabel(qs(text), this);
    label->setObjectName("Message");
    // Keeps Qt from taking message text that looks like markup for rich text.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setGeometry(toQRect(plan_.label));

    for (std::size_t i = 0; i < present.size(); ++i) {
        auto* button = new QPushButton(qs(present[i]->caption), this);
        button->setObjectName(qs(present[i]->name));
        button->setGeometry(toQRect(plan_.buttons[i]));
        // The first button present, in dialog order, answers the Enter key.
        if (i == 0) button->setDefault(true);
        // The button's bit value becomes the dialog's result, for example 4 for OK. No button has
        // the value 0, which stays free for a dialog that ends without a choice.
        const int result = static_cast<int>(present[i]->button);
        connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
        if (present[i]->button == DialogButton::Cancel) hasCancel_ = true;
    }
    setFixedSize(plan_.clientWidth, plan_.clientHeight);
    if (const QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
}

// QDialog also comes here when the window is asked to close. Without a Cancel button nothing
// happens and the dialog stays open until a button is pressed.
void ScaledMessageDialog::reject() {
    // Escape answers Cancel only where the dialog offers it.
    if (hasCancel_) done(static_cast<int>(DialogButton::Cancel));
}

DialogButton ShowScaledMessage(QWidget* parent, const QString& caption, std::string_view message, DialogKind kind,
                               DialogButtons set, int fontSize) {
    ScaledMessageDialog dialog(parent, caption, message, kind, set, fontSize);
    const int result = dialog.exec();
    // exec() gives 0 when the dialog ends without a button's value. This is reported as Cancel,
    // even if the set has no such button, so callers must be ready for it.
    return result == 0 ? DialogButton::Cancel : static_cast<DialogButton>(result);
}

void showPlainMessage(QWidget* parent, std::string_view text) {
    // OK is the only button, so the result of exec() carries no information and is dropped.
    QMessageBox box(QMessageBox::NoIcon, qs(kApplicationTitle), qs(text), QMessageBox::Ok, parent);
    box.setObjectName("PlainMessage");
    box.exec();
}

} // namespace tovarin::updater

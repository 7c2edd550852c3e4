// Message dialogs laid out again for a chosen font size, and the plain message box.
#pragma once

#include "updater/dialogs.h"

#include <QDialog>
#include <QString>

#include <string_view>

namespace tovarin::updater {

// The dialog's children are named "Image", "Message" and, per button, its name from allButtons().
class ScaledMessageDialog : public QDialog {
    Q_OBJECT
public:
    ScaledMessageDialog(QWidget* parent, const QString& caption, std::string_view message, DialogKind kind,
                        DialogButtons buttons, int fontSize);
    [[nodiscard]] const MessageGeometry& geometryPlan() const { return plan_; }

public slots:
    void reject() override;

private:
    MessageGeometry plan_;
    bool hasCancel_ = false;
};

// Shows the dialog modally and returns the pressed button.
DialogButton ShowScaledMessage(QWidget* parent, const QString& caption, std::string_view message, DialogKind kind,
                               DialogButtons buttons, int fontSize);

// The platform's plain message box with the application title as caption.
void showPlainMessage(QWidget* parent, std::string_view text);

} // namespace tovarin::updater

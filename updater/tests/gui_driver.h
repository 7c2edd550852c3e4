// Driving the window offscreen: the application object and a robot that answers dialogs.
#pragma once

#include "updater/dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovarin::updater::testing {

// Sets up one offscreen application for the process and answers modal dialogs from a timer. The
// platform variable has to be set before the application is constructed, and argc and argv are
// static because QApplication keeps referring to them. A dialog's exec call blocks the test, but
// its nested event loop still fires the driver's timer, so the driver must exist before the dialog
// opens.
inline QApplication& app() {
    static int argc = 1;
    static char name[] = "fwloader_window_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *instance;
}

// The length is passed on because a string_view need not end in a null character.
inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

struct SeenDialog {
    QString title;
    QString message;
    int fontSize = 0;
    // Both bar values stay -1 when the driver was given no bar to watch.
    int barValue = -1;
    int barMaximum = -1;
};

// Answers the modal dialogs as they come up with the next of `answers` (then with their first
// button) and records what they showed.
class DialogDriver {
public:
    explicit DialogDriver(std::vector<QString> answers = {}, std::function<void(QWidget*)> onDialog = {})
        : answers_(std::move(answers)), onDialog_(std::move(onDialog)) {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }
    std::vector<SeenDialog> seen;
    QProgressBar* bar = nullptr;

private:
    void poll() {
        QWidget* dialog = QApplication::activeModalWidget();
        // The mark lives on the widget, so later ticks that come before the dialog closes do not
        // record it twice.
        if (dialog == nullptr || dialog->property("answered").toBool()) return;
        dialog->setProperty("answered", true);
        SeenDialog s;
        s.title = dialog->windowTitle();
        // Without a label named Message the text comes from the text property, which QMessageBox
        // has.
        if (auto* message = dialog->findChild<QLabel*>("Message")) s.message = message->text();
        else if (auto* box = qobject_cast<QDialog*>(dialog)) s.message = box->property("text").toString();
        s.fontSize = dialog->font().pointSize();
        if (bar) {
            s.barValue = bar->value();
            s.barMaximum = bar->maximum();
        }
        seen.push_back(s);
        if (onDialog_) onDialog_(dialog);
        if (next_ < answers_.size()) {
            // Answers are matched against object names, not captions. One that matches no button
            // is still used up, and the first button is clicked instead.
            if (auto* button = dialog->findChild<QPushButton*>(answers_[next_++])) {
                // The click waits until poll has returned to the event loop, and is dropped if the
                // button is destroyed before then.
                QTimer::singleShot(0, button, &QPushButton::click);
                return;
            }
        }
        const auto buttonsFound = dialog->findChildren<QPushButton*>();
        if (!buttonsFound.empty()) QTimer::singleShot(0, buttonsFound.front(), &QPushButton::click);
    }

    QTimer timer_;
    std::vector<QString> answers_;
    std::size_t next_ = 0;
    std::function<void(QWidget*)> onDialog_;
};

} // namespace tovarin::updater::testing

// The updater's main window: labels, progress bar and the timer that waits for the worker threads.
#pragma once

#include "updater/updater.h"

#include <QWidget>

#include <memory>

class QLabel;
class QProgressBar;
class QTimer;

namespace tovarin::updater {

class TForm9 : public QWidget, public UpdaterUi {
    Q_OBJECT
public:
    TForm9(AspiChannel& channel, UpdaterOptions options);
    ~TForm9() override;

    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QLabel* StaticText1 = nullptr;
    QTimer* Timer1 = nullptr;

    [[nodiscard]] Updater& updater() { return *updater_; }
    // The procedure ended before the transfer (the program ends without a result message).
    [[nodiscard]] bool endedEarly() const { return endedEarly_; }

    DialogButton showScaledMessage(std::string_view message, DialogKind kind, DialogButtons buttons,
                                   int fontSize) override;
    void showPlainMessage(std::string_view text) override;
    void setFirmwareText(std::string_view text) override;
    void processEvents() override;
    void setProgress(int position, int maximum) override;
    void transferEnded() override;
    void showStatus(std::string_view text) override;

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private slots:
    void FormCreate();
    void FormActivate();
    void Timer1Timer();

private:
    std::unique_ptr<Updater> updater_;
    bool threadsDone_ = false;
    bool closing_ = false;
    bool endedEarly_ = false;
};

} // namespace tovarin::updater

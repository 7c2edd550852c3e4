// The printing dialog: three lines about the page, a progress bar and a stop button.
#include "copy/copy_action.h"

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace tovarin::buttons {

namespace {

// Shows a printing dialog that the print loop updates and polls rather than one that calls back
// into it. Pressing the button sets a flag and closes the window; the loop learns of it through
// stopRequested. Clicks are seen only while the caller processes events, because showing the
// dialog does not start an event loop.
class PrintingDialog : public PrintingView {
  public:
    explicit PrintingDialog(const PrintingTexts& texts) : dialog_(std::make_unique<QDialog>()) {
        dialog_->setWindowTitle(QString::fromStdString(texts.title));
        dialog_->setObjectName(QStringLiteral("printingDialog"));
        // The layout gives the widgets added to it to the dialog, which deletes them, so the plain
        // new calls need no matching delete.
        auto* layout = new QVBoxLayout(dialog_.get());
        for (const auto* text : {&texts.resolution, &texts.imageSize, &texts.imageType})
            layout->addWidget(new QLabel(QString::fromStdString(*text)));
        bar_ = new QProgressBar;
        bar_->setRange(0, 100);
        bar_->setValue(0);
        layout->addWidget(bar_);
        auto* stop = new QPushButton(QString::fromStdString(texts.stop));
        stop->setObjectName(QStringLiteral("stopPrinting"));
        layout->addWidget(stop);
        // With the dialog as context object the connection ends when the dialog is destroyed, so
        // the captured this is not used after that.
        QObject::connect(stop, &QPushButton::clicked, dialog_.get(), [this] {
            stopped_ = true;
            dialog_->close();
        });
        dialog_->show();
    }

    void setPercent(int percent) override {
        // Once stopped, the bar keeps its last value.
        if (!stopped_) bar_->setValue(percent);
    }
    bool stopRequested() const override { return stopped_; }

  private:
    std::unique_ptr<QDialog> dialog_;
    QProgressBar* bar_ = nullptr; // owned by the dialog
    bool stopped_ = false;
};

} // namespace

std::unique_ptr<PrintingView> OpenPrintingDialog(const PrintingTexts& texts) {
    return std::make_unique<PrintingDialog>(texts);
}

} // namespace tovarin::buttons

// The settings sheet: one "Scan" page with the scan action's settings, OK / Cancel / Apply.
#pragma once

#include "app/program.h"
#include "settings/scan_page.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QFileDialog;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace tovarin::buttons {

// Sets up the browse button's file dialog in `folder`: directories and the files the account may
// run, every name shown (programs carry no extension here).
void SetUpProgramDialog(QFileDialog& dialog, const StringTable& strings, const QString& folder);

class SettingsSheet : public QDialog {
  public:
    // Borrows the program (registry, abilities, busy flag, "First Load") and the shell (to post
    // the exit command) for its life.
    SettingsSheet(ButtonProgram& program, Shell& shell, QWidget* parent = nullptr);

    // The browse button's file choice; tests replace it. Returns an empty text when cancelled.
    std::function<QString(QWidget* parent)> chooseProgram;

  protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

  private:
    void load();
    void save();
    void changed();
    void apply();
    void browse();
    void setApplyEnabled(bool enabled);

    ButtonProgram& program_;
    Shell& shell_;
    bool loadNeeded_ = true;
    QComboBox* imageType_ = nullptr;
    QComboBox* scanSize_ = nullptr;
    QComboBox* resolution_ = nullptr;
    QComboBox* imageFormat_ = nullptr;
    QCheckBox* searchablePdf_ = nullptr;
    QCheckBox* removeBlankPages_ = nullptr;
    QCheckBox* straightenPages_ = nullptr;
    QLineEdit* editor_ = nullptr;
    QToolButton* browse_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

} // namespace tovarin::buttons

// The Shell on Qt: posted commands through the event queue, the tray and the settings sheet.
#pragma once

#include "app/program.h"
#include "ui/tray.h"

namespace tovarin::buttons {

class QtShell : public Shell {
  public:
    QtShell() = default;
    // The program and tray that commands and tray operations go to; borrowed, set before use.
    void bind(ButtonProgram& program, Tray& tray) {
        program_ = &program;
        tray_ = &tray;
    }

    void post(int command) override;
    void addTray() override { tray_->add(); }
    void modifyTray() override { tray_->modify(); }
    void removeTray() override { tray_->remove(); }
    void openSettings() override;
    // No scanner source manager exists on this system: nothing is ever chosen.
    int selectSource() override { return 0; }
    void quit(int code) override;

  private:
    ButtonProgram* program_ = nullptr;
    Tray* tray_ = nullptr;
};

} // namespace tovarin::buttons

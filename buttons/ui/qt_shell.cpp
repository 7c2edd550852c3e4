// Commands posted through Qt's event queue, in order, as the window's message queue kept them.
#include "ui/qt_shell.h"

#include "ui/settings_sheet.h"

#include <QCoreApplication>

namespace tovarin::buttons {

void QtShell::post(int command) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [this, command] { program_->handleCommand(command); },
        Qt::QueuedConnection);
}

void QtShell::openSettings() {
    SettingsSheet sheet(*program_, *this);
    sheet.exec();
}

void QtShell::quit(int code) {
    // Queued behind the commands already posted (the tray removal among them).
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

} // namespace tovarin::buttons

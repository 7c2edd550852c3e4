// The tray icon: tip "Keyrelay", menu "preferences" / "exit", greyed while busy.
#include "ui/tray.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace tovarin::buttons {
namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

Tray::Tray(Host& host, const StringTable& strings, std::function<void(int command)> command)
    : host_(host), menu_(std::make_unique<QMenu>()), icon_(std::make_unique<QSystemTrayIcon>()) {
    menu_->setObjectName("IDM_CONTENT");
    for (int id : {40002, 40001}) {
        QAction* action = menu_->addAction(qs(strings.text(id)));
        action->setObjectName(QString("item%1").arg(id));
        QObject::connect(action, &QAction::triggered, action, [command, id] { command(id); });
    }
    QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] { updateMenu(); });
    icon_->setIcon(programIcon());
    icon_->setToolTip(qs(kCaption));
    icon_->setContextMenu(menu_.get());
    // A left click opens the same menu at the pointer (the right click gets it from the system).
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger) {
                             updateMenu();
                             menu_->popup(QCursor::pos());
                         }
                     });
}

Tray::~Tray() = default;

void Tray::add() {
    // Without a tray on the desktop the rest of the program works all the same.
    icon_->show();
}

void Tray::modify() {
    icon_->setIcon(programIcon());
    icon_->setToolTip(qs(kCaption));
}

void Tray::remove() {
    icon_->hide();
}

bool Tray::shown() const {
    return icon_->isVisible();
}

void Tray::updateMenu() {
    for (QAction* action : menu_->actions())
        action->setEnabled(!host_.busy());
}

QIcon Tray::programIcon() {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(40, 40, 40), 2));
    p.setBrush(QColor(210, 214, 220));
    p.drawRoundedRect(QRectF(3, 12, 26, 14), 3, 3); // the scanner body
    p.setBrush(QColor(70, 130, 200));
    p.drawRect(QRectF(7, 6, 18, 7)); // the sheet going in
    p.setBrush(QColor(230, 60, 50));
    p.drawEllipse(QRectF(22, 17, 4, 4)); // the button
    return QIcon(pixmap);
}

} // namespace tovarin::buttons

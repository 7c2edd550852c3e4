// The status-notifier watcher of the tray tests.
#include "sni_watcher.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>

namespace tovarin::buttons::testing {

bool SniWatcher::start() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    if (!bus.registerObject("/StatusNotifierWatcher", this,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties))
        return false;
    return bus.registerService("org.kde.StatusNotifierWatcher");
}

void SniWatcher::RegisterStatusNotifierItem(const QString& service) {
    // An item may name its bus name or only its object path; the sender is the bus name then.
    QString name = service;
    if (name.startsWith('/') && calledFromDBus()) name = message().service();
    items_ << name;
    emit StatusNotifierItemRegistered(name);
}

MenuEntry readMenuLayout(const QDBusArgument& argument) {
    MenuEntry entry;
    argument.beginStructure();
    argument >> entry.id;
    argument >> entry.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        entry.children.push_back(readMenuLayout(child.variant().value<QDBusArgument>()));
    }
    argument.endArray();
    argument.endStructure();
    return entry;
}

} // namespace tovarin::buttons::testing

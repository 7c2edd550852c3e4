// A stand-in desktop notification service for tests: takes org.freedesktop.Notifications on the
// session bus and appends every Notify call to a file, one line: app name, summary, body
// (separated by '|'). Usage: notification_recorder RECORD READY-FILE. READY-FILE is made once the
// name is taken; the program ends after 60 s or when terminated.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QTimer>

#include <cstdio>

namespace {

class Recorder : public QDBusVirtualObject {
  public:
    explicit Recorder(QString record) : record_(std::move(record)) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String("org.freedesktop.Notifications")) return false;
        if (message.member() != QLatin1String("Notify")) return false;
        const auto args = message.arguments();
        QFile out(record_);
        if (args.size() >= 5 && out.open(QIODevice::Append)) {
            out.write((args[0].toString() + '|' + args[3].toString() + '|' + args[4].toString() + '\n').toUtf8());
            out.close();
        }
        connection.send(message.createReply(QVariant::fromValue(++id_)));
        return true;
    }

  private:
    QString record_;
    uint id_ = 0;
};

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fputs("usage: notification_recorder RECORD READY-FILE\n", stderr);
        return 2;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    Recorder recorder(QString::fromLocal8Bit(argv[1]));
    if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &recorder) ||
        !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        std::fputs("notification_recorder: cannot take the notification service's name\n", stderr);
        return 1;
    }
    QFile ready(QString::fromLocal8Bit(argv[2]));
    if (!ready.open(QIODevice::WriteOnly)) return 1;
    ready.close();
    QTimer::singleShot(60000, &app, &QCoreApplication::quit);
    return QCoreApplication::exec();
}

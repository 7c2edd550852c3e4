// The tray icon as a panel sees it: btnmon on an X server (Xvfb) with a status-notifier watcher
// on a private session bus. Run through dbus-run-session and xvfb-run (see CMakeLists.txt).
#include "sni_watcher.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

namespace tovarin::buttons {
namespace {

using testing::ProgramTest;

// QCoreApplication keeps references to argc and argv, so both are static and outlive this call.
// The instance is created on first use and not deleted.
QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "btnmon_tray_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = new QCoreApplication(argc, argv);
    return *instance;
}

// Runs the event loop while polling, because the watcher object lives in this thread and its D-Bus
// slots run only when events are processed. The condition is tested before the clock, so one that
// already holds succeeds at once.
template <typename Done> bool waitFor(Done done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    return true;
}

// An error reply, a timeout after 5 seconds or an empty reply gives an invalid QVariant. Get wraps
// its result in a D-Bus variant, which is taken off here.
QVariant property(const QString& service, const QString& path, const QString& interface,
                  const QString& name) {
    auto call = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
    call << interface << name;
    const auto reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().front().value<QDBusVariant>().variant();
}

TEST_F(ProgramTest, PanelSeesIconTipAndMenuAndTheExitItemEndsTheProgram) {
    // Qt's D-Bus classes need the application object before the bus is first used.
    app();
    if (std::getenv("DISPLAY") == nullptr || !QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "needs an X display and a session bus (run through ctest)";
    // The watcher must own its bus name before btnmon starts, so that the icon finds it when
    // registering.
    testing::SniWatcher watcher;
    ASSERT_TRUE(watcher.start());

    // First-run mode with a settings start: the driver loads and the program waits in the tray.
    provideDriver(testing::kFakeDriver);
    ASSERT_TRUE(top().writeDword("First Load", 1));
    QProcess btnmon;
    // Taken after the fixture set FAKE_LOG, so the child inherits the log path that driverCalls()
    // reads. The changes below affect the child only; LC_ALL and LC_MESSAGES are removed because
    // they would override LANG, on which the Chinese labels depend.
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("LANG", "zh_CN.UTF-8");
    env.remove("LC_ALL");
    env.remove("LC_MESSAGES");
    btnmon.setProcessEnvironment(env);
    btnmon.setProcessChannelMode(QProcess::ForwardedChannels);
    btnmon.start(BTNMON_PATH, {"/SETTING"});
    ASSERT_TRUE(btnmon.waitForStarted(5000));
    // A failed ASSERT returns from the test early; this guard then kills the child. After a normal
    // exit it does nothing.
    struct Stop {
        QProcess& p;
        ~Stop() {
            if (p.state() != QProcess::NotRunning) {
                p.kill();
                p.waitForFinished(5000);
            }
        }
    } stop{btnmon};
    ASSERT_TRUE(waitFor([&] { return !watcher.items().isEmpty(); }, 20000)) << "the icon never registered";
    const QString item = watcher.items().front();
    const QString iface = "org.kde.StatusNotifierItem";

    // The tip.
    const auto tip = property(item, "/StatusNotifierItem", iface, "ToolTip").value<QDBusArgument>();
    QString iconName, title, text;
    tip.beginStructure();
    tip >> iconName;
    // A D-Bus argument is read strictly in sequence, so the pixmap array has to be consumed before
    // the title and text behind it can be reached.
    tip.beginArray();
    while (!tip.atEnd()) {
        int w = 0, h = 0;
        QByteArray data;
        tip.beginStructure();
        tip >> w >> h >> data;
        tip.endStructure();
    }
    tip.endArray();
    tip >> title >> text;
    tip.endStructure();
    EXPECT_EQ(title.toStdString() + text.toStdString(), "Keyrelay");

    // The icon: at least one non-empty pixmap with visible pixels.
    const auto pixmaps = property(item, "/StatusNotifierItem", iface, "IconPixmap").value<QDBusArgument>();
    int largest = 0;
    bool visible = false;
    pixmaps.beginArray();
    while (!pixmaps.atEnd()) {
        int w = 0, h = 0;
        QByteArray argb;
        pixmaps.beginStructure();
        pixmaps >> w >> h >> argb;
        pixmaps.endStructure();
        largest = std::max(largest, w);
        // Pixels are ARGB in network byte order, so every fourth byte from 0 is an alpha value. A
        // 16x16 pixmap has 1024 bytes and the last index tested is 1020.
        for (qsizetype i = 0; i + 3 < argb.size(); i += 4)
            visible = visible || argb[i] != 0;
    }
    pixmaps.endArray();
    EXPECT_GE(largest, 16);
    EXPECT_TRUE(visible);

    // The menu: the two items, enabled while nothing runs.
    const auto menuPath =
        property(item, "/StatusNotifierItem", iface, "Menu").value<QDBusObjectPath>().path();
    ASSERT_FALSE(menuPath.isEmpty());
    // Id 0 is the menu's root; this call lets the program fill the menu before its layout is read.
    auto layoutCall = QDBusMessage::createMethodCall(item, menuPath, "com.canonical.dbusmenu", "AboutToShow");
    layoutCall << 0;
    QDBusConnection::sessionBus().call(layoutCall, QDBus::Block, 5000);
    layoutCall = QDBusMessage::createMethodCall(item, menuPath, "com.canonical.dbusmenu", "GetLayout");
    // Parent 0 with depth -1 asks for the whole tree, and the empty list for all properties.
    layoutCall << 0 << -1 << QStringList();
    const auto reply = QDBusConnection::sessionBus().call(layoutCall, QDBus::Block, 5000);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    ASSERT_EQ(reply.arguments().size(), 2);
    // The first reply argument is the layout's revision, the second the tree itself.
    const auto layout = testing::readMenuLayout(reply.arguments()[1].value<QDBusArgument>());
    QStringList labels;
    int exitId = -1;
    for (const auto& child : layout.children) {
        labels << child.properties.value("label").toString();
        // dbusmenu may leave out properties at their default, so a missing "enabled" counts as
        // true.
        EXPECT_NE(child.properties.value("enabled", true).toBool(), false);
        // The exporter assigns the ids, so the exit item is found by its label; -1 means no match.
        if (child.properties.value("label").toString() == QString::fromUtf8("离    开")) exitId = child.id;
    }
    EXPECT_EQ(labels.join("|").toStdString(), "偏好设定|离    开");
    ASSERT_GE(exitId, 0);

    // Choosing the exit item removes the icon and ends the program with code 0.
    auto click = QDBusMessage::createMethodCall(item, menuPath, "com.canonical.dbusmenu", "Event");
    // The argument types must match the signature "isvu": hence the wrapped variant and the
    // unsigned timestamp.
    click << exitId << QString("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0U;
    QDBusConnection::sessionBus().call(click, QDBus::Block, 5000);
    ASSERT_TRUE(waitFor([&] { return btnmon.state() == QProcess::NotRunning; }, 15000));
    EXPECT_EQ(btnmon.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(btnmon.exitCode(), 0);
    // The icon's bus name goes away when the process that owned it disconnects.
    EXPECT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(item).value());
    EXPECT_EQ(driverCalls().back(), "TerminateDriver");
}

} // namespace
} // namespace tovarin::buttons

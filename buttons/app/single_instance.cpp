// The single-instance lock and the hand-over of presses between two starts.
#include "app/single_instance.h"

#include "platform/locations.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tovarin::buttons {
namespace {

// Uses a file lock to decide whether this process is the first instance, and carries presses from
// later starts to it as text lines over a local socket. The first process gets Primary from
// acquire(), and serve() then turns incoming lines into callbacks; a later one gets Secondary and
// calls send(). Both sides rely on the same socket path and on the two line formats below.
constexpr std::string_view kRunPrefix = "RUN ";
constexpr std::string_view kNoticeLine = "NOTICE";

} // namespace

SingleInstance::SingleInstance(std::filesystem::path folder)
    : folder_(folder.empty() ? platform::root() : std::move(folder)) {}

// Defined here because destroying server_ needs the complete QLocalServer type, which the header
// only forward-declares.
SingleInstance::~SingleInstance() = default;

SingleInstance::Role SingleInstance::acquire() {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    platform::UniqueFd fd(
        ::open((folder_ / "btnmon.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return Role::Failed;
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK; a signal (EINTR) only
    // repeats the try.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return Role::Secondary;
        if (errno != EINTR) return Role::Failed;
    }
    // Keeping the descriptor keeps the lock. It must be held before the socket file is removed
    // below, or a later start could delete the running instance's socket.
    lock_ = std::move(fd);
    // Whoever held the lock before is gone; a socket file left behind is stale.
    const QString name = QString::fromStdString(socketPath().string());
    QLocalServer::removeServer(name);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name)) return Role::Failed;
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { serve(); });
    return Role::Primary;
}

void SingleInstance::serve() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        auto readLines = [this, socket] {
            while (socket->canReadLine()) {
                const std::string line = socket->readLine().trimmed().toStdString();
                if (line.starts_with(kRunPrefix) && forward_)
                    forward_(line.substr(kRunPrefix.size()));
                else if (line == kNoticeLine && notice_)
                    notice_();
            }
        };
        QObject::connect(socket, &QLocalSocket::readyRead, socket, readLines);
        // The sender disconnects right after writing, so complete lines may still be buffered
        // here; they are read before the socket is released.
        QObject::connect(socket, &QLocalSocket::disconnected, socket, [socket, readLines] {
            readLines();
            socket->deleteLater();
        });
        // Lines that arrived before readyRead was connected are picked up now.
        readLines();
    }
}

bool SingleInstance::send(const std::string& commandText, bool notice, int timeoutMs) {
    QLocalSocket socket;
    QElapsedTimer clock;
    clock.start();
    const QString name = QString::fromStdString(socketPath().string());
    // The first instance may hold the lock but not listen yet.
    for (;;) {
        socket.connectToServer(name);
        if (socket.waitForConnected(500)) break;
        // The limit is tested only after a failed try, so the wait can run somewhat past
        // timeoutMs.
        if (clock.elapsed() >= timeoutMs) return false;
        QThread::msleep(100);
    }
    // A press "abc" with a notice travels as the line "RUN abc" followed by the line "NOTICE".
    QByteArray data = QByteArray::fromStdString(std::string(kRunPrefix) + commandText + "\n");
    if (notice) data += QByteArray::fromStdString(std::string(kNoticeLine) + "\n");
    socket.write(data);
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
    return true;
}

} // namespace tovarin::buttons

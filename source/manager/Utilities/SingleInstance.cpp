#include "SingleInstance.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocalSocket>

namespace {

const char kRaise[] = "raise\n";

// A directory of ours alone: made 0700, and refused when it is a link, not
// ours, or open to others.
bool PrivateDirectory(const QString &path)
{
    const QByteArray p = path.toLocal8Bit();
    ::mkdir(p.constData(), 0700);
    struct stat st {};
    return ::lstat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

} // namespace

SingleInstance::SingleInstance(QString directory, QObject *parent) : QObject(parent), m_directory(std::move(directory))
{
}

SingleInstance::~SingleInstance()
{
    m_server.close();
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

QString SingleInstance::DefaultDirectory()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return QString::fromLocal8Bit(runtime) + QStringLiteral("/varnex");
    return QStringLiteral("/tmp/varnex-%1").arg(::getuid());
}

bool SingleInstance::claim(std::function<void()> onRaise)
{
    const QString socketPath = m_directory + QStringLiteral("/Keystead.socket");
    // A directory another user made or opened, or a lock that cannot be
    // opened, names no manager of ours: this one runs alone and talks to no
    // socket there.
    if (!PrivateDirectory(m_directory))
        return true;
    const QByteArray lockPath = (m_directory + QStringLiteral("/Keystead.lock")).toLocal8Bit();
    m_lockFd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lockFd < 0)
        return true;
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return true;
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(5000)) {
            socket.write(kRaise);
            socket.waitForBytesWritten(5000);
            socket.waitForDisconnected(5000);
        }
        return false;
    }
    m_onRaise = std::move(onRaise);
    QLocalServer::removeServer(socketPath);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *peer = m_server.nextPendingConnection()) {
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                if (peer->readAll().startsWith("raise") && m_onRaise)
                    m_onRaise();
                peer->disconnectFromServer();
            });
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        }
    });
    m_server.listen(socketPath);
    return true;
}

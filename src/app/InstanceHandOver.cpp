/*
 * Both ends of a small line protocol over a local socket. A new process picks its addresses from
 * the arguments, works out the socket path and sends one line per address, or a single "show" line
 * when it has none. The listening object reads the lines in serve(), turns them into signals and
 * answers "ok". Both sides compute the path from the data folder, which is how they find each
 * other.
 */
#include "app/InstanceHandOver.h"

#include "core/AppSupportDirectory.h"
#include "core/Logging.h"
#include "core/PrivateTemporaryDirectory.h"

#include <QCryptographicHash>

#include <QLocalSocket>
#include <QPointer>

namespace {

// One address per line; longer lines are not addresses of ours.
constexpr qint64 kLineLimit = 16 * 1024;
// Its size counts the closing null, so the sender waits for sizeof - 1 = 3 bytes.
constexpr char kAcknowledgement[] = "ok\n";
constexpr char kShowLine[] = "show";

// QUrl lowercases the scheme when it parses, so an address typed in capitals matches too.
bool isOurs(const QUrl& url)
{
    return url.isValid() && url.scheme() == QLatin1String(InstanceHandOver::kScheme);
}

} // namespace

QString InstanceHandOver::socketPath()
{
    const std::optional<QString> folder = privateTemporaryDirectory();
    if (!folder)
        return QString();
    // Instances on different data folders do not hand over to each other.
    const QByteArray digest =
        QCryptographicHash::hash(appSupportRoot().toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    // Sixteen hex digits give the name a fixed length however long the data folder's path is; Unix
    // socket paths have room for only about a hundred bytes.
    return *folder + QStringLiteral("/instance-") + QString::fromLatin1(digest) + QStringLiteral(".sock");
}

QList<QUrl> InstanceHandOver::openedURLs(const QStringList& launchArguments)
{
    QList<QUrl> urls;
    for (const QString& argument : launchArguments) {
        // Strict parsing leaves a malformed argument invalid instead of repairing it. Options such
        // as "--eval" have no scheme and drop out in isOurs().
        const QUrl url(argument, QUrl::StrictMode);
        if (isOurs(url))
            urls.append(url);
    }
    return urls;
}

bool InstanceHandOver::passToRunningInstance(const QList<QUrl>& urls, const QString& path, int timeLimitMs)
{
    if (path.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeLimitMs))
        return false;
    // The encoded form has line breaks percent-encoded, so an address cannot spill over into a
    // second line.
    for (const QUrl& url : urls)
        socket.write(url.toEncoded() + '\n');
    if (urls.isEmpty())
        socket.write(QByteArray(kShowLine) + '\n');
    // The time limit holds for each wait separately, not for the whole exchange.
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(timeLimitMs))
            return false;
    }
    QByteArray answer;
    // The answer may come in pieces. With three addresses the listener writes "ok" three times,
    // but the first one ends this loop.
    while (answer.size() < qsizetype(sizeof(kAcknowledgement) - 1) && socket.waitForReadyRead(timeLimitMs))
        answer += socket.readAll();
    socket.disconnectFromServer();
    return answer.startsWith(kAcknowledgement);
}

InstanceHandOver::InstanceHandOver(const QString& path, QObject* parent) : QObject(parent)
{
    if (path.isEmpty())
        return;
    // No socket options: with them Qt would replace a socket another
    // instance listens on. The folder itself is this user's alone.
    connect(&m_server, &QLocalServer::newConnection, this, &InstanceHandOver::serve);
    if (m_server.listen(path))
        return;
    // A socket file is there: another instance listens, or one that ended
    // without cleaning up left it behind.
    QLocalSocket probe;
    // Connecting tells the two cases apart: a live listener accepts, while a leftover file refuses
    // and can be removed so that the second listen() succeeds.
    probe.connectToServer(path);
    if (probe.waitForConnected(500)) {
        probe.disconnectFromServer();
        qCInfo(lcAssistant, "InstanceHandOver: another instance receives opened addresses");
        return;
    }
    QLocalServer::removeServer(path);
    if (!m_server.listen(path))
        qCWarning(lcAssistant, "InstanceHandOver: cannot listen for opened addresses: %s",
                  qUtf8Printable(m_server.errorString()));
}

void InstanceHandOver::serve()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // An unfinished line stays in the socket's buffer until more data arrives. A line that
            // is neither "show" nor an address of ours raises no signal but is still answered.
            while (socket->canReadLine()) {
                const QByteArray line = socket->readLine(kLineLimit).trimmed();
                const QUrl url = QUrl::fromEncoded(line, QUrl::StrictMode);
                if (line == kShowLine)
                    emit showRequested();
                else if (isOurs(url))
                    emit urlReceived(url);
                socket->write(kAcknowledgement);
            }
            // What is left here has no line end yet; past 16384 bytes the connection is dropped,
            // so a sender cannot make the buffer grow without bound.
            if (socket->bytesAvailable() > kLineLimit)
                socket->abort();
        });
    }
}

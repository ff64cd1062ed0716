#include "core/HttpRequest.h"
#include "core/TcpNoDelay.h"

#include "TestRegistry.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace {

// Whether Nagle's algorithm is off on this process's TCP connection whose
// own end is `localPort`; nothing when there is no such connection.
std::optional<bool> noDelayOfLocalPort(quint16 localPort)
{
    std::unique_ptr<DIR, int (*)(DIR*)> descriptors(::opendir("/proc/self/fd"), ::closedir);
    if (!descriptors)
        return std::nullopt;
    while (const dirent* entry = ::readdir(descriptors.get())) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET
            || ntohs(local.sin_port) != localPort)
            continue;
        sockaddr_in peer{};
        length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            continue;
        int noDelay = 0;
        length = sizeof noDelay;
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
        return noDelay != 0;
    }
    return std::nullopt;
}

QUrl localURL(quint16 port)
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/v1/chat").arg(port));
}

} // namespace

// Requests leave at once even against servers that delay their ACKs:
// Nagle's algorithm is off on the connections our requests use.
class TcpNoDelayTest : public QObject {
    Q_OBJECT

private slots:
    void aRequestGoesOutOnAConnectionWithoutNagle()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QTcpSocket* accepted = nullptr;
        QByteArray received;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            accepted = server.nextPendingConnection();
            connect(accepted, &QTcpSocket::readyRead, this, [&] { received += accepted->readAll(); });
        });

        // Large enough to go out in several writes; the server never answers.
        const QByteArray body(60'000, 'x');
        QNetworkAccessManager session;
        std::unique_ptr<QNetworkReply> reply(
            HttpRequest::postJson(localURL(server.serverPort()), body, std::chrono::seconds(30)).send(session));
        QTRY_VERIFY(received.endsWith(body));

        QCOMPARE(noDelayOfLocalPort(accepted->peerPort()), std::optional<bool>(true));
        reply->abort();
    }

    void onlyConnectionsToThatPeerChange_data()
    {
        QTest::addColumn<bool>("byName");
        QTest::newRow("address") << false;
        QTest::newRow("host name: any address") << true;
    }
    void onlyConnectionsToThatPeerChange()
    {
        QFETCH(bool, byName);
        QTcpServer target;
        QTcpServer other;
        QVERIFY(target.listen(QHostAddress::LocalHost));
        QVERIFY(other.listen(QHostAddress::LocalHost));
        QTcpSocket toTarget;
        QTcpSocket toOther;
        toTarget.connectToHost(QHostAddress::LocalHost, target.serverPort());
        toOther.connectToHost(QHostAddress::LocalHost, other.serverPort());
        QVERIFY(toTarget.waitForConnected(5000));
        QVERIFY(toOther.waitForConnected(5000));

        QUrl url = localURL(target.serverPort());
        if (byName)
            url.setHost(QStringLiteral("localhost"));
        QCOMPARE(disableNagleOnConnectionsTo(url), 1);
        QCOMPARE(noDelayOfLocalPort(toTarget.localPort()), std::optional<bool>(true));
        QCOMPARE(noDelayOfLocalPort(toOther.localPort()), std::optional<bool>(false));
        // Once is enough: nothing is left to change.
        QCOMPARE(disableNagleOnConnectionsTo(url), 0);
    }
};

TOVIMBLE_TEST(TcpNoDelayTest)
#include "TcpNoDelayTest.moc"

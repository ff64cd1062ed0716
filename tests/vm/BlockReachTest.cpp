#include "AwaitTask.h"
#include "BlockReachSupport.h"
#include "OwnNamespaces.h"
#include "TestRegistry.h"

#include "vm/apps/browser/VMBrowserApp.h"
#include "vm/desktop/VMState.h"

#include <QNetworkAccessManager>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>

using namespace Qt::StringLiterals;
using BlockReachSupport::BlockRouter;
using BlockReachSupport::SignedBlock;

namespace {

// Runs iproute2's ip (as root); true when it succeeded.
bool runIp(const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(u"ip"_s, arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A web server of this computer on every interface: it counts who reached
// it and answers each with a page.
struct ServiceOnThisComputer {
    ServiceOnThisComputer()
    {
        QVERIFY(server.listen(QHostAddress::Any));
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                ++reached;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    socket->readAll();
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
                                  "Connection: close\r\n\r\nprivate-token");
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QTcpServer server;
    int reached = 0;
};

}  // namespace

// A Python block's calls through the real router with values guest root
// chooses where the code computes them: what reaches past the workspace
// (this computer's own services, the person's files, what the person
// allowed the model alone) asks on the block's card or is refused; what
// stays inside runs at once.
class BlockReachTest : public QObject {
    Q_OBJECT

    VMState m_state;
    QNetworkAccessManager m_network;

private slots:
    // The host fetches for the browser: no spelling of this computer's
    // addresses reaches a service of its own, its loopback or an address
    // of an interface, public or global as that address may be.
    void theBrowserReachesNoServiceOfThisComputer_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("ownAddress");  // put on lo for the row; "" for none
        QTest::newRow("loopback") << u"127.0.0.1"_s << QString();
        QTest::newRow("short loopback") << u"127.1"_s << QString();
        QTest::newRow("hex loopback") << u"0x7f000001"_s << QString();
        QTest::newRow("decimal loopback") << u"2130706433"_s << QString();
        QTest::newRow("octal loopback") << u"0177.0.0.1"_s << QString();
        QTest::newRow("loopback with a dot") << u"127.0.0.1."_s << QString();
        QTest::newRow("mapped loopback") << u"[::ffff:127.0.0.1]"_s << QString();
        QTest::newRow("v6 loopback") << u"[::1]"_s << QString();
        QTest::newRow("localhost") << u"localhost"_s << QString();
        QTest::newRow("any") << u"0.0.0.0"_s << QString();
        QTest::newRow("own public v4") << u"192.0.3.77"_s << u"192.0.3.77/32"_s;
        QTest::newRow("own public v4 as a number") << u"3221226317"_s << u"192.0.3.77/32"_s;
        QTest::newRow("own global v6") << u"[2001:470:ffff::77]"_s << u"2001:470:ffff::77/128"_s;
        QTest::newRow("own global v6 mapped") << u"[::ffff:192.0.3.77]"_s << u"192.0.3.77/32"_s;
    }
    void theBrowserReachesNoServiceOfThisComputer()
    {
        QFETCH(QString, host);
        QFETCH(QString, ownAddress);
        if (!ownAddress.isEmpty() && !ownns::entered())
            QSKIP("changes lo only in a network of the run's own (as root)");
        const auto onLoopback = [&](const QString& verb) {
            return runIp({u"addr"_s, verb, ownAddress, u"dev"_s, u"lo"_s});
        };
        const auto removeAddress = qScopeGuard([&] {
            if (!ownAddress.isEmpty())
                onLoopback(u"del"_s);
        });
        if (!ownAddress.isEmpty()) {
            onLoopback(u"del"_s);
            QVERIFY2(onLoopback(u"add"_s), "cannot give the loopback an address");
        }
        ServiceOnThisComputer service;
        BlockRouter f;
        f.add(std::make_shared<VMBrowserApp>(&m_state, &m_network));
        const QString code = u"host = hosts[0]\nprint(browser_fetch(url=f'http://{host}:{port}/token'))"_s;
        SignedBlock block(f, code);
        const QString url = u"http://%1:%2/token"_s.arg(host).arg(service.server.serverPort());
        block.send(u"r1"_s, u"browser_fetch"_s, {{u"url"_s, url}});
        const QJsonObject answer = block.awaitAnswer(u"r1"_s);
        const QString content = answer.value(u"content"_s).toString();
        QVERIFY2(answer.value(u"isError"_s).toBool(), qPrintable(content));
        QVERIFY2(!content.contains(u"private-token"_s), qPrintable(content));
        QVERIFY2(content.contains(u"blocked"_s), qPrintable(content));
        QCOMPARE(service.reached, 0);
    }

};

TOVIMBLE_TEST(BlockReachTest)
#include "BlockReachTest.moc"

#include "integrations/email/MailConnection.h"

#include "AwaitTask.h"
#include "HeldKeyringReading.h"
#include "TestRegistry.h"

#include <QTcpServer>
#include <QTcpSocket>

using namespace Qt::StringLiterals;

// A mail connection and the keyring's reading at start.
class MailConnectionGateTest : public QObject {
    Q_OBJECT

private slots:
    // A connection opened while the keyring is still read reaches the mail
    // server only once its secrets are known: a connection made after it,
    // not held, is taken while it waits.
    void aMailServerIsReachedOnceTheSecretsAreKnown()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QList<quint16> peers;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                peers << socket->peerPort();
                socket->write("220 mail.test ESMTP\r\n");
            }
        });
        HeldKeyringReading reading(u"bittern-ochre-lintel-sorrel"_s);
        QVERIFY(reading.saved());
        MailConnectionOptions options;
        options.connectTimeout = std::chrono::seconds(20);
        MailConnection connection(u"127.0.0.1"_s, server.serverPort(), MailTransportSecurity::none, options, CancelToken());
        QCoro::Task<void> opening = connection.open();
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(waitUntil([&] { return probe.state() == QAbstractSocket::ConnectedState && peers.contains(probe.localPort()); },
                          "the probe's connection"));
        QCOMPARE(peers.size(), 1);
        QVERIFY(!opening.isReady());

        reading.finish();
        awaitTask(std::move(opening));
        QCOMPARE(peers.size(), 2);
    }
};

TOVIMBLE_TEST(MailConnectionGateTest)
#include "MailConnectionGateTest.moc"

#include "localserver/TLSIdentity.h"

#include "LocalServerFixture.h"
#include "TestRegistry.h"

#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QSslSocket>

using namespace lstest;

namespace {

// A device's client that trusts the server's own certificate and nothing
// else: from `source`, it shakes hands, GETs /api/status and keeps the
// answer's status line.
class TrustingClient : public QObject {
public:
    TrustingClient(const QSslCertificate& certificate, const QString& source, const QString& host, int port,
                   const QString& token)
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates({certificate});
        configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
        configuration.setProtocol(QSsl::TlsV1_2OrLater);
        m_socket.setSslConfiguration(configuration);
        connect(&m_socket, &QSslSocket::encrypted, this, [this, host, token] {
            m_socket.write(QStringLiteral("GET /api/status HTTP/1.1\r\nHost: %1\r\nAuthorization: Bearer %2\r\n"
                                          "Connection: close\r\n\r\n")
                               .arg(urlHost(host), token)
                               .toUtf8());
        });
        connect(&m_socket, &QSslSocket::readyRead, this, [this] {
            m_answer += m_socket.readAll();
            const qsizetype end = m_answer.indexOf("\r\n");
            if (end >= 0 && !m_outcome)
                m_outcome = QString::fromLatin1(m_answer.left(end));
        });
        connect(&m_socket, &QSslSocket::errorOccurred, this, [this] {
            if (!m_outcome)
                m_outcome = QStringLiteral("FAILED ") + m_socket.errorString();
        });
        m_started.start();
        if (!m_socket.bind(QHostAddress(source))) {
            m_outcome = QStringLiteral("FAILED to bind %1: %2").arg(source, m_socket.errorString());
            return;
        }
        m_socket.connectToHostEncrypted(host, quint16(port), TLSIdentity::kAltName);
    }
    // The status line, or FAILED and why.
    std::optional<QString> outcome() const { return m_outcome; }
    qint64 elapsedMs() const { return m_started.elapsed(); }

private:
    QSslSocket m_socket;
    QByteArray m_answer;
    std::optional<QString> m_outcome;
    QElapsedTimer m_started;
};

} // namespace

// Connections that begin a TLS handshake, or not even that, and never
// finish it, held open by the hundred from one address or from many: a
// paired device on another address and this computer still finish their
// handshakes and are answered while those stay open, and the server holds
// no more of them than its bound.
class AbandonedHandshakeTest : public QObject {
    Q_OBJECT

    static constexpr int kWait = 30000;
    static constexpr int kAbandoned = 160;  // past the opening room and its margin

private slots:
    void aDeviceAndThisComputerAreServedBesideAbandonedHandshakes_data()
    {
        QTest::addColumn<QString>("kind");      // hello: half a ClientHello; tcp: nothing
        QTest::addColumn<bool>("network");      // from the network, else from loopback
        QTest::addColumn<int>("addresses");     // how many hold them
        QTest::newRow("half ClientHellos from one loopback address") << "hello" << false << 1;
        QTest::newRow("nothing sent, from one loopback address") << "tcp" << false << 1;
        QTest::newRow("half ClientHellos from 8 loopback addresses") << "hello" << false << 8;
        QTest::newRow("half ClientHellos from this computer's own address") << "hello" << false << 0;
        QTest::newRow("half ClientHellos from one network address") << "hello" << true << 1;
        QTest::newRow("half ClientHellos from 40 IPv6 sources") << "hello" << true << 40;
        QTest::newRow("nothing sent, from 40 IPv6 sources") << "tcp" << true << 40;
    }
    void aDeviceAndThisComputerAreServedBesideAbandonedHandshakes()
    {
        QFETCH(QString, kind);
        QFETCH(bool, network);
        QFETCH(int, addresses);
        LocalServer::Limits limits;
        // Nobody's handshake ends for time during the test, and each one
        // begun stays in its moment: only room for newcomers closes them.
        limits.handshakeTimeoutMs = 600000;
        limits.handshakeGraceMs = 600000;
        ServerFixture fixture(limits);
        const QString thisComputer = QStringLiteral("127.0.0.1");
        QString host = thisComputer;
        QStringList abandoning;
        QString device;
        if (network) {
            QStringList sources;
            if (!openToOwnNetwork(fixture, addresses + 1, host, sources))
                QSKIP("needs root, for a network of the test's own with many IPv6 addresses");
            abandoning = sources.mid(0, addresses);
            device = sources.last();
        } else {
            abandoning = addresses == 0 ? QStringList{thisComputer} : loopbackSources(2, addresses);
            device = QStringLiteral("127.0.0.%1").arg(2 + addresses);
        }
        const int port = fixture.server.assignedPort();
        const QString token = fixture.pairing.pair(QStringLiteral("Phone")).pairingToken;
        const std::optional<TLSIdentity> identity = TLSIdentity::loadExisting(fixture.keychain);
        QVERIFY(identity.has_value());

        ConnectionHolder holder(kind, host, port, kAbandoned / int(abandoning.size()), abandoning);
        QTRY_VERIFY_WITH_TIMEOUT(holder.held().has_value(), kWait);
        QCOMPARE(holder.held(), std::optional<int>(kAbandoned));
        // The server took as many as its opening room holds.
        QTRY_VERIFY_WITH_TIMEOUT(fixture.server.connectionCount() >= limits.maxOpeningConnections, kWait);

        TrustingClient phone(identity->certificate, device, host, port, token);
        TrustingClient own(identity->certificate, thisComputer, thisComputer, port, token);
        QTRY_VERIFY2_WITH_TIMEOUT(phone.outcome() && own.outcome(),
                                  qPrintable(QStringLiteral("device: %1; this computer: %2; %3 connections open")
                                                 .arg(phone.outcome().value_or(QStringLiteral("waiting")),
                                                      own.outcome().value_or(QStringLiteral("waiting")))
                                                 .arg(fixture.server.connectionCount())),
                                  kWait);
        QCOMPARE(phone.outcome().value(), QStringLiteral("HTTP/1.1 200 OK"));
        QCOMPARE(own.outcome().value(), QStringLiteral("HTTP/1.1 200 OK"));
        qInfo().noquote() << QStringLiteral("answered after %1 ms (device) and %2 ms (this computer)")
                                 .arg(phone.elapsedMs())
                                 .arg(own.elapsedMs());
        // Served beside them: the abandoned handshakes are still held, no
        // more of them than the room and its margin.
        const int open = fixture.server.connectionCount();
        QVERIFY2(open >= limits.maxOpeningConnections, qPrintable(QString::number(open)));
        QVERIFY2(open <= 2 * limits.maxOpeningConnections + 2, qPrintable(QString::number(open)));
    }
};

TOVIMBLE_TEST(AbandonedHandshakeTest)
#include "AbandonedHandshakeTest.moc"

#include "LocalServerFixture.h"
#include "TestRegistry.h"

using namespace lstest;

// Connections that have not shown a paired device's token (handshakes,
// requests, sessions not yet paired) neither last nor keep anyone out: the
// paired devices and this computer always get in, however many are held.
class ConnectionRoomTest : public QObject {
    Q_OBJECT

    static constexpr int kWait = 30000;

private slots:
    // A session without a token pairs within its time or is closed; one
    // that paired stays.
    void anUnpairedSessionPairsInTimeOrIsClosed()
    {
        LocalServer::Limits limits;
        limits.unpairedSessionMs = 1500;
        ServerFixture fixture(limits);
        WebSocketClient idle(fixture.wsURL());
        WebSocketClient pairing(fixture.wsURL());
        QTRY_VERIFY_WITH_TIMEOUT(idle.saw("OPEN") && pairing.saw("OPEN"), kWait);
        pairing.send(sendLine("pairingRequest", {{"pin", fixture.pairing.currentPIN()}, {"deviceName", "Tab"}}));
        QTRY_VERIFY_WITH_TIMEOUT(!pairing.messages("conversationList").isEmpty(), kWait);

        QTRY_COMPARE_WITH_TIMEOUT(idle.closeLine().value_or(QString()), QStringLiteral("CLOSED 1008"), kWait);
        QCOMPARE(fixture.server.webSocketCount(), 1);
        fixture.server.publishProcessing(true);
        QTRY_COMPARE_WITH_TIMEOUT(pairing.messages("agentStatus").size(), 2, kWait);
        QVERIFY(!pairing.closed());
    }

    // Connections held open by the hundred, from this computer or from 8
    // addresses (loopback; the network over IPv4 and IPv6), at every stage
    // before a token: the paired device still connects and is served, and
    // so does a request from this computer, every time.
    void heldConnectionsKeepNobodyOut_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("network");
        QTest::addColumn<int>("fromThisComputer");  // loopback addresses holding, from 127.0.0.1 on
        QTest::newRow("unpaired sessions from this computer's address") << "ws" << false << 1;
        QTest::newRow("unpaired sessions from 8 loopback addresses") << "ws" << false << 8;
        QTest::newRow("half-open TLS from 8 loopback addresses") << "tcp" << false << 8;
        QTest::newRow("idle TLS from 8 loopback addresses") << "tls" << false << 8;
        QTest::newRow("unpaired sessions from the network and loopback") << "ws" << true << 6;
        QTest::newRow("half-open TLS from the network and loopback") << "tcp" << true << 6;
    }
    void heldConnectionsKeepNobodyOut()
    {
        QFETCH(QString, kind);
        QFETCH(bool, network);
        QFETCH(int, fromThisComputer);
        LocalServer::Limits limits;
        // Held half-open handshakes and sessions stay for the whole test.
        limits.handshakeTimeoutMs = 120000;
        limits.unpairedSessionMs = 120000;
        ServerFixture fixture(limits);
        QStringList own;
        if (network) {
            own = networkAddresses();
            if (own.isEmpty())
                QSKIP("this computer has no network addresses of both families");
            fixture.server.stop();
            fixture.server.start(0, true);
        }
        const int port = fixture.server.assignedPort();
        const QString token = fixture.pairing.pair(QStringLiteral("Phone")).pairingToken;

        // 16 from each address: as many as one address and all together
        // could hold before.
        std::vector<std::unique_ptr<ConnectionHolder>> holders;
        holders.push_back(std::make_unique<ConnectionHolder>(kind, QStringLiteral("127.0.0.1"), port, 16,
                                                             loopbackSources(1, fromThisComputer)));
        if (network) {
            holders.push_back(std::make_unique<ConnectionHolder>(kind, own[0], port, 16, QStringList{own[0]}));
            holders.push_back(std::make_unique<ConnectionHolder>(kind, own[1], port, 16, QStringList{own[1]}));
        }
        for (const auto& holder : holders)
            QTRY_VERIFY_WITH_TIMEOUT(holder->held().has_value(), kWait);
        if (kind == QLatin1String("ws"))
            QVERIFY(fixture.server.webSocketCount() <= limits.maxUnprovenConnections * (network ? 2 : 1));

        // The paired device, over IPv6 from the network where it is open.
        const QString deviceHost = network ? urlHost(own[1]) : QStringLiteral("127.0.0.1");
        WebSocketClient device(QStringLiteral("wss://%1:%2/ws?token=%3").arg(deviceHost).arg(port).arg(token));
        QTRY_VERIFY_WITH_TIMEOUT(!device.messages("conversationList").isEmpty() || device.closed(), kWait);
        QVERIFY(!device.messages("conversationList").isEmpty());
        for (int i = 0; i < 10; ++i)
            QCOMPARE(fixture.curl("/api/status", {"--max-time", "20"}).status, 200);
        // The device's session outlasts what came after it.
        fixture.server.publishProcessing(true);
        QTRY_COMPARE_WITH_TIMEOUT(device.messages("agentStatus").size(), 2, kWait);
    }
};

TOVIMBLE_TEST(ConnectionRoomTest)
#include "ConnectionRoomTest.moc"

#include "daemon/ResourceGovernor.h"
#include "core/UuidText.h"
#include "localserver/SyncEnvelope.h"

#include "LocalServerFixture.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <QSslConfiguration>
#include <QWebSocket>

using lstest::ServerFixture;
using lstest::WebSocketClient;

namespace {

QString envelope(const QString& type, const QJsonObject& data = {})
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"type", type}, {"data", data}}).toJson(QJsonDocument::Compact));
}

constexpr int kWait = 20000;

} // namespace

// The sync channel with a real WebSocket client (python3-websockets).
class LocalServerWebSocketTest : public QObject {
    Q_OBJECT

private slots:
    // A paired device gets the state at once, follows a reply as it
    // streams and sees the finished conversation.
    void aTokenHolderFollowsAReply()
    {
        ServerFixture fixture;
        const QString token = fixture.pairing.pair(QStringLiteral("Phone")).pairingToken;
        WebSocketClient client(fixture.wsURL("?token=" + token));
        QTRY_VERIFY_WITH_TIMEOUT(client.messages("conversationList").size() == 1, kWait);
        QCOMPARE(client.messages("agentStatus").first().value("data").toObject().value("isProcessing").toBool(), false);
        QCOMPARE(fixture.server.authenticatedWebSocketCount(), 1);

        client.send("SEND " + envelope("sendMessage", {{"text", "Tell me"}, {"conversationID", QJsonValue::Null}}));
        QTRY_VERIFY_WITH_TIMEOUT(!client.messages("conversationDetail").isEmpty(), kWait);
        QCOMPARE(fixture.chat.turns.first().first, QStringLiteral("Tell me"));
        const QList<QJsonObject> deltas = client.messages("streamingDelta");
        QVERIFY(!deltas.isEmpty());
        QCOMPARE(deltas.last().value("data").toObject().value("text").toString(), "Hello from the agent");
        const QList<QJsonObject> statuses = client.messages("agentStatus");
        QVERIFY(statuses.size() >= 3);
        QCOMPARE(statuses.at(1).value("data").toObject().value("isProcessing").toBool(), true);
        QCOMPARE(statuses.last().value("data").toObject().value("isProcessing").toBool(), false);
        const QJsonObject detail = client.messages("conversationDetail").first().value("data").toObject();
        QCOMPARE(detail.value("id").toString(), uuidText(fixture.chat.turns.first().second));

        // A message in fragments arrives whole; a conversation the device
        // chooses opens in the window too (its turn's did not); the
        // window's own stream reaches the device.
        QVERIFY(fixture.chat.opened.isEmpty());
        QString fragments = envelope("selectConversation", {{"conversationID", detail.value("id")}});
        fragments.insert(20, u'|');
        client.send("SENDFRAG " + fragments);
        QTRY_VERIFY_WITH_TIMEOUT(client.messages("conversationDetail").size() == 2, kWait);
        QCOMPARE(fixture.chat.opened.size(), 1);
        fixture.server.publishStreamingText(QStringLiteral("window text"), std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(client.messages("streamingDelta").last().value("data").toObject().value("text") == "window text", kWait);
        client.send("SEND " + envelope("cancelRequest"));
        QTRY_COMPARE_WITH_TIMEOUT(fixture.chat.stops, 1, kWait);
    }

    // Before a valid token only pairing is served: nothing is broadcast to
    // the socket, anything else closes it with 1008.
    void withoutATokenOnlyPairing()
    {
        ServerFixture fixture;
        const QString token = fixture.pairing.pair(QStringLiteral("Phone")).pairingToken;
        WebSocketClient holder(fixture.wsURL("?token=" + token));
        WebSocketClient stranger(fixture.wsURL());
        QTRY_VERIFY_WITH_TIMEOUT(stranger.saw("OPEN") && !holder.messages("conversationList").isEmpty(), kWait);
        fixture.server.publishProcessing(true);
        QTRY_VERIFY_WITH_TIMEOUT(holder.messages("agentStatus").size() == 2, kWait);
        QVERIFY(stranger.messages("agentStatus").isEmpty());

        stranger.send("SEND " + envelope("requestConversationList"));
        QTRY_COMPARE_WITH_TIMEOUT(stranger.closeLine().value_or(QString()), QStringLiteral("CLOSED 1008"), kWait);
        QVERIFY(stranger.messages("conversationList").isEmpty());

        WebSocketClient sender(fixture.wsURL());
        QTRY_VERIFY_WITH_TIMEOUT(sender.saw("OPEN"), kWait);
        sender.send("SEND " + envelope("sendMessage", {{"text", "sneaky"}}));
        QTRY_COMPARE_WITH_TIMEOUT(sender.closeLine().value_or(QString()), QStringLiteral("CLOSED 1008"), kWait);
        QVERIFY(fixture.chat.turns.isEmpty());

        WebSocketClient wrongToken(fixture.wsURL("?token=" + QString(64, u'a')));
        QTRY_COMPARE_WITH_TIMEOUT(wrongToken.closeLine().value_or(QString()), QStringLiteral("CLOSED 1008"), kWait);
    }

    // Pairing over the socket: a wrong PIN is refused, the right one makes
    // the session a token holder.
    void pairingOverTheSocket()
    {
        ServerFixture fixture;
        WebSocketClient client(fixture.wsURL());
        QTRY_VERIFY_WITH_TIMEOUT(client.saw("OPEN"), kWait);
        client.send("SEND " + envelope("pairingRequest", {{"pin", "wrong"}, {"deviceName", "Tab"}}));
        QTRY_VERIFY_WITH_TIMEOUT(client.messages("pairingResponse").size() == 1, kWait);
        QCOMPARE(client.messages("pairingResponse").first().value("data").toObject().value("success").toBool(), false);
        client.send("SEND " + envelope("pairingRequest", {{"pin", fixture.pairing.currentPIN()}, {"deviceName", "Tab"}}));
        QTRY_VERIFY_WITH_TIMEOUT(!client.messages("conversationList").isEmpty(), kWait);
        const QJsonObject answer = client.messages("pairingResponse").last().value("data").toObject();
        QVERIFY(answer.value("success").toBool());
        QVERIFY(fixture.pairing.validate(answer.value("token").toString()));
        QCOMPARE(fixture.server.authenticatedWebSocketCount(), 1);
    }

    // An unpaired device's open socket is closed: on its next message and
    // by the periodic check when it stays quiet.
    void unpairedDevicesAreCutOff()
    {
        LogCapture log;
        LocalServer::Limits limits;
        limits.tokenRecheckMs = 200;
        ServerFixture fixture(limits);
        const PairedDevice quiet = fixture.pairing.pair(QStringLiteral("Quiet"));
        const PairedDevice talker = fixture.pairing.pair(QStringLiteral("Talker"));
        WebSocketClient quietClient(fixture.wsURL(), "Bearer " + quiet.pairingToken);
        WebSocketClient talkerClient(fixture.wsURL("?token=" + talker.pairingToken));
        QTRY_VERIFY_WITH_TIMEOUT(!quietClient.messages("agentStatus").isEmpty()
                                     && !talkerClient.messages("agentStatus").isEmpty(),
                                 kWait);
        fixture.pairing.unpair(quiet.id);
        QTRY_COMPARE_WITH_TIMEOUT(quietClient.closeLine().value_or(QString()), QStringLiteral("CLOSED 1008"), kWait);
        QCOMPARE(log.count("com.tovimble.app.vm", "WebSocket token revoked for"), 1);
        QVERIFY(!talkerClient.closed());
        fixture.server.publishProcessing(true);
        QTRY_VERIFY_WITH_TIMEOUT(talkerClient.messages("agentStatus").size() == 2, kWait);
    }

    // Unpairing a device closes its open sockets at once, whatever else
    // opens them again: nothing sent after it reaches the device, neither
    // over its live channel nor as the rest of an answer still under way,
    // while another device's channel stays and hears it.
    void unpairingClosesTheDevicesSocketsAtOnce_data()
    {
        QTest::addColumn<bool>("answer");
        QTest::newRow("its live channel") << false;
        QTest::newRow("an answer being written to it") << true;
    }
    void unpairingClosesTheDevicesSocketsAtOnce()
    {
        QFETCH(bool, answer);
        LocalServer::Limits limits;
        limits.tokenRecheckMs = 3600000;  // nothing but the unpairing looks again
        limits.readTimeoutMs = 120000;    // an answer waits for its reader
        ServerFixture fixture(limits);
        const PairedDevice gone = fixture.pairing.pair(QStringLiteral("Gone"));
        const PairedDevice kept = fixture.pairing.pair(QStringLiteral("Kept"));
        WebSocketClient keptClient(fixture.wsURL("?token=" + kept.pairingToken));
        QTRY_VERIFY_WITH_TIMEOUT(!keptClient.messages("agentStatus").isEmpty(), kWait);
        if (answer) {
            Conversation large = Conversation::make();
            large.appendMessage(AssistantMessage::make(MessageRole::assistant, QString(16 << 20, u'x')));
            fixture.store.save(large);
            lstest::HeldAnswer reader(fixture.server.assignedPort(), "/api/conversations/" + uuidText(large.id),
                                      "Bearer " + gone.pairingToken);
            // Its 16 MiB answer is built before a byte goes: slow beside load.
            QVERIFY(reader.waiting(limits.readTimeoutMs));
            fixture.pairing.unpair(gone.id);
            const QString finished = reader.finish(kWait);
            QVERIFY2(!finished.endsWith(QLatin1String("WHOLE")), qPrintable(finished));
            QVERIFY2(finished.contains(QLatin1String("CUT")) || finished.startsWith(QLatin1String("FAILED")),
                     qPrintable(finished));
        } else {
            WebSocketClient goneClient(fixture.wsURL(), "Bearer " + gone.pairingToken);
            QTRY_VERIFY_WITH_TIMEOUT(!goneClient.messages("agentStatus").isEmpty(), kWait);
            fixture.pairing.unpair(gone.id);
            fixture.server.publishProcessing(true);
            QTRY_VERIFY_WITH_TIMEOUT(keptClient.messages("agentStatus").size() == 2 && goneClient.closed(), kWait);
            QCOMPARE(goneClient.closeLine().value_or(QString()), QStringLiteral("CLOSED 1008"));
            QCOMPARE(goneClient.messages("agentStatus").size(), 1);
        }
        QCOMPARE(fixture.server.authenticatedWebSocketCount(), 1);
        QVERIFY(!keptClient.closed());
    }

    // A closed session gives its connection back: far more sessions than
    // one address may hold at once come and go, through an off and on, and
    // the address still pairs.
    void closedSessionsGiveTheirConnectionsBack()
    {
        ServerFixture fixture;
        for (int i = 0; i < 40; ++i) {
            if (i == 20) {
                fixture.server.stop();
                fixture.server.start(0);
            }
            QWebSocket socket;
            QSslConfiguration tls = socket.sslConfiguration();
            tls.setPeerVerifyMode(QSslSocket::VerifyNone);
            socket.setSslConfiguration(tls);
            socket.open(QUrl(fixture.wsURL()));
            QTRY_VERIFY2_WITH_TIMEOUT(socket.state() == QAbstractSocket::ConnectedState, qPrintable(QString::number(i)),
                                      kWait);
            QTRY_COMPARE_WITH_TIMEOUT(fixture.server.webSocketCount(), 1, kWait);
            socket.close();
            QTRY_COMPARE_WITH_TIMEOUT(fixture.server.webSocketCount(), 0, kWait);
        }
        WebSocketClient client(fixture.wsURL());
        QTRY_VERIFY_WITH_TIMEOUT(client.saw("OPEN"), kWait);
        client.send("SEND " + envelope("pairingRequest", {{"pin", fixture.pairing.currentPIN()}, {"deviceName", "Tab"}}));
        QTRY_VERIFY_WITH_TIMEOUT(!client.messages("conversationList").isEmpty(), kWait);
        QVERIFY(client.messages("pairingResponse").last().value("data").toObject().value("success").toBool());
    }

    // The device's own turn streams through the window too (the app
    // mirrors the window's stream to the devices); each update reaches the
    // device once.
    void eachStreamedUpdateArrivesOnce()
    {
        ServerFixture fixture;
        fixture.chat.holdTurns = true;
        const QString token = fixture.pairing.pair(QStringLiteral("Phone")).pairingToken;
        WebSocketClient client(fixture.wsURL("?token=" + token));
        QTRY_VERIFY_WITH_TIMEOUT(client.messages("conversationList").size() == 1, kWait);
        client.send("SEND " + envelope("sendMessage", {{"text", "Tell me"}, {"conversationID", QJsonValue::Null}}));
        const auto texts = [&] {
            QStringList found;
            for (const QJsonObject& delta : client.messages("streamingDelta"))
                found.append(delta.value("data").toObject().value("text").toString());
            return found;
        };
        QTRY_VERIFY_WITH_TIMEOUT(texts().contains("Hello from the agent"), kWait);
        fixture.server.publishStreamingText(QStringLiteral("Hello from the agent"), std::nullopt);
        fixture.chat.holdTurns = false;
        QTRY_VERIFY_WITH_TIMEOUT(!client.messages("conversationDetail").isEmpty(), kWait);
        QCOMPARE(texts().count("Hello from the agent"), 1);
    }

    // Sessions that send pings or pairing requests without end and never
    // read what comes back make the server hold no more than its cap for
    // each, and are dropped.
    void aPeerThatDoesNotReadIsDropped_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("pings") << "ping";
        QTest::newRow("pairing requests, refused") << "pair";
    }
    void aPeerThatDoesNotReadIsDropped()
    {
        QFETCH(QString, kind);
        LocalServer::Limits limits;
        limits.unpairedSessionMs = 600000;  // only what they cannot take ends them
        ServerFixture fixture(limits);
        constexpr int kSessions = 8;
        lstest::Flood flood(kind, fixture.server.assignedPort(), kSessions);
        QTRY_VERIFY_WITH_TIMEOUT(flood.open() || flood.failed(), kWait);
        QVERIFY2(flood.open(), qPrintable(flood.failed().value_or(QString())));
        // What one unread session may leave unsent, and the last message
        // that went past it.
        const qint64 bound = kSessions * (limits.maxUnsentUnpairedBytes + 4096);
        // The process's own memory stops the wait too: a server that holds
        // without bound would take the machine's.
        const auto residentBytes = [] { return qint64(ResourceGovernor::readOwnProcess().residentBytes.value_or(0)); };
        const qint64 resident = residentBytes();
        const auto grown = [&] { return residentBytes() - resident; };
        QTRY_VERIFY_WITH_TIMEOUT(flood.dropped() || fixture.server.mostUnsentBytes() > bound || grown() > (512 << 20),
                                 kWait);
        QVERIFY2(flood.dropped(), qPrintable(QStringLiteral("held %1 bytes unsent, grew by %2 bytes")
                                                 .arg(fixture.server.mostUnsentBytes())
                                                 .arg(grown())));
        QVERIFY2(fixture.server.mostUnsentBytes() <= bound, qPrintable(QString::number(fixture.server.mostUnsentBytes())));
        QTRY_COMPARE_WITH_TIMEOUT(fixture.server.connectionCount(), 0, kWait);
        QCOMPARE(fixture.server.webSocketCount(), 0);
        QCOMPARE(fixture.server.unsentBytes(), 0);
    }

    // A session the server closes goes on the wire even when its peer
    // never answers the close: its connection counts until the close's
    // wait is over, then its socket is gone.
    void aClosedSessionIsClosedOnTheWire_data()
    {
        QTest::addColumn<int>("closeWaitMs");
        QTest::newRow("within its wait") << 600000;
        QTest::newRow("after its wait") << 200;
    }
    void aClosedSessionIsClosedOnTheWire()
    {
        QFETCH(int, closeWaitMs);
        LocalServer::Limits limits;
        limits.unpairedSessionMs = 300;
        limits.closeWaitMs = closeWaitMs;
        ServerFixture fixture(limits);
        constexpr int kSessions = 8;
        lstest::Flood flood(QStringLiteral("idle"), fixture.server.assignedPort(), kSessions);
        QTRY_VERIFY_WITH_TIMEOUT(flood.open() || flood.failed(), kWait);
        QVERIFY2(flood.open(), qPrintable(flood.failed().value_or(QString())));
        QTRY_COMPARE_WITH_TIMEOUT(fixture.server.webSocketCount(), 0, kWait);
        if (closeWaitMs > kWait)
            QCOMPARE(fixture.server.connectionCount(), kSessions);
        else
            QTRY_COMPARE_WITH_TIMEOUT(fixture.server.connectionCount(), 0, kWait);
    }

    // The sessions' network, TLS and frames are not the window's: while
    // the window's thread is busy, a paired device's and 16 unpaired
    // sessions' pings are all answered.
    void sessionsAreServedWhileTheWindowIsBusy()
    {
        LocalServer::Limits limits;
        limits.unpairedSessionMs = 600000;
        limits.maxUnprovenPerAddress = limits.maxUnprovenConnections;  // all from 127.0.0.1
        ServerFixture fixture(limits);
        const QString token = fixture.pairing.pair(QStringLiteral("Phone")).pairingToken;
        std::vector<std::unique_ptr<WebSocketClient>> clients;
        clients.push_back(std::make_unique<WebSocketClient>(fixture.wsURL("?token=" + token)));
        for (int i = 0; i < 16; ++i)
            clients.push_back(std::make_unique<WebSocketClient>(fixture.wsURL()));
        for (const auto& client : clients)
            QTRY_VERIFY_WITH_TIMEOUT(client->saw("OPEN"), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!clients.front()->messages("conversationList").isEmpty(), kWait);

        // This thread is the window's; it turns no event until all answered.
        for (const auto& client : clients)
            client->send(QStringLiteral("PING 20"));
        int answered = 0;
        const QDeadlineTimer deadline(kWait);
        for (const auto& client : clients)
            answered += client->waitBlocking(QStringLiteral("PONGED 20"), deadline) ? 1 : 0;
        QCOMPARE(answered, int(clients.size()));
        QCOMPARE(fixture.server.webSocketCount(), int(clients.size()));
    }

    void expiredSessionsAreClosed()
    {
        LocalServer::Limits limits;
        limits.sessionLifetimeSeconds = 1;
        limits.tokenRecheckMs = 100;
        ServerFixture fixture(limits);
        const QString token = fixture.pairing.pair(QStringLiteral("Phone")).pairingToken;
        WebSocketClient client(fixture.wsURL("?token=" + token));
        QTRY_COMPARE_WITH_TIMEOUT(client.closeLine().value_or(QString()), QStringLiteral("CLOSED 1008"), kWait);
    }

    // A device's message to a stored conversation waits for it to be read;
    // a device unpaired or a server stopped meanwhile starts no turn, over
    // the socket as over a request.
    void aMessageWhoseDeviceWentWhileItWaitedStartsNothing_data()
    {
        QTest::addColumn<bool>("overSocket");
        QTest::addColumn<bool>("stopped");
        QTest::newRow("over the socket, the device unpaired") << true << false;
        QTest::newRow("over the socket, the server stopped") << true << true;
        QTest::newRow("a request, the device unpaired") << false << false;
        QTest::newRow("a request, the server stopped") << false << true;
    }
    void aMessageWhoseDeviceWentWhileItWaitedStartsNothing()
    {
        QFETCH(bool, overSocket);
        QFETCH(bool, stopped);
        ServerFixture fixture;
        const PairedDevice device = fixture.pairing.pair(QStringLiteral("Phone"));
        Conversation stored = Conversation::make();
        stored.appendMessage(AssistantMessage::make(MessageRole::user, QStringLiteral("Earlier")));
        fixture.store.save(stored);
        bool went = false;
        fixture.chat.whenAsked = [&] {
            if (stopped)
                fixture.server.stop();
            else
                fixture.pairing.unpair(device.id);
            went = true;
        };

        const QJsonObject message{{"text", "Go on"}, {"conversationID", uuidText(stored.id)}};
        if (overSocket) {
            WebSocketClient client(fixture.wsURL(), "Bearer " + device.pairingToken);
            QTRY_VERIFY_WITH_TIMEOUT(!client.messages("agentStatus").isEmpty(), kWait);
            client.send("SEND " + envelope("sendMessage", message));
            QTRY_VERIFY_WITH_TIMEOUT(went && client.closed(), kWait);
        } else {
            fixture.post("/api/send", QJsonDocument(message).toJson(QJsonDocument::Compact),
                         ServerFixture::bearer(device.pairingToken));
            QVERIFY(went);
        }
        // The read has come back.
        QTRY_COMPARE_WITH_TIMEOUT(fixture.store.asyncOperationsUnderWay(), 0, kWait);
        QVERIFY(fixture.chat.turns.isEmpty());
    }
};

TOVIMBLE_TEST(LocalServerWebSocketTest)
#include "LocalServerWebSocketTest.moc"

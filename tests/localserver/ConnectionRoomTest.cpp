#include "FakeHttpServer.h"
#include "LocalServerFixture.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>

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
        // The pairing session opens under a limit no busy machine reaches,
        // the idle one under a short one: each session keeps the limit it
        // opened with.
        LocalServer::Limits limits;
        limits.unpairedSessionMs = 120000;
        ServerFixture fixture(limits);
        WebSocketClient pairing(fixture.wsURL());
        QTRY_VERIFY_WITH_TIMEOUT(pairing.saw("OPEN"), kWait);
        limits.unpairedSessionMs = 1500;
        fixture.server.setLimits(limits);
        WebSocketClient idle(fixture.wsURL());
        QTRY_VERIFY_WITH_TIMEOUT(idle.saw("OPEN"), kWait);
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
        QTest::newRow("half-sent requests from 16 loopback addresses") << "partial" << false << 16;
        QTest::newRow("half-sent frames from 16 loopback addresses") << "frame" << false << 16;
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
        if (kind == QLatin1String("ws") || kind == QLatin1String("frame"))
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

    // An answer still being written when partial requests from the same
    // address fill the room after it: one of those is closed, and the
    // whole answer arrives. Here a paired device's, served from the waiting
    // room because the devices' room is full.
    void anAnswerInFlightIsNotClosedForRoom()
    {
        LocalServer::Limits limits;
        limits.maxConnections = 0;
        limits.readTimeoutMs = 120000;  // the answer waits for its reader
        ServerFixture fixture(limits);
        const int port = fixture.server.assignedPort();
        const QString token = fixture.pairing.pair(QStringLiteral("Phone")).pairingToken;
        Conversation large = Conversation::make();
        large.appendMessage(AssistantMessage::make(MessageRole::assistant, QString(16 << 20, u'x')));
        fixture.store.save(large);

        HeldAnswer reader(port, QStringLiteral("/api/conversations/") + large.id.toString(QUuid::WithoutBraces),
                          QStringLiteral("Bearer ") + token);
        QVERIFY(reader.waiting(kWait));

        // The rest of the address's share, each with its request begun.
        ConnectionHolder partial(QStringLiteral("partial"), QStringLiteral("127.0.0.1"), port,
                                 limits.maxUnprovenPerAddress - 1, {QStringLiteral("127.0.0.1")});
        QTRY_VERIFY_WITH_TIMEOUT(partial.held().has_value(), kWait);
        QCOMPARE(fixture.server.connectionsClosedForRoom(), 0);
        ConnectionHolder over(QStringLiteral("tls"), QStringLiteral("127.0.0.1"), port, 1, {QStringLiteral("127.0.0.1")});
        QTRY_VERIFY_WITH_TIMEOUT(over.held().has_value(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(fixture.server.connectionsClosedForRoom(), 1, kWait);

        const QString finished = reader.finish(kWait);
        const QRegularExpressionMatch answer =
            QRegularExpression(QStringLiteral("^STATUS (\\d+) BYTES (\\d+) (\\w+)$")).match(finished);
        QVERIFY2(answer.hasMatch(), qPrintable(finished));
        QCOMPARE(answer.captured(1), QStringLiteral("200"));
        QCOMPARE(answer.captured(3), QStringLiteral("WHOLE"));
        QVERIFY(answer.captured(2).toLongLong() > 16 << 20);
    }

    // The paired device's client, busy between its TLS handshake and its
    // request, is not taken for an idle one: idle connections from its
    // address fill the room after it, and its request is served.
    void aDeviceSlowToSendItsRequestIsServed()
    {
        LocalServer::Limits limits;
        // Its moment outlasts any busy machine.
        limits.handshakeGraceMs = 600000;
        ServerFixture fixture(limits);
        const int port = fixture.server.assignedPort();
        const QString token = fixture.pairing.pair(QStringLiteral("Phone")).pairingToken;
        HeldAnswer device(port, QStringLiteral("/api/status"), QStringLiteral("Bearer ") + token,
                          HeldAnswer::Pause::beforeRequest);
        QVERIFY(device.waiting(kWait));

        const QString host = QStringLiteral("127.0.0.1");
        ConnectionHolder idle(QStringLiteral("tls"), host, port, limits.maxUnprovenPerAddress, {host});
        QTRY_VERIFY_WITH_TIMEOUT(idle.held().has_value(), kWait);
        // Served after them: the server has taken them all.
        QCOMPARE(servedOf(host, port, QStringLiteral("/api/status"), 1), 1);
        const QString finished = device.finish(kWait);
        QVERIFY2(finished.startsWith(QStringLiteral("STATUS 200 ")), qPrintable(finished));
    }

    // Connections given their moment still fill a side's room no further
    // than twice its size: past it, one of them goes for each newcomer.
    void connectionsInTheirMomentStayBounded()
    {
        LocalServer::Limits limits;
        limits.handshakeGraceMs = 600000;
        limits.maxUnprovenConnections = 8;
        limits.maxUnprovenPerAddress = 2;
        ServerFixture fixture(limits);
        const int port = fixture.server.assignedPort();
        const QString host = QStringLiteral("127.0.0.1");
        // From two addresses, 20 in all.
        constexpr int kPerAddress = 10;
        ConnectionHolder idle(QStringLiteral("tls"), host, port, kPerAddress, loopbackSources(1, 2));
        QTRY_COMPARE_WITH_TIMEOUT(idle.held(), std::optional<int>(2 * kPerAddress), kWait);
        // The request after them is a newcomer too.
        QCOMPARE(servedOf(host, port, QStringLiteral("/api/status"), 1), 1);
        QCOMPARE(fixture.server.connectionsClosedForRoom(), 2 * kPerAddress + 1 - 2 * limits.maxUnprovenConnections);
    }

private:
    // A server with a small opening room and the crowd client, its
    // connections all begun while the server's network thread was held: the
    // server has not looked at them yet.
    struct Crowd {
        static LocalServer::Limits smallRoom()
        {
            LocalServer::Limits limits;
            limits.maxOpeningConnections = 4;
            // Its handshakes, all begun, stay spared until the client goes,
            // however slowly a busy machine looks at them.
            limits.handshakeGraceMs = 600000;
            limits.handshakeTimeoutMs = 600000;
            return limits;
        }
        explicit Crowd(const LocalServer::Limits& limits = smallRoom()) : fixture(limits) {}
        ServerFixture fixture;
        QProcess client;
        QByteArray printed;
        ~Crowd()
        {
            client.kill();
            client.waitForFinished();
        }
    };
    static void startCrowd(Crowd& crowd)
    {
        const std::unique_ptr<NetworkHold> held = NetworkHold::of(crowd.fixture.server);
        QVERIFY(held);
        crowd.client.start(kPython, {QStringLiteral(TOVIMBLE_LOCALSERVER_CLIENT), QStringLiteral("crowd"),
                                     QStringLiteral("127.0.0.1"), QString::number(crowd.fixture.server.assignedPort()),
                                     QString::number(2 * Crowd::smallRoom().maxOpeningConnections)});
        while (!crowd.printed.contains("SENT\n") && crowd.client.waitForReadyRead(kWait))
            crowd.printed += crowd.client.readAllStandardOutput();
        QVERIFY2(crowd.printed.contains("SENT\n"), crowd.printed + crowd.client.readAllStandardError());
    }

private slots:
    // The server fell behind: this computer's connection and then more than
    // the room holds came in, each with its handshake begun, before it
    // could look. None is closed while its bytes wait for the server; the
    // first is served, and so is a request after them.
    void aConnectionWaitingForTheServerIsNotClosedForRoom()
    {
        Crowd crowd;
        startCrowd(crowd);
        if (QTest::currentTestFailed())
            return;
        ServerFixture& fixture = crowd.fixture;

        QByteArray& printed = crowd.printed;
        QTRY_VERIFY_WITH_TIMEOUT((printed += crowd.client.readAllStandardOutput()).contains("STATUS")
                                     || printed.contains("FAILED") || crowd.client.state() == QProcess::NotRunning,
                                 kWait);
        QVERIFY2(printed.contains("STATUS 200"), printed);
        QCOMPARE(fixture.server.connectionsClosedForRoom(), 0);
        // The crowd goes; the request after it is served.
        crowd.client.closeWriteChannel();
        QCOMPARE(servedOf(QStringLiteral("127.0.0.1"), fixture.server.assignedPort(), QStringLiteral("/api/status"), 1), 1);
    }

    // Stopped while new connections wait in the system's queue, the server
    // starts again and serves. The crowd fills the room and its margin with
    // handshakes the server has not looked at, and the held listener does
    // not look again before the stop.
    void aServerHoldingNewConnectionsStopsAndStartsAgain()
    {
        LocalServer::Limits limits = Crowd::smallRoom();
        limits.acceptRetryMs = 600000;
        Crowd crowd(limits);
        startCrowd(crowd);
        if (QTest::currentTestFailed())
            return;
        ServerFixture& fixture = crowd.fixture;
        QTRY_VERIFY_WITH_TIMEOUT(fixture.server.isHoldingConnections(), kWait);
        fixture.server.stop();
        fixture.server.start(0);
        QVERIFY(!fixture.server.isHoldingConnections());
        QCOMPARE(servedOf(QStringLiteral("127.0.0.1"), fixture.server.assignedPort(), QStringLiteral("/api/status"), 1), 1);
    }

private:
    static void addChurn()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("addresses");  // from 127.0.0.1 on, or IPv6 sources on the network
        QTest::addColumn<int>("perAddress");
    }

    // The churner's connections opened; then ten requests from this computer
    // and ten, with the device's session open, from the paired device: every
    // one of them is served, and the session stays.
    void expectServedDuringChurn(bool network)
    {
        QFETCH(QString, kind);
        QFETCH(int, addresses);
        QFETCH(int, perAddress);
        ServerFixture fixture;
        QString host = QStringLiteral("127.0.0.1");
        QStringList sources = loopbackSources(1, addresses);
        if (network && !openToOwnNetwork(fixture, addresses, host, sources))
            QSKIP("needs root, for a network of the test's own with many IPv6 addresses");
        const int port = fixture.server.assignedPort();
        const QString token = fixture.pairing.pair(QStringLiteral("Phone")).pairingToken;

        Churner churner(kind, host, port, perAddress, sources);
        QTRY_VERIFY_WITH_TIMEOUT(churner.churning() || churner.ended(), kWait);
        QVERIFY2(churner.churning(), qPrintable(churner.ended().value_or(QString())));
        QCOMPARE(servedOf(QStringLiteral("127.0.0.1"), port, QStringLiteral("/api/status"), 10), 10);
        WebSocketClient device(QStringLiteral("wss://%1:%2/ws?token=%3").arg(urlHost(host)).arg(port).arg(token));
        QTRY_VERIFY_WITH_TIMEOUT(!device.messages("conversationList").isEmpty() || device.closed(), kWait);
        QVERIFY(!device.messages("conversationList").isEmpty());
        QCOMPARE(servedOf(host, port, QStringLiteral("/api/status"), 10, QStringLiteral("Bearer ") + token), 10);
        fixture.server.publishProcessing(true);
        QTRY_COMPARE_WITH_TIMEOUT(device.messages("agentStatus").size(), 2, kWait);
        QVERIFY(!device.closed());
    }

private slots:
    // Connections opened again the moment they end, from this computer's
    // own address, at every stage before a token and past the rooms: this computer's requests and the paired
    // device's are all served, and the device's session stays.
    void churnOnThisComputerKeepsNobodyOut_data()
    {
        addChurn();
        QTest::newRow("plain TCP from this computer's address") << "tcp" << 1 << 16;
        QTest::newRow("plain TCP from this computer's address, past the room") << "tcp" << 1 << 160;
        QTest::newRow("abandoned handshakes, past the room") << "refuse" << 1 << 80;
        QTest::newRow("connections reset at once, past the room") << "rst" << 1 << 64;
        QTest::newRow("idle TLS from this computer's address, past the room") << "tls" << 1 << 48;
        QTest::newRow("unpaired sessions from this computer's address, past the room") << "ws" << 1 << 48;
    }
    void churnOnThisComputerKeepsNobodyOut() { expectServedDuringChurn(false); }

    // This computer's connection whose first bytes come late (its client
    // busy between connecting and its handshake) while abandoned handshakes
    // from its address churn past the room: it is not closed for them, and
    // it is served once it speaks.
    void aConnectionWhoseFirstBytesAreLateIsServed()
    {
        LocalServer::Limits limits;
        // Its moment and its time to shake hands outlast any busy machine.
        limits.handshakeGraceMs = 600000;
        limits.handshakeTimeoutMs = 600000;
        ServerFixture fixture(limits);
        const int port = fixture.server.assignedPort();
        const QString token = fixture.pairing.pair(QStringLiteral("Phone")).pairingToken;
        HeldAnswer device(port, QStringLiteral("/api/status"), QStringLiteral("Bearer ") + token,
                          HeldAnswer::Pause::beforeHandshake);
        QVERIFY(device.waiting(kWait));
        QTRY_COMPARE_WITH_TIMEOUT(fixture.server.connectionCount(), 1, kWait);

        const QString host = QStringLiteral("127.0.0.1");
        Churner churner(QStringLiteral("refuse"), host, port, 80, {host});
        QTRY_VERIFY_WITH_TIMEOUT(churner.reopened() >= 1000 || churner.ended(), kWait);
        QVERIFY2(churner.reopened() >= 1000, qPrintable(churner.ended().value_or(QString())));
        const QString finished = device.finish(kWait);
        QVERIFY2(finished.startsWith(QStringLiteral("STATUS 200 ")),
                 qPrintable(finished + QStringLiteral(", %1 closed for room").arg(fixture.server.connectionsClosedForRoom())));
    }

    // The same abandoned handshakes beside a load of the test's own on every
    // core, as a busy machine has it: one paired session after another
    // opens and stays, and this computer is served each time.
    void pairedSessionsOutlastChurnBesideLoad()
    {
        ServerFixture fixture;
        const int port = fixture.server.assignedPort();
        const QString token = fixture.pairing.pair(QStringLiteral("Phone")).pairingToken;
        std::vector<std::unique_ptr<QProcess>> load;
        const auto stopLoad = qScopeGuard([&] {
            for (const auto& process : load) {
                process->kill();
                process->waitForFinished();
            }
        });
        for (int i = 0; i < QThread::idealThreadCount(); ++i) {
            auto& process = load.emplace_back(std::make_unique<QProcess>());
            process->setStandardOutputFile(QProcess::nullDevice());
            process->start(QStringLiteral("nice"), {QStringLiteral("-n"), QStringLiteral("10"),
                                                    QStringLiteral("sha256sum"), QStringLiteral("/dev/zero")});
        }
        const QString host = QStringLiteral("127.0.0.1");
        Churner churner(QStringLiteral("refuse"), host, port, 160, {host});
        QTRY_VERIFY_WITH_TIMEOUT(churner.churning() || churner.ended(), kWait);
        QVERIFY2(churner.churning(), qPrintable(churner.ended().value_or(QString())));

        constexpr int kSessions = 10;
        std::vector<std::unique_ptr<WebSocketClient>> devices;
        for (int i = 0; i < kSessions; ++i) {
            auto& device = devices.emplace_back(
                std::make_unique<WebSocketClient>(QStringLiteral("wss://%1:%2/ws?token=%3").arg(host).arg(port).arg(token)));
            QTRY_VERIFY_WITH_TIMEOUT(!device->messages("conversationList").isEmpty() || device->closed(), kWait);
            QVERIFY2(!device->closed(), qPrintable(QStringLiteral("session %1: %2").arg(i).arg(device->closeLine().value_or(QString()))));
            QCOMPARE(servedOf(host, port, QStringLiteral("/api/status"), 1), 1);
        }
        fixture.server.publishProcessing(true);
        for (const auto& device : devices)
            QTRY_VERIFY_WITH_TIMEOUT(device->messages("agentStatus").size() == 2 || device->closed(), kWait);
        for (const auto& device : devices)
            QVERIFY2(!device->closed(), qPrintable(device->closeLine().value_or(QString())));
    }

    // Connections opened and reset at once from one address, while the
    // server's network thread is busy and then as fast as it takes them:
    // those waiting to be taken wait in the system's queue, not as open
    // files of the app, which holds no more of them than its rooms and a
    // batch being taken; this computer is served after them.
    void aResetChurnHoldsFewFiles()
    {
        ServerFixture fixture;
        const LocalServer::Limits& limits = fixture.server.limits();
        const int before = openFiles();
        const int bound = before + limits.maxOpeningConnections + 2 * limits.maxUnprovenConnections + 64;
        int most = before;
        const auto over = [&] { return (most = std::max(most, openFiles())) > bound; };
        const QString host = QStringLiteral("127.0.0.1");
        Churner churner(QStringLiteral("rst"), host, fixture.server.assignedPort(), 16, {host});
        {
            const std::unique_ptr<NetworkHold> held = NetworkHold::of(fixture.server);
            QVERIFY(held);
            // Fewer than the system's queue holds.
            QTRY_VERIFY_WITH_TIMEOUT(churner.reopened() >= 2000 || over() || churner.ended(), kWait);
            QVERIFY2(most <= bound, qPrintable(QStringLiteral("%1 open files, at most %2").arg(most).arg(bound)));
            QVERIFY2(churner.reopened() >= 2000, qPrintable(churner.ended().value_or(QString())));
        }
        QTRY_VERIFY_WITH_TIMEOUT(churner.reopened() >= 10000 || over() || churner.ended(), 100000);
        QVERIFY2(most <= bound, qPrintable(QStringLiteral("%1 open files, at most %2").arg(most).arg(bound)));
        QVERIFY2(churner.reopened() >= 10000, qPrintable(churner.ended().value_or(QString())));
        QCOMPARE(servedOf(host, fixture.server.assignedPort(), QStringLiteral("/api/status"), 3), 3);
    }

    // The same from 40 IPv6 sources on the network, where the paired device
    // is too.
    void churnOnTheNetworkKeepsNobodyOut_data()
    {
        addChurn();
        QTest::newRow("half-open from 40 IPv6 sources") << "tcp" << 40 << 1;
        QTest::newRow("half-open from 40 IPv6 sources, past the room") << "tcp" << 40 << 4;
        QTest::newRow("unpaired sessions from 40 IPv6 sources") << "ws" << 40 << 1;
    }
    void churnOnTheNetworkKeepsNobodyOut() { expectServedDuringChurn(true); }

    // Thousands of connections closed to make room come to a few lines and
    // a count: every closing is in the log, as a line of its own or in the
    // count, from this computer or from many addresses on the network, and
    // nothing else writes a line per closing.
    void aFloodOfClosingsIsLoggedAsACount_data()
    {
        QTest::addColumn<bool>("network");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("closings");
        QTest::newRow("from this computer's address") << false << "tcp" << 1000;
        QTest::newRow("from 40 IPv6 sources") << true << "tcp" << 1000;
        QTest::newRow("unpaired sessions from this computer's address") << false << "ws" << 300;
    }
    void aFloodOfClosingsIsLoggedAsACount()
    {
        QFETCH(bool, network);
        QFETCH(QString, kind);
        QFETCH(int, closings);
        LocalServer::Limits limits;
        limits.logWindowMs = 3600000;  // one window for the whole test
        ServerFixture fixture(limits);
        QString host = QStringLiteral("127.0.0.1");
        QStringList sources{host};
        if (network && !openToOwnNetwork(fixture, 40, host, sources))
            QSKIP("needs root, for a network of the test's own with many IPv6 addresses");
        LogCapture log;
        Churner churner(kind, host, fixture.server.assignedPort(),
                        2 * limits.maxOpeningConnections / int(sources.size()) + 2, sources);
        QTRY_VERIFY_WITH_TIMEOUT(fixture.server.connectionsClosedForRoom() >= closings, 100000);
        churner.stop();
        fixture.server.stop();

        // Stopping writes the count, on the server's network thread.
        const QString category = QStringLiteral("com.tovimble.app.assistant");
        const QRegularExpression summary(QStringLiteral("^LocalServer: closed (\\d+) more waiting connections in the last "
                                                        "3600 s to let others in, most from (\\S+) \\((\\d+)\\)$"));
        qint64 counted = 0;
        int summaries = 0;
        const auto countSummaries = [&] {
            counted = 0;
            summaries = 0;
            for (const LogCapture::Line& line : log.lines()) {
                const QRegularExpressionMatch match = summary.match(line.message);
                if (line.category == category && match.hasMatch()) {
                    ++summaries;
                    counted += match.captured(1).toLongLong();
                    QVERIFY2(sources.contains(match.captured(2)), qPrintable(line.message));
                }
            }
        };
        QTRY_VERIFY_WITH_TIMEOUT((countSummaries(), summaries > 0), kWait);
        const int single = log.count(category, "LocalServer: closed the oldest waiting connection from");
        QCOMPARE(single, 5);
        QCOMPARE(summaries, 1);
        // Nor does anything else write a line per closing.
        for (const LogCapture::Line& line : log.lines())
            QVERIFY2(line.type == QtDebugMsg || line.type == QtInfoMsg, qPrintable(line.message));
        QCOMPARE(single + counted, fixture.server.connectionsClosedForRoom());
    }

    // A web page of another site in this computer's browser, which never
    // accepted the certificate, keeps fetches in flight to the server, each
    // begun again as it fails: this computer's requests are all served.
    void aPageKeepingFetchesInFlightKeepsNobodyOut()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty())
            QFAIL("chromium is not installed (scripts/install-deps installs it)");
        ServerFixture fixture;
        FakeHttpServer site;
        site.setHandler([](const FakeHttpServer::Request&) {
            return FakeHttpServer::Response::text(200, "<html><body>site</body></html>", "text/html");
        });
        // Fetches from the page and from frames of other origins, which
        // the browser keeps apart, so more are in flight at once.
        const QString script = QStringLiteral(
            "(() => {"
            "  const loop = `const target = 'https://127.0.0.1:%1/api/status?';"
            "    let n = 0; const again = () => fetch(target + n++, {mode: 'no-cors'}).then(again, again);"
            "    for (let i = 0; i < 32; ++i) again();`;"
            "  eval(loop);"
            "  for (let f = 0; f < 8; ++f) {"
            "    const frame = document.createElement('iframe');"
            "    frame.sandbox = 'allow-scripts';"
            "    frame.srcdoc = '<script>' + loop + '</scr' + 'ipt>';"
            "    document.body.appendChild(frame);"
            "  }"
            "  return 'fetching';"
            "})()")
                                   .arg(fixture.server.assignedPort());
        BrowserPage page(site.baseURL() + "/page.html", script);
        QTRY_VERIFY_WITH_TIMEOUT(page.outcome().has_value(), 60000);
        QCOMPARE(page.result().toString(), QStringLiteral("fetching"));
        QCOMPARE(servedOf(QStringLiteral("127.0.0.1"), fixture.server.assignedPort(), QStringLiteral("/api/status"), 10), 10);
    }
};

TOVIMBLE_TEST(ConnectionRoomTest)
#include "ConnectionRoomTest.moc"

#include "LocalServerFixture.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <QRegularExpression>

using namespace lstest;

// Guesses at the pairing PIN are bounded at the PIN, whoever makes them and
// from however many addresses.
class PinGuessingTest : public QObject {
    Q_OBJECT

    static constexpr int kWait = 20000;

private slots:
    // A new address for every guess, as a process on this computer can take
    // from 127/8 and a device on the network from its IPv6 prefix: five wrong
    // guesses over HTTP and the socket together retire the PIN. Every later
    // guess is refused unjudged, the right PIN's too, until the person draws
    // a new PIN, which pairs.
    void wrongGuessesRetireThePIN_data()
    {
        QTest::addColumn<bool>("network");
        QTest::newRow("loopback addresses") << false;
        QTest::newRow("network, IPv4 and IPv6") << true;
    }
    void wrongGuessesRetireThePIN()
    {
        QFETCH(bool, network);
        // The socket that guesses stays open however long the guesses over
        // HTTP take (a busy machine starts their clients slowly).
        LocalServer::Limits limits;
        limits.unpairedSessionMs = 600000;
        ServerFixture fixture(limits);
        QString ipv4Host = QStringLiteral("127.0.0.1");
        QString ipv6Host;
        // Four addresses for the first wrong guesses, then others for
        // the guesses past the bound.
        QStringList first = loopbackSources(10, 4);
        QStringList later = loopbackSources(14, 16);
        if (network) {
            const QStringList own = networkAddresses();
            if (own.isEmpty())
                QSKIP("this computer has no network addresses of both families");
            fixture.server.stop();
            fixture.server.start(0, true);
            ipv4Host = own[0];
            ipv6Host = own[1];
            first = {own[0], QStringLiteral("127.0.0.2"), own[1], QStringLiteral("::1")};
            later = {own[1], QStringLiteral("127.0.0.3"), own[0], QStringLiteral("::1")};
        }
        const int port = fixture.server.assignedPort();
        const auto guess = [&](const QString& pin, const QString& source) {
            const QList<int> status =
                guessFrom(source.contains(u':') ? ipv6Host : ipv4Host, port, pin, QStringList{source});
            return status.value(0);
        };
        const QString pin = fixture.pairing.currentPIN();
        const QString wrong = otherPIN(pin);

        // Four wrong over HTTP, the fifth over a socket.
        for (const QString& source : first)
            QCOMPARE(guess(wrong, source), 200);
        WebSocketClient socket(QStringLiteral("wss://127.0.0.1:%1/ws").arg(port));
        QTRY_VERIFY_WITH_TIMEOUT(socket.saw("OPEN"), kWait);
        socket.send(sendLine("pairingRequest", {{"pin", wrong}, {"deviceName", "Tab"}}));
        QTRY_COMPARE_WITH_TIMEOUT(socket.messages("pairingResponse").size(), 1, kWait);
        QVERIFY(fixture.pairing.isPairingPaused());
        QVERIFY(fixture.pairing.currentPIN().isEmpty());

        // Past the bound nothing is judged: the right PIN is refused too.
        for (const QString& source : later)
            QCOMPARE(guess(source == later.first() ? wrong : pin, source), 429);
        socket.send(sendLine("pairingRequest", {{"pin", pin}, {"deviceName", "Tab"}}));
        QTRY_COMPARE_WITH_TIMEOUT(socket.messages("pairingResponse").size(), 2, kWait);
        QCOMPARE(socket.messages("pairingResponse").last().value("data").toObject().value("success").toBool(), false);
        QVERIFY(fixture.pairing.pairedDevices().isEmpty());

        // The person draws a new PIN (the settings' button) and pairs.
        fixture.pairing.regeneratePIN();
        QVERIFY(!fixture.pairing.isPairingPaused());
        const ServerFixture::Answer paired =
            fixture.post(QStringLiteral("/api/pair"), pairingBody(fixture.pairing.currentPIN()));
        QCOMPARE(paired.status, 200);
        QVERIFY2(paired.json().value("data").toObject().value("success").toBool(), paired.body.constData());
        QCOMPARE(fixture.pairing.pairedDevices().size(), 1);
    }

    // Five wrong PINs from one address lock that address out, and the new
    // PIN the person then draws does not let it back in: over HTTP and the
    // socket, from this computer and from the network, its tries are
    // refused unjudged, so they retire no PIN, and another address pairs.
    void aNewPinKeepsTheGuesserOut_data()
    {
        QTest::addColumn<bool>("socket");
        QTest::addColumn<bool>("network");
        QTest::addColumn<int>("family");  // of the guessing address on the network: 4 or 6
        QTest::newRow("HTTP, this computer's address") << false << false << 4;
        QTest::newRow("socket, this computer's address") << true << false << 4;
        QTest::newRow("network HTTP, IPv6") << false << true << 6;
        QTest::newRow("network HTTP, IPv4") << false << true << 4;
        QTest::newRow("network socket, IPv6") << true << true << 6;
    }
    void aNewPinKeepsTheGuesserOut()
    {
        QFETCH(bool, socket);
        QFETCH(bool, network);
        QFETCH(int, family);
        LocalServer::Limits limits;
        limits.unpairedSessionMs = 600000;
        ServerFixture fixture(limits);
        QString host = QStringLiteral("127.0.0.1");
        QString other = QStringLiteral("127.0.0.2");
        QString otherHost = QStringLiteral("127.0.0.1");
        if (network) {
            const QStringList own = networkAddresses();
            if (own.isEmpty())
                QSKIP("this computer has no network addresses of both families");
            host = own[family == 6 ? 1 : 0];
            other = otherHost = own[family == 6 ? 0 : 1];
            fixture.server.stop();
            fixture.server.start(0, true);
        }
        const int port = fixture.server.assignedPort();
        const QString wrong = otherPIN(fixture.pairing.currentPIN());
        std::unique_ptr<WebSocketClient> channel;
        int responses = 0;
        // One attempt from `host`; whether it paired.
        const auto attempt = [&](const QString& pin) {
            if (!socket) {
                const QList<int> status = guessFrom(host, port, pin, {host});
                return status.value(0) == 200 && fixture.pairing.pairedDevices().size() == 1;
            }
            channel->send(sendLine("pairingRequest", {{"pin", pin}, {"deviceName", "Tab"}}));
            ++responses;
            if (!QTest::qWaitFor([&] { return channel->messages("pairingResponse").size() == responses; }, kWait))
                return false;
            return channel->messages("pairingResponse").last().value("data").toObject().value("success").toBool();
        };
        if (socket) {
            channel = std::make_unique<WebSocketClient>(QStringLiteral("wss://%1:%2/ws").arg(urlHost(host)).arg(port));
            QTRY_VERIFY_WITH_TIMEOUT(channel->saw("OPEN"), kWait);
        }
        for (int i = 0; i < 5; ++i)
            QVERIFY(!attempt(wrong));
        QVERIFY(fixture.server.isPairingRateLimited(host));

        fixture.pairing.regeneratePIN();
        const QString pin = fixture.pairing.currentPIN();
        QVERIFY(!attempt(pin));
        for (int i = 0; i < 5; ++i)
            QVERIFY(!attempt(wrong));
        QVERIFY(fixture.server.isPairingRateLimited(host));
        QCOMPARE(fixture.pairing.currentPIN(), pin);
        QVERIFY(fixture.pairing.pairedDevices().isEmpty());
        QCOMPARE(guessFrom(otherHost, port, pin, {other}), QList<int>{200});
        QCOMPARE(fixture.pairing.pairedDevices().size(), 1);
    }

    // Every lock-out is in the log, as a line of its own for the first few
    // and then in one count, from this computer's addresses or from many
    // on the network.
    void aFloodOfLockoutsIsLoggedAsACount_data()
    {
        QTest::addColumn<bool>("network");
        QTest::addColumn<int>("addresses");
        QTest::newRow("40 loopback addresses") << false << 40;
        QTest::newRow("40 IPv6 sources on the network") << true << 40;
    }
    void aFloodOfLockoutsIsLoggedAsACount()
    {
        QFETCH(bool, network);
        QFETCH(int, addresses);
        LocalServer::Limits limits;
        limits.logWindowMs = 3600000;  // one window for the whole test
        ServerFixture fixture(limits);
        QString host = QStringLiteral("127.0.0.1");
        QStringList sources = loopbackSources(20, addresses);
        if (network && !openToOwnNetwork(fixture, addresses, host, sources))
            QSKIP("needs root, for a network of the test's own with many IPv6 addresses");
        const int port = fixture.server.assignedPort();
        LogCapture log;
        // Five tries from each address, the addresses in turn.
        QStringList rounds;
        for (int i = 0; i < limits.pairingLimit; ++i)
            rounds += sources;
        const QList<int> statuses = guessFrom(host, port, otherPIN(fixture.pairing.currentPIN()), rounds);
        QCOMPARE(statuses.size(), rounds.size());
        QVERIFY(!statuses.contains(0));
        int total = 0;
        fixture.server.pairingLockouts(0, &total);
        QCOMPARE(total, addresses);
        fixture.server.stop();

        const QString category = QStringLiteral("com.tovimble.app.assistant");
        const int single = log.count(category, "Pairing rate limit exceeded for IP ");
        const QRegularExpression summary(QStringLiteral("^Pairing rate limit exceeded for (\\d+) more IPs in the last "
                                                        "3600 s — each locked out for 5 minutes$"));
        qint64 counted = 0;
        int summaries = 0;
        for (const LogCapture::Line& line : log.lines()) {
            const QRegularExpressionMatch match = summary.match(line.message);
            if (line.category == category && match.hasMatch()) {
                ++summaries;
                counted += match.captured(1).toLongLong();
            }
        }
        QCOMPARE(single, 5);
        QCOMPARE(summaries, 1);
        QCOMPARE(single + counted, qint64(addresses));
    }
};

TOVIMBLE_TEST(PinGuessingTest)
#include "PinGuessingTest.moc"

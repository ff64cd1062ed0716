#include "LocalServerFixture.h"
#include "TestRegistry.h"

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
        ServerFixture fixture;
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
};

TOVIMBLE_TEST(PinGuessingTest)
#include "PinGuessingTest.moc"

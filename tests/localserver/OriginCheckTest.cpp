#include "LocalServerFixture.h"
#include "TestRegistry.h"

#include <QHostInfo>

using namespace lstest;

// A web page in a browser that accepted the certificate names its origin;
// only the companion page's own may open a session or pair (clients that
// are no browser send none).
class OriginCheckTest : public QObject {
    Q_OBJECT

    static constexpr int kWait = 20000;

    static void addOrigins()
    {
        QTest::addColumn<bool>("network");
        // PORT: the server's; V4, V6: its network addresses; HOST, UPHOST:
        // this computer's host name in small and capital letters.
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("none") << false << "" << true;
        QTest::newRow("127.0.0.1") << false << "https://127.0.0.1:PORT" << true;
        QTest::newRow("localhost") << false << "https://localhost:PORT" << true;
        QTest::newRow("localhost in capitals") << false << "https://LocalHost:PORT" << true;
        QTest::newRow("another site") << false << "https://evil.example" << false;
        QTest::newRow("another site on the port") << false << "https://evil.example:PORT" << false;
        QTest::newRow("a name that begins like ours") << false << "https://127.0.0.1.evil.example:PORT" << false;
        QTest::newRow("plain http") << false << "http://127.0.0.1:PORT" << false;
        QTest::newRow("another port") << false << "https://127.0.0.1:1" << false;
        QTest::newRow("no port") << false << "https://127.0.0.1" << false;
        QTest::newRow("with a path") << false << "https://127.0.0.1:PORT/" << false;
        QTest::newRow("opaque") << false << "null" << false;
        QTest::newRow("[::1] while on 127.0.0.1 only") << false << "https://[::1]:PORT" << false;
        QTest::newRow("127.0.0.2 while on 127.0.0.1 only") << false << "https://127.0.0.2:PORT" << false;
        QTest::newRow("network: [::1]") << true << "https://[::1]:PORT" << true;
        QTest::newRow("network: the IPv4 address") << true << "https://V4:PORT" << true;
        QTest::newRow("network: the IPv6 address") << true << "https://[V6]:PORT" << true;
        QTest::newRow("network: localhost") << true << "https://localhost:PORT" << true;
        QTest::newRow("network: another computer") << true << "https://192.0.2.254:PORT" << false;
        QTest::newRow("network: another site") << true << "https://evil.example:PORT" << false;
    }

    // This computer's own names in every form a person types them; a name
    // that merely carries ours or points here is not one.
    static void addOwnNames()
    {
        QTest::addColumn<bool>("network");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("the host name") << false << "https://HOST:PORT" << true;
        QTest::newRow("the host name in capitals") << false << "https://UPHOST:PORT" << true;
        QTest::newRow("the host name, final dot") << false << "https://HOST.:PORT" << true;
        QTest::newRow("the host name in mDNS's domain") << false << "https://HOST.local:PORT" << true;
        QTest::newRow("the host name in a router's domain") << false << "https://HOST.lan:PORT" << true;
        QTest::newRow("the host name in the home network's domain") << false << "https://UPHOST.Home.Arpa.:PORT" << true;
        QTest::newRow("localhost, final dot") << false << "https://localhost.:PORT" << true;
        QTest::newRow("network: the host name") << true << "https://HOST:PORT" << true;
        QTest::newRow("network: the host name in a router's domain, final dot") << true << "https://HOST.LAN.:PORT" << true;
        const QStringList resolver = resolverDomains();
        if (!resolver.isEmpty())
            QTest::newRow("the host name in the resolver's domain") << false << "https://HOST." + resolver[0] + ":PORT" << true;
        QTest::newRow("a site that carries the host name") << false << "https://HOST.evil.example:PORT" << false;
        QTest::newRow("a site that carries it with a local domain") << false << "https://HOST.lan.evil.example:PORT" << false;
        QTest::newRow("a site named like mDNS's") << false << "https://HOST.local.evil.example:PORT" << false;
        QTest::newRow("a longer name in a router's domain") << false << "https://HOSTs.lan:PORT" << false;
        QTest::newRow("another name under ours") << false << "https://www.HOST.lan:PORT" << false;
        QTest::newRow("a router's domain alone") << false << "https://lan:PORT" << false;
        QTest::newRow("the host name, another port") << false << "https://HOST:1" << false;
        QTest::newRow("the host name over plain http") << false << "http://HOST:PORT" << false;
        QTest::newRow("network: a site that carries the host name") << true << "https://HOST.evil.example:PORT" << false;
    }

    // The domains the system's resolver names (its own, the search list).
    static QStringList resolverDomains()
    {
        QStringList domains;
        if (!QHostInfo::localDomainName().isEmpty())
            domains.append(QHostInfo::localDomainName());
        QFile file(QStringLiteral("/etc/resolv.conf"));
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                const QList<QByteArray> words = line.simplified().split(' ');
                if (words.size() >= 2 && (words[0] == "search" || words[0] == "domain"))
                    domains.append(QString::fromLatin1(words[1]));
            }
        }
        return domains;
    }

    // The fixture's server, open to the network when the row asks; the
    // row's origin with the server's port and addresses.
    static bool prepare(ServerFixture& fixture, bool network, QString& origin)
    {
        if (network) {
            const QStringList own = networkAddresses();
            if (own.isEmpty())
                return false;
            fixture.server.stop();
            fixture.server.start(0, true);
            origin.replace(QStringLiteral("V4"), own[0]).replace(QStringLiteral("V6"), own[1]);
        }
        origin.replace(QStringLiteral("PORT"), QString::number(fixture.server.assignedPort()));
        const QString host = QHostInfo::localHostName().section(u'.', 0, 0);
        origin.replace(QStringLiteral("UPHOST"), host.toUpper()).replace(QStringLiteral("HOST"), host.toLower());
        return true;
    }

    // The row's origin opens the live channel and posts wrong PINs.
    static void checkOrigin()
    {
        QFETCH(bool, network);
        QFETCH(QString, origin);
        QFETCH(bool, accepted);
        ServerFixture fixture;
        if (!prepare(fixture, network, origin))
            QSKIP("this computer has no network addresses of both families");
        const QString wrong = otherPIN(fixture.pairing.currentPIN());

        WebSocketClient client(fixture.wsURL(), QString(), origin);
        QTRY_VERIFY_WITH_TIMEOUT(client.saw("OPEN") || client.closed(), kWait);
        if (accepted) {
            QVERIFY2(!client.closed(), qPrintable(client.closeLine().value_or(QString())));
            client.send(sendLine("pairingRequest", {{"pin", wrong}, {"deviceName", "Tab"}}));
            QTRY_COMPARE_WITH_TIMEOUT(client.messages("pairingResponse").size(), 1, kWait);
        } else {
            QCOMPARE(client.closeLine().value_or(QString()), QStringLiteral("REFUSED 403"));
            QCOMPARE(fixture.server.webSocketCount(), 0);
        }

        const QStringList header =
            origin.isEmpty() ? QStringList() : QStringList{QStringLiteral("-H"), QStringLiteral("Origin: ") + origin};
        for (int i = 1; i < DevicePairingManager::kWrongGuessesPerPIN; ++i) {
            const ServerFixture::Answer answer = fixture.post(QStringLiteral("/api/pair"), pairingBody(wrong), header);
            QCOMPARE(answer.status, accepted ? 200 : 403);
            if (!accepted)
                QCOMPARE(answer.body, QByteArray(R"({"error":"forbidden"})"));
        }
        // Served, the guesses together retired the PIN; refused, none of
        // them counted, and a browser on this computer pairs at once.
        QCOMPARE(fixture.pairing.isPairingPaused(), accepted);
        const ServerFixture::Answer owner =
            fixture.post(QStringLiteral("/api/pair"), pairingBody(fixture.pairing.currentPIN()));
        QCOMPARE(owner.status, accepted ? 429 : 200);
        QCOMPARE(fixture.pairing.pairedDevices().size(), accepted ? 0 : 1);
    }

private slots:
    // The live channel is refused with 403 before the upgrade, the pairing
    // post with 403 before it counts anywhere: a page can neither guess nor
    // lock this computer's own browser out. The page's own origin, and a
    // client without one, are served.
    void onlyThePagesOwnOriginIsServed_data() { addOrigins(); }
    void onlyThePagesOwnOriginIsServed() { checkOrigin(); }

    // The page loaded at any of this computer's own names is its own origin.
    void thisComputersOwnNamesAreThePagesOrigin_data() { addOwnNames(); }
    void thisComputersOwnNamesAreThePagesOrigin() { checkOrigin(); }
};

TOVIMBLE_TEST(OriginCheckTest)
#include "OriginCheckTest.moc"

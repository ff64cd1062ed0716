#include "core/UuidText.h"
#include "daemon/ResourceGovernor.h"

#include "LocalServerFixture.h"
#include "TestRegistry.h"

#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QTimer>

using namespace lstest;

namespace {

// Peers from many addresses that ask the app for answers and never read
// them, as devices that mean harm do, until the holder goes.
class Hoard : public PrintingClient {
public:
    Hoard(const QString& kind, int port, int perSource, const QString& authorization, const QString& target,
          const QStringList& sources)
        : PrintingClient(QStringList{QStringLiteral("hoard"), kind, QStringLiteral("127.0.0.1"), QString::number(port),
                                     QString::number(perSource), authorization, target}
                         + sources)
    {
    }
};

} // namespace

// What peers that do not read can make the app hold is bounded, for each
// connection, each address and all of them together, and a peer that
// does not read is dropped; one that reads is served meanwhile.
class NonReadingPeerTest : public QObject {
    Q_OBJECT

    static constexpr int kWait = 120000;

private slots:
    // Paired devices on 8 addresses ask for a large conversation and never
    // read: over requests, 2 connections each, for one larger than the
    // system's buffers hold; over sessions, 16 each (as many as the paired
    // room holds), again and again. The answers the app holds unsent stay
    // within its bound for all, while a device that reads is sent the
    // conversation whole.
    void unreadAnswersStayWithinTheBoundForAll_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("perAddress");
        QTest::addColumn<int>("conversationMiB");
        QTest::newRow("requests") << "http" << 2 << 8;
        QTest::newRow("sessions") << "ws" << 16 << 1;
    }
    void unreadAnswersStayWithinTheBoundForAll()
    {
        QFETCH(QString, kind);
        QFETCH(int, perAddress);
        QFETCH(int, conversationMiB);
        LocalServer::Limits limits;
        limits.readTimeoutMs = 600000;  // an answer not read stays until the end
        // Bounds a quarter of the usual, for conversations of a few MiB.
        limits.maxUnsentBytes /= 4;
        limits.maxUnsentPerAddressBytes /= 4;
        limits.maxUnsentTotalBytes /= 4;
        ServerFixture fixture(limits);
        const int port = fixture.server.assignedPort();
        const QString token = fixture.pairing.pair(QStringLiteral("Phone")).pairingToken;
        Conversation large = Conversation::make();
        large.appendMessage(AssistantMessage::make(MessageRole::assistant, QString(conversationMiB << 20, u'x')));
        fixture.store.save(large);
        const QString id = uuidText(large.id);

        const auto residentBytes = [] { return qint64(ResourceGovernor::readOwnProcess().residentBytes.value_or(0)); };
        const qint64 resident = residentBytes();
        const auto grown = [&] { return residentBytes() - resident; };
        // TLS adds its records' heads to what the server counts.
        const qint64 bound = limits.maxUnsentTotalBytes + limits.maxUnsentTotalBytes / 64;
        Hoard hoard(kind, port, perAddress, QStringLiteral("Bearer ") + token,
                    kind == QLatin1String("ws") ? id : QStringLiteral("/api/conversations/") + id,
                    loopbackSources(2, limits.maxConnections / limits.maxConnectionsPerAddress));
        const QByteArray done = kind == QLatin1String("ws") ? "DROPPED" : "ANSWERED";
        QTRY_VERIFY_WITH_TIMEOUT(hoard.saw(done) || hoard.failed() || fixture.server.mostUnsentBytes() > bound
                                     || grown() > (1LL << 30),
                                 kWait);
        QVERIFY2(fixture.server.mostUnsentBytes() <= bound,
                 qPrintable(QStringLiteral("held %1 bytes unsent at most, the bound is %2")
                                .arg(fixture.server.mostUnsentBytes())
                                .arg(bound)));
        QVERIFY2(hoard.saw(done), qPrintable(hoard.failed().value_or(QStringLiteral("grew by %1 bytes").arg(grown()))));

        // A device that reads, from an address of its own (this computer's), has the
        // conversation whole.
        WebSocketClient device(QStringLiteral("wss://127.0.0.1:%1/ws?token=%2").arg(port).arg(token));
        QTRY_VERIFY_WITH_TIMEOUT(!device.messages("conversationList").isEmpty() || device.closed(), kWait);
        device.send(sendLine(QStringLiteral("selectConversation"), {{"conversationID", id}}));
        QTRY_VERIFY_WITH_TIMEOUT(!device.messages("conversationDetail").isEmpty() || device.closed(), kWait);
        QVERIFY(!device.closed());
        QCOMPARE(device.messages("conversationDetail").first().value("data").toObject().value("id").toString(), id);

        hoard.stop();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.server.connectionCount(), 1, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(fixture.server.unsentBytes(), 0, kWait);
    }

    // Requests whose peers keep sending after them (pipelined requests, or
    // anything) while the window is busy with them: the app reads no more
    // than a little of each, and the peers soon cannot send.
    void bytesAfterARequestAreNotTaken()
    {
        ServerFixture fixture;
        constexpr int kConnections = 8;
        QProcess pump;
        pump.start(kPython, {QStringLiteral(TOVIMBLE_LOCALSERVER_CLIENT), QStringLiteral("pump"),
                             QStringLiteral("127.0.0.1"), QString::number(fixture.server.assignedPort()),
                             QString::number(kConnections), QStringLiteral("/api/status")});
        const auto stopPump = qScopeGuard([&] {
            pump.kill();
            pump.waitForFinished();
        });
        // This thread, the window's, turns no event loop meanwhile: the
        // requests wait for it, their connections open.
        QByteArray printed;
        const auto sentMiB = [&] {
            const qsizetype at = printed.lastIndexOf("SENT ");
            return at < 0 ? 0 : printed.mid(at + 5, printed.indexOf('\n', at) - at - 5).toInt();
        };
        const QDeadlineTimer deadline(kWait);
        while (!printed.contains("STUCK") && !printed.contains("FAILED") && sentMiB() < 1024 && !deadline.hasExpired()
               && pump.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1))))
            printed += pump.readAllStandardOutput();
        QVERIFY2(printed.contains("STUCK"), printed + pump.readAllStandardError());
        // The system's buffers, and a little for each connection.
        const qsizetype at = printed.indexOf("STUCK ");
        QVERIFY2(printed.mid(at + 6).trimmed().toInt() < 256, printed);
        QCOMPARE(servedOf(QStringLiteral("127.0.0.1"), fixture.server.assignedPort(), QStringLiteral("/api/status"), 3), 3);
    }

    // Unpaired sessions on 16 addresses, as many as their room holds, ping
    // without end and never read, while a paired device pings and this
    // computer asks: the window's thread handles none of their sockets and
    // keeps turning, and the device and this computer are answered.
    void theWindowTurnsThroughAFlood()
    {
        LocalServer::Limits limits;
        limits.unpairedSessionMs = 600000;  // only what they cannot take ends them
        ServerFixture fixture(limits);
        const int port = fixture.server.assignedPort();
        const QString token = fixture.pairing.pair(QStringLiteral("Phone")).pairingToken;
        WebSocketClient device(QStringLiteral("wss://127.0.0.1:%1/ws?token=%2").arg(port).arg(token));
        QTRY_VERIFY_WITH_TIMEOUT(!device.messages("conversationList").isEmpty() || device.closed(), kWait);

        const SocketWorkHere window;
        qint64 ticks = 0;
        QTimer ticking;
        ticking.setInterval(0);
        connect(&ticking, &QTimer::timeout, this, [&] { ++ticks; });
        ticking.start();
        constexpr int kAddresses = 16;
        Flood flood(QStringLiteral("ping"), port, limits.maxUnprovenConnections / kAddresses,
                    loopbackSources(2, kAddresses));
        QTRY_VERIFY_WITH_TIMEOUT(flood.open() || flood.failed(), kWait);
        QVERIFY2(flood.open(), qPrintable(flood.failed().value_or(QString())));
        const qint64 before = ticks;
        device.send(QStringLiteral("PING 200"));
        QCOMPARE(servedOf(QStringLiteral("127.0.0.1"), port, QStringLiteral("/api/status"), 5), 5);
        QTRY_VERIFY_WITH_TIMEOUT(device.saw(QStringLiteral("PONGED 200")) || device.closed(), kWait);
        QVERIFY(device.saw(QStringLiteral("PONGED 200")));
        QTRY_VERIFY_WITH_TIMEOUT(flood.dropped(), kWait);
        QVERIFY(ticks > before);
        QCOMPARE(window.count(), 0);
        QVERIFY(!device.closed());
    }
};

TOVIMBLE_TEST(NonReadingPeerTest)
#include "NonReadingPeerTest.moc"

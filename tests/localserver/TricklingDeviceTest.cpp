#include "LocalServerFixture.h"
#include "TestRegistry.h"

#include <QDeadlineTimer>
#include <QScopeGuard>

using namespace lstest;

// A device that trickles its requests, a byte per TLS record over many
// connections, holds neither the window nor this computer's requests: the
// server's TLS, reading and parsing go on while the window's thread does
// not turn at all, and it serves everyone once it does.
class TricklingDeviceTest : public QObject {
    Q_OBJECT

    static constexpr int kWait = 120000;

private slots:
    void aTricklingDeviceHoldsNeitherTheWindowNorThisComputer()
    {
        LocalServer::Limits limits;
        // Every connection of the device waits its turn; none is closed to
        // make room, and none runs out of time on a busy machine.
        limits.maxUnprovenPerAddress = 16;
        limits.handshakeTimeoutMs = kWait;
        limits.readTimeoutMs = kWait;
        ServerFixture fixture(limits);
        const int port = fixture.server.assignedPort();
        constexpr int kConnections = 16;
        // Far more than the sockets hold unread, as a byte per record.
        constexpr int kBodyBytes = 16384;
        QProcess device;
        device.start(kPython, {QStringLiteral(TOVIMBLE_LOCALSERVER_CLIENT), QStringLiteral("trickle"),
                               QStringLiteral("127.0.0.1"), QString::number(port), QString::number(kConnections),
                               QString::number(kBodyBytes)});
        const auto stopDevice = qScopeGuard([&] {
            device.kill();
            device.waitForFinished();
        });

        QByteArray printed;
        QTRY_VERIFY_WITH_TIMEOUT((printed += device.readAllStandardOutput()).contains("HANDSHAKEN")
                                     || printed.contains("FAILED") || device.state() == QProcess::NotRunning,
                                 kWait);
        QVERIFY2(printed.contains("HANDSHAKEN\n"), printed + device.readAllStandardError());

        // This thread, the window's, is held: a blocking wait turns no event
        // loop. The device's posts are read whole all the same.
        device.write("go\n");
        QVERIFY(device.waitForBytesWritten(kWait));
        const QDeadlineTimer held(kWait);
        while (!printed.contains("TRICKLED\n") && !printed.contains("FAILED") && !held.hasExpired()
               && device.waitForReadyRead(int(std::max<qint64>(held.remainingTime(), 1))))
            printed += device.readAllStandardOutput();
        QVERIFY2(printed.contains("HANDSHAKEN\nTRICKLED\n"), printed + device.readAllStandardError());

        // Turning again, the window answers them; and while the device
        // trickles on, this computer's requests are all served, and none of
        // the connections' reading is the window's work.
        const SocketWorkHere window;
        QTRY_VERIFY_WITH_TIMEOUT((printed += device.readAllStandardOutput()).contains("ANSWERED")
                                     || printed.contains("FAILED"),
                                 kWait);
        QVERIFY2(printed.contains("ANSWERED\n"), printed);
        QCOMPARE(servedOf(QStringLiteral("127.0.0.1"), port, QStringLiteral("/api/status"), 10), 10);
        QCOMPARE(window.count(), 0);
        device.closeWriteChannel();
        QTRY_VERIFY_WITH_TIMEOUT(device.state() == QProcess::NotRunning, kWait);
        printed += device.readAllStandardOutput();
        QVERIFY2(!printed.contains("FAILED"), printed);
    }
};

TOVIMBLE_TEST(TricklingDeviceTest)
#include "TricklingDeviceTest.moc"

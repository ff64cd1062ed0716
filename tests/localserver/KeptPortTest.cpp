#include "localserver/LocalServer.h"
#include "settings/KeychainHelper.h"

#include "LocalServerFixture.h"
#include "LockedKeyring.h"
#include "TestRegistry.h"

#include <QTcpServer>

#include <memory>

using lstest::ServerFixture;

// A paired phone saved the server's address: a start that the keyring kept
// from running, and the next run, listen on the port the server ran on,
// unless another program took it meanwhile.
class KeptPortTest : public QObject {
    Q_OBJECT

private slots:
    void aServerStartsOnThePortItRanOn_data()
    {
        QTest::addColumn<bool>("nextRun");
        QTest::addColumn<bool>("portTaken");
        QTest::newRow("started again") << false << false;
        QTest::newRow("the next run") << true << false;
        QTest::newRow("its port taken meanwhile") << true << true;
    }
    void aServerStartsOnThePortItRanOn()
    {
        QFETCH(bool, nextRun);
        QFETCH(bool, portTaken);
        ServerFixture fixture;
        QVERIFY(fixture.server.isRunning());
        const quint16 ranOn = quint16(fixture.server.assignedPort());
        fixture.server.stop();
        QTcpServer other;
        if (portTaken)
            QVERIFY(other.listen(QHostAddress::LocalHost, ranOn));
        std::unique_ptr<LocalServer> next;
        if (nextRun)
            next = std::make_unique<LocalServer>(fixture.settings, fixture.keychain);
        LocalServer& server = nextRun ? *next : fixture.server;
        {
            LockedKeyring keyring;
            QVERIFY(keyring.isLocked());
            QVERIFY_THROWS_EXCEPTION(KeychainError, server.start(0));
            QVERIFY(!server.isRunning());
            QVERIFY(keyring.unlock());
        }

        server.start(0);
        QVERIFY(server.isRunning());
        const quint16 port = quint16(server.assignedPort());
        QCOMPARE(port == ranOn, !portTaken);
        // The port it then ran on is the one kept.
        server.stop();
        other.close();
        LocalServer following(fixture.settings, fixture.keychain);
        following.start(0);
        QVERIFY(following.isRunning());
        QCOMPARE(following.assignedPort(), int(port));
    }
};

TOVIMBLE_TEST(KeptPortTest)
#include "KeptPortTest.moc"

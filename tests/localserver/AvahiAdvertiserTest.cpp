/*
 * Checks when the server announces itself over D-Bus, by exporting a fake Avahi from the test
 * process and reading back what it was told. The fake server hands out the path of one entry
 * group, whose slots record the service added, the commit and the freeing. Both sides share one
 * bus connection, so the order matters: the first block runs before the fake takes Avahi's service
 * name, the rest after it.
 */
#include "localserver/AvahiAdvertiser.h"

#include "LocalServerFixture.h"
#include "TestRegistry.h"

#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusObjectPath>

namespace {

// Avahi's entry group, as much of it as the server uses.
class FakeAvahiGroup : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Avahi.EntryGroup")

public:
    QString name;
    QString type;
    quint16 port = 0;
    bool committed = false;
    bool freed = false;

public slots:
    // Qt matches a D-Bus call to a slot by its argument types, so the unnamed parameters must stay
    // although their values are ignored.
    void AddService(int, int, uint, const QString& serviceName, const QString& serviceType, const QString&,
                    const QString&, quint16 servicePort, const QList<QByteArray>&)
    {
        name = serviceName;
        type = serviceType;
        port = servicePort;
    }
    void Commit() { committed = true; }
    void Free() { freed = true; }
};

class FakeAvahiServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Avahi.Server")

public:
    FakeAvahiGroup group;

public slots:
    // Must be the path the group is registered under below, or calls on the group reach no object.
    QDBusObjectPath EntryGroupNew() { return QDBusObjectPath(QStringLiteral("/Client1/EntryGroup1")); }
    QString GetHostNameFqdn() { return QStringLiteral("tovimble-test.local"); }
};

} // namespace

// Advertising over D-Bus: only a server open to the network, only where
// Avahi runs (a fake of it on the test's session bus).
class AvahiAdvertiserTest : public QObject {
    Q_OBJECT

private slots:
    void advertisesOnlyWhenOpenAndAvahiRuns()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.isConnected());
        {
            lstest::ServerFixture nobody;
            // The advertiser is put in while the server is stopped, so that the next start() finds
            // it.
            nobody.server.stop();
            nobody.server.setAdvertiser(std::make_unique<AvahiAdvertiser>(bus));
            nobody.server.start(0, true);
            QVERIFY(nobody.server.isRunning());
            QVERIFY(!nobody.server.isAdvertised());
        }

        // QtDBus has to know the D-Bus type of each slot parameter; without this, AddService could
        // not be called.
        qDBusRegisterMetaType<QList<QByteArray>>();
        FakeAvahiServer avahi;
        QVERIFY(bus.registerObject(QStringLiteral("/"), &avahi, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerObject(QStringLiteral("/Client1/EntryGroup1"), &avahi.group, QDBusConnection::ExportAllSlots));
        // The name is taken last, when both objects are already there to answer.
        QVERIFY(bus.registerService(AvahiAdvertiser::kService));

        lstest::ServerFixture fixture;  // loopback only: not announced
        fixture.server.stop();
        fixture.server.setAdvertiser(std::make_unique<AvahiAdvertiser>(bus));
        fixture.server.start(0);
        QVERIFY(!fixture.server.isAdvertised());
        fixture.server.stop();
        fixture.server.start(0, true);
        QVERIFY(fixture.server.isAdvertised());
        // Read without waiting: the calls must have reached the fake by the time start() returns.
        QVERIFY(avahi.group.committed);
        QCOMPARE(avahi.group.type, QStringLiteral("_tovimble._tcp"));
        QVERIFY(avahi.group.name.startsWith(QStringLiteral("Tovimble-")));
        QCOMPARE(int(avahi.group.port), fixture.server.assignedPort());
        // A page loaded under the mDNS name may pair; under another, not.
        const auto pairFrom = [&](const QString& host) {
            // The PIN is wrong for both hosts, so the status tells only whether the page's origin
            // was let through.
            return fixture
                .post(QStringLiteral("/api/pair"), lstest::pairingBody(QStringLiteral("wrong")),
                      {"-H", QStringLiteral("Origin: https://%1:%2").arg(host).arg(fixture.server.assignedPort())})
                .status;
        };
        // The fake reports tovimble-test.local, so the capitals here show that the comparison
        // ignores case.
        QCOMPARE(pairFrom(QStringLiteral("Tovimble-Test.local")), 200);
        QCOMPARE(pairFrom(QStringLiteral("other.local")), 403);
        fixture.server.stop();
        QVERIFY(avahi.group.freed);

        bus.unregisterService(AvahiAdvertiser::kService);
        bus.unregisterObject(QStringLiteral("/Client1/EntryGroup1"));
        bus.unregisterObject(QStringLiteral("/"));
    }
};

TOVIMBLE_TEST(AvahiAdvertiserTest)
#include "AvahiAdvertiserTest.moc"

#include "gateway/PlatformSocket.h"

#include "AdapterPeers.h"
#include "AwaitTask.h"
#include "HeldKeyringReading.h"
#include "TestRegistry.h"

#include <QWebSocket>

using namespace Qt::StringLiterals;

// The platforms' own sockets (Discord's gateway, Slack's Socket Mode)
// against a local server that speaks their frames.
class PlatformSocketGateTest : public QObject {
    Q_OBJECT

private slots:
    // A socket opened while the keyring is still read reaches the platform
    // only once its secrets are known: a socket opened after it, not held,
    // is taken while it waits; then it opens and its frame goes.
    void aPlatformSocketOpensOnceTheSecretsAreKnown()
    {
        const QString secret = u"osprey-cinder-paddock-lichen"_s;
        SocketPeer peer(u"slack"_s);
        QVERIFY(peer.port);
        HeldKeyringReading reading(secret);
        QVERIFY(reading.saved());
        PlatformSocket socket;
        bool opened = false;
        connect(&socket, &PlatformSocket::opened, this, [&] {
            opened = true;
            socket.send(QJsonDocument(QJsonObject{{u"envelope_id"_s, u"first"_s}}).toJson(QJsonDocument::Compact));
        });
        socket.open(QUrl(peer.url(u"/held"_s)));
        QWebSocket probe;
        probe.open(QUrl(peer.url(u"/probe"_s)));
        QVERIFY(waitUntil([&] { return probe.state() == QAbstractSocket::ConnectedState; }, "the probe's socket"));
        QVERIFY(waitUntil([&] { return peer.openedPaths().contains(u"/probe"_s); }, "the probe at the peer"));
        QCOMPARE(peer.openedPaths(), QStringList{u"/probe"_s});
        QVERIFY(!opened);

        reading.finish();
        QVERIFY(waitUntil([&] { return !peer.frames().isEmpty(); }, "the held socket's frame"));
        QCOMPARE(peer.openedPaths(), (QStringList{u"/probe"_s, u"/held"_s}));
        QCOMPARE(peer.frames().first().value(u"envelope_id"_s).toString(), u"first"_s);
    }

    // A socket dropped while it waited never opens.
    void aSocketDroppedWhileItWaitedNeverOpens()
    {
        SocketPeer peer(u"slack"_s);
        QVERIFY(peer.port);
        HeldKeyringReading reading(u"plover-tallow-sprocket-brine"_s);
        PlatformSocket socket;
        socket.open(QUrl(peer.url(u"/dropped"_s)));
        socket.drop();
        socket.open(QUrl(peer.url(u"/kept"_s)));
        reading.finish();
        QVERIFY(waitUntil([&] { return socket.isOpen(); }, "the kept socket"));
        QVERIFY(waitUntil([&] { return peer.openedPaths().contains(u"/kept"_s); }, "the kept socket at the peer"));
        QCOMPARE(peer.openedPaths(), QStringList{u"/kept"_s});
    }
};

TOVIMBLE_TEST(PlatformSocketGateTest)
#include "PlatformSocketGateTest.moc"

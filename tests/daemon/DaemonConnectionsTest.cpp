#include "daemon/DaemonServer.h"
#include "daemon/DaemonTaskHost.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include "AwaitTask.h"
#include "DaemonClient.h"
#include "ServedTaskHost.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QTest>

#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

const QString kConnectionsToken = u"daemon-connections-test-token"_s;

// A frame header that declares the largest body there is.
const QByteArray kLargestHeader("\x01\x00\x00\x00", 4);

int threadsOfThisProcess()
{
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    }
    return -1;
}

bool pongOn(DaemonClient& client)
{
    const QUuid correlation = client.send(DaemonRequest{DaemonRequest::Kind::ping}, kConnectionsToken);
    const std::optional<DaemonEnvelope> answer = client.read();
    return answer && answer->correlationID == correlation && answer->response
        && answer->response->kind == DaemonResponse::Kind::pong;
}

bool subscribedOn(DaemonClient& client)
{
    client.send(DaemonRequest{DaemonRequest::Kind::subscribe}, kConnectionsToken);
    const std::optional<DaemonEnvelope> answer = client.read();
    return answer && answer->response && answer->response->kind == DaemonResponse::Kind::subscribed;
}

// A ping's envelope with a long member the reader ignores, the token first
// or where the encoder puts it (last, after the names before it).
QByteArray paddedPing(const QUuid& correlation, qsizetype padding, bool tokenFirst)
{
    DaemonEnvelope envelope;
    envelope.correlationID = correlation;
    envelope.request = DaemonRequest{DaemonRequest::Kind::ping};
    QJsonObject object = envelope.toJson();
    object.insert(u"padding"_s, QString(padding, u'x'));
    if (!tokenFirst) {
        object.insert(u"token"_s, kConnectionsToken);
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    }
    const QByteArray rest = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return "{\"token\":\"" + kConnectionsToken.toUtf8() + "\"," + rest.mid(1);
}

} // namespace

// How many connections the daemon's socket keeps, how long a silent one
// stays, and what a frame may hold before its token is known: against the
// real server over its socket.
class DaemonConnectionsTest : public QObject {
    Q_OBJECT

private:
    DaemonTestFolder m_folder;

private slots:
    void init() { QVERIFY(m_folder.renew()); }

    void cleanup() { m_folder.clear(); }

    // Far more connections than the bound that send nothing: the oldest
    // give way, a client's ping is answered, and no thread is spent on any
    // of them.
    void silentConnectionsLeaveRoomForAClient()
    {
        DaemonConnectionLimits limits;
        limits.maxConnections = 16;
        limits.idleLimit = 10min;
        ServedTaskHost served(m_folder.v2(), kConnectionsToken, limits);
        const QString path = served.server.socketPath();
        {
            DaemonClient first(path);
            QVERIFY(pongOn(first));
        }
        const int before = threadsOfThisProcess();
        std::vector<std::unique_ptr<DaemonClient>> silent;
        for (int i = 0; i < 200; ++i) {
            silent.push_back(std::make_unique<DaemonClient>(path));
            QVERIFY(silent.back()->isConnected());
        }
        DaemonClient client(path);
        QVERIFY2(pongOn(client), "the ping past 200 silent connections was not answered");
        const int during = threadsOfThisProcess();
        QVERIFY2(during - before < limits.maxConnections,
                 qPrintable(u"%1 threads before the silent connections, %2 with them"_s.arg(before).arg(during)));
        QVERIFY2(silent.front()->closedByPeer(), "the oldest silent connection was kept past the bound");
    }

    // A connection that owes a request and sends nothing more is closed
    // after the idle limit; a subscriber that only listens stays.
    void aSilentConnectionIsClosed_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("subscribed");
        QTest::newRow("nothing") << QByteArray() << false;
        QTest::newRow("half a header") << QByteArray("\x00\x00", 2) << false;
        QTest::newRow("part of a body") << QByteArray("\x00\x00\x00\x10{\"", 6) << false;
        QTest::newRow("a subscriber's part of a frame") << QByteArray("\x00\x00\x00\x10{\"", 6) << true;
    }

    void aSilentConnectionIsClosed()
    {
        QFETCH(QByteArray, sent);
        QFETCH(bool, subscribed);
        DaemonConnectionLimits limits;
        limits.idleLimit = 200ms;
        DaemonServer server(nullptr, kConnectionsToken, m_folder.v2() + u"/daemon.sock"_s, limits);
        server.start();
        DaemonClient listener(server.socketPath());
        QVERIFY(subscribedOn(listener));

        DaemonClient silent(server.socketPath());
        if (subscribed)
            QVERIFY(subscribedOn(silent));
        silent.sendBytes(sent);
        QVERIFY2(silent.closedByPeer(20000), "the silent connection was kept");

        // The listener has been quiet for longer than the silent one.
        DaemonNotification notification{DaemonNotification::Kind::taskLogLine};
        notification.taskID = QUuid::createUuid();
        notification.line = u"still here"_s;
        notification.timestamp = QDateTime::currentDateTimeUtc();
        server.broadcast(notification);
        const std::optional<DaemonEnvelope> next = listener.read();
        QVERIFY2(next && next->notification, "the listening subscriber was closed");
        QCOMPARE(next->notification->line, u"still here"_s);
    }

    // Frames that declare the largest body and bring no valid token: each is
    // answered as soon as its token (or version) says no, or closed once it
    // goes silent, and the body declared is never taken nor reserved.
    void aFrameWithoutItsTokenIsNotTaken_data()
    {
        const QUuid correlation = QUuid::createUuid();
        const QByteArray id = correlation.toString(QUuid::WithoutBraces).toUpper().toUtf8();
        QTest::addColumn<QByteArray>("prefix");
        QTest::addColumn<int>("error");  // -1: no answer
        QTest::addColumn<QUuid>("correlation");
        QTest::newRow("the header alone") << QByteArray() << -1 << QUuid();
        QTest::newRow("a wrong token first")
            << "{\"token\":\"wrong\",\"correlationID\":\"" + id + "\",\"protocolVersion\":1,"
            << int(DaemonErrorCode::unauthorized) << QUuid();
        QTest::newRow("a wrong token after the id")
            << "{\"correlationID\":\"" + id + "\",\"protocolVersion\":1,\"token\":\"wrong\","
            << int(DaemonErrorCode::unauthorized) << correlation;
        QTest::newRow("a wrong token in escapes")
            << QByteArray("{ \"protocolVersion\" : 1 , \"token\" : \"daemon\\u002dconnections-test-toke\\/n\" ,")
            << int(DaemonErrorCode::unauthorized) << QUuid();
        QTest::newRow("a token too long to be one")
            << "{\"token\":\"" + QByteArray(4000, 'a') + "\"," << int(DaemonErrorCode::unauthorized) << QUuid();
        QTest::newRow("a newer protocol")
            << "{\"correlationID\":\"" + id + "\",\"protocolVersion\":2,\"token\":\"wrong\","
            << int(DaemonErrorCode::protocolVersionMismatch) << correlation;
        QTest::newRow("no token, then silence")
            << "{\"correlationID\":\"" + id + "\",\"protocolVersion\":1,\"request\":{\"submitTask\":{\"title\":\""
            << -1 << QUuid();
    }

    void aFrameWithoutItsTokenIsNotTaken()
    {
        QFETCH(QByteArray, prefix);
        QFETCH(int, error);
        QFETCH(QUuid, correlation);
        DaemonConnectionLimits limits;
        limits.idleLimit = 500ms;
        DaemonServer server(nullptr, kConnectionsToken, m_folder.v2() + u"/daemon.sock"_s, limits);
        server.start();
        constexpr int kFrames = 40;
        std::vector<std::unique_ptr<DaemonClient>> clients;
        for (int i = 0; i < kFrames; ++i) {
            clients.push_back(std::make_unique<DaemonClient>(server.socketPath()));
            clients.back()->sendBytes(kLargestHeader + prefix);
        }
        for (const std::unique_ptr<DaemonClient>& client : clients) {
            if (error >= 0) {
                const std::optional<DaemonEnvelope> answer = client->read();
                QVERIFY2(answer && answer->response && answer->response->error, "the frame got no refusal");
                QCOMPARE(toString(answer->response->error->code()), toString(DaemonErrorCode(error)));
                QCOMPARE(answer->correlationID, correlation);
            }
            QVERIFY2(client->closedByPeer(20000), "the connection was kept");
        }
        QVERIFY2(server.peakFrameBytesHeld() < 1024 * 1024,
                 qPrintable(u"the readers held %1 bytes for %2 frames"_s.arg(server.peakFrameBytesHeld()).arg(kFrames)));
    }

    // A long frame with its token goes through wherever the token stands,
    // the encoder's order (token last) included.
    void aLongFrameWithItsTokenIsServed_data()
    {
        QTest::addColumn<bool>("tokenFirst");
        QTest::newRow("token first") << true;
        QTest::newRow("token last") << false;
    }

    void aLongFrameWithItsTokenIsServed()
    {
        QFETCH(bool, tokenFirst);
        ServedTaskHost served(m_folder.v2(), kConnectionsToken);
        DaemonClient client(served.server.socketPath());
        const QUuid correlation = QUuid::createUuid();
        client.sendBytes(frameFromJson(paddedPing(correlation, 8 * 1024 * 1024, tokenFirst)));
        const std::optional<DaemonEnvelope> answer = client.read(60000);
        QVERIFY2(answer && answer->response, "the long ping got no answer");
        QCOMPARE(answer->correlationID, correlation);
        QCOMPARE(int(answer->response->kind), int(DaemonResponse::Kind::pong));
    }

    // What frames whose token has not come may hold together is bounded: the
    // one that goes past it is closed, the one within it is served once its
    // token comes.
    void framesAwaitingTheirTokenAreBounded()
    {
        DaemonConnectionLimits limits;
        limits.idleLimit = 10min;
        limits.maxUnverifiedFrameBytes = 1024 * 1024;
        ServedTaskHost served(m_folder.v2(), kConnectionsToken, limits);
        const QUuid correlation = QUuid::createUuid();
        const QByteArray frame = frameFromJson(paddedPing(correlation, 700 * 1024, false));
        const qsizetype part = 4 + 700 * 1024;
        DaemonClient within(served.server.socketPath());
        within.sendBytes(frame.left(part));
        QVERIFY(waitUntil([&] { return served.server.frameBytesHeld() >= 700 * 1024; }, "the first frame's part read"));
        DaemonClient past(served.server.socketPath());
        past.sendBytes(frame.left(part));
        QVERIFY2(past.closedByPeer(20000), "the frame past the bound was kept");
        within.sendBytes(frame.mid(part));
        const std::optional<DaemonEnvelope> answer = within.read(20000);
        QVERIFY2(answer && answer->response, "the frame within the bound got no answer");
        QCOMPARE(answer->correlationID, correlation);
        QCOMPARE(int(answer->response->kind), int(DaemonResponse::Kind::pong));
    }
};

TOVIMBLE_TEST(DaemonConnectionsTest)
#include "DaemonConnectionsTest.moc"

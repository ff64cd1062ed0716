#include "core/AppSupportDirectory.h"
#include "daemon/DaemonServer.h"

#include "DaemonClient.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QScopeGuard>
#include <QTest>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kServerTestToken = u"daemon-server-test-token"_s;

bool subscribeOn(DaemonClient& client)
{
    const QUuid correlation = client.send(DaemonRequest{DaemonRequest::Kind::subscribe}, kServerTestToken);
    const std::optional<DaemonEnvelope> answer = client.read();
    return answer && answer->correlationID == correlation && answer->response
           && answer->response->kind == DaemonResponse::Kind::subscribed;
}

DaemonNotification logLineOf(const QUuid& task, const QString& line)
{
    DaemonNotification notification{DaemonNotification::Kind::taskLogLine};
    notification.taskID = task;
    notification.line = line;
    notification.timestamp = QDateTime::currentDateTimeUtc();
    return notification;
}

} // namespace

// The real server in this process, spoken to over its socket.
class DaemonServerTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestDataFolder> m_data;
    QString m_v2;

private slots:
    void init()
    {
        m_data = std::make_unique<TestDataFolder>();
        m_v2 = appSupportDirectory(u"v2"_s);
        QVERIFY(QDir().mkpath(m_v2));
    }

    void cleanup() { m_data.reset(); }

    // A subscriber that reads nothing while far more than its bound is
    // broadcast is dropped: its stream ends after an ordered part of it.
    // One beside it that reads gets every notification, in order.
    void aSubscriberThatDoesNotReadIsDropped()
    {
        DaemonServer server(nullptr, kServerTestToken, m_v2 + u"/daemon.sock"_s);
        server.start();
        DaemonClient stuck(server.socketPath());
        DaemonClient reading(server.socketPath());
        QVERIFY(subscribeOn(stuck));
        QVERIFY(subscribeOn(reading));

        const QString filler = u"a long line of the task's log "_s.repeated(270);
        const int count = int(3 * DaemonServer::maxUnsentNotificationBytes / filler.size());
        const QUuid task = QUuid::createUuid();
        // The broadcasts stay a few lines ahead of the reading subscriber,
        // which is never behind by much.
        constexpr int kAhead = 32;
        std::mutex lock;
        std::condition_variable progressed;
        int received = 0;
        bool abandoned = false;
        std::thread broadcaster([&] {
            for (int i = 0; i < count; ++i) {
                {
                    std::unique_lock guard(lock);
                    progressed.wait(guard, [&] { return abandoned || received + kAhead > i; });
                    if (abandoned)
                        return;
                }
                server.broadcast(logLineOf(task, QString::number(i) + u' ' + filler));
            }
        });
        const auto joinBroadcaster = qScopeGuard([&] {
            {
                std::lock_guard guard(lock);
                abandoned = true;
            }
            progressed.notify_all();
            broadcaster.join();
        });
        for (int i = 0; i < count; ++i) {
            const std::optional<DaemonEnvelope> next = reading.read();
            QVERIFY2(next && next->notification, qPrintable(u"line %1 of %2 did not come"_s.arg(i).arg(count)));
            QCOMPARE(next->notification->line.section(u' ', 0, 0), QString::number(i));
            {
                std::lock_guard guard(lock);
                received = i + 1;
            }
            progressed.notify_all();
        }

        int got = 0;
        while (const std::optional<DaemonEnvelope> next = stuck.read()) {
            QVERIFY(next->notification);
            QCOMPARE(next->notification->line.section(u' ', 0, 0), QString::number(got));
            ++got;
        }
        QVERIFY2(stuck.closedByPeer(), "the stuck subscriber's stream did not end");
        QVERIFY2(got < count, qPrintable(u"all %1 lines reached the subscriber that did not read"_s.arg(got)));
    }
};

TOVIMBLE_TEST(DaemonServerTest)
#include "DaemonServerTest.moc"

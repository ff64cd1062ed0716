#include "core/JsonFile.h"
#include "daemon/DaemonServer.h"
#include "daemon/DaemonStatePersistence.h"
#include "daemon/DaemonTaskHost.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include "AwaitTask.h"
#include "DaemonClient.h"
#include "HeldKeyringReading.h"
#include "LogCapture.h"
#include "ServedTaskHost.h"
#include "TestRegistry.h"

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

QString encodedText(const DaemonEnvelope& envelope)
{
    return QString::fromUtf8(daemonJSONEncoder().encode(envelope));
}

} // namespace

// The real server in this process, spoken to over its socket.
class DaemonServerTest : public QObject {
    Q_OBJECT

private:
    DaemonTestFolder m_folder;

private slots:
    void init() { QVERIFY(m_folder.renew()); }

    void cleanup() { m_folder.clear(); }

    // A subscriber that reads nothing while far more than its bound is
    // broadcast is dropped: its stream ends after an ordered part of it.
    // One beside it that reads gets every notification, in order.
    void aSubscriberThatDoesNotReadIsDropped()
    {
        DaemonServer server(nullptr, kServerTestToken, m_folder.v2() + u"/daemon.sock"_s);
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

    // A subscriber that asks and does not read: an answer whose write gives up
    // part-way ends the connection, so what the client reads later is never
    // the rest of one answer run into the next one.
    void anAnswerWhoseWriteGivesUpEndsTheConnection()
    {
        const QDateTime when = QDateTime::currentDateTimeUtc();
        // Far more than the socket holds unread.
        const PersistedDaemonTask stored{QUuid::createUuid(), u"Long"_s, u"step "_s.repeated(400000), {},
                                         QUuid::createUuid(), u"Long"_s, DaemonTaskState::failed, 1, 2, 0, when,
                                         when, std::nullopt, 0, false};
        DaemonStatePersistence(m_folder.v2()).save({{stored}, when});
        LogCapture log;
        ServedTaskHost served(m_folder.v2(), kServerTestToken);
        DaemonClient client(served.server.socketPath());
        // A subscriber's connection goes on after an answer.
        QVERIFY(subscribeOn(client));
        const DaemonRequest detail = DaemonRequest::withTask(DaemonRequest::Kind::taskDetail, stored.id);
        client.send(detail, kServerTestToken);
        client.send(detail, kServerTestToken);
        QVERIFY(waitUntil([&] { return log.count(u"com.tovimble.app.assistant"_s, u"DaemonServer write error"_s) > 0; },
                          "an answer's write given up", 120000));
        try {
            while (const std::optional<DaemonEnvelope> next = client.read()) {
                QVERIFY(next->response);
                QCOMPARE(int(next->response->kind), int(DaemonResponse::Kind::taskDetail));
            }
        } catch (const std::exception& error) {
            QFAIL(qPrintable(u"the client read a frame that is not one answer: "_s + QString::fromUtf8(error.what())));
        }
        QVERIFY2(client.closedByPeer(), "the connection went on after an answer was cut");
    }

    // A client asks about a task restored from the state file while the
    // keyring is still being read: the answer is made and held, a ping
    // beside it is answered, and once the reading ends the answer comes
    // with the secret taken out of its texts, its ids as they were.
    void anAnswerWaitsForTheSecrets_data()
    {
        QTest::addColumn<QString>("secret");
        QTest::addColumn<int>("request");
        QTest::addColumn<QString>("shown");
        QTest::newRow("task list") << u"quillet-marrow-tansy-vorpal"_s << int(DaemonRequest::Kind::listTasks)
                                   << u"Rotate [redacted]"_s;
        QTest::newRow("task detail") << u"osprey-lintel-garnet-wicker"_s << int(DaemonRequest::Kind::taskDetail)
                                     << u"Use the key [redacted] on the server"_s;
    }

    void anAnswerWaitsForTheSecrets()
    {
        QFETCH(QString, secret);
        QFETCH(int, request);
        QFETCH(QString, shown);
        const QDateTime when = QDateTime::currentDateTimeUtc();
        const PersistedDaemonTask stored{QUuid::createUuid(), u"Rotate "_s + secret,
                                         u"Use the key "_s + secret + u" on the server"_s, {u"try "_s + secret},
                                         QUuid::createUuid(), u"Keys "_s + secret, DaemonTaskState::failed, 1, 2, 1, when,
                                         when, u"refused "_s + secret, 0, false};
        DaemonStatePersistence(m_folder.v2()).save({{stored}, when});

        HeldKeyringReading held(secret);
        QVERIFY(held.saved());
        ServedTaskHost served(m_folder.v2(), kServerTestToken);
        DaemonServer& server = served.server;

        DaemonClient client(server.socketPath());
        const QUuid correlation = client.send(DaemonRequest::withTask(DaemonRequest::Kind(request), stored.id), kServerTestToken);
        QVERIFY(waitUntil([&] { return server.heldOutCount() == 1; }, "the answer made and held"));
        DaemonClient pinging(server.socketPath());
        pinging.send(DaemonRequest{DaemonRequest::Kind::ping}, kServerTestToken);
        const std::optional<DaemonEnvelope> pong = pinging.read();
        QVERIFY(pong && pong->response);
        QCOMPARE(int(pong->response->kind), int(DaemonResponse::Kind::pong));
        QVERIFY2(!client.hasUnread(), "the answer came before the secrets were known");

        held.finish();
        const std::optional<DaemonEnvelope> answer = client.read();
        QVERIFY(answer && answer->response);
        QCOMPARE(answer->correlationID, correlation);
        const QString text = encodedText(*answer);
        QVERIFY2(!text.contains(secret, Qt::CaseInsensitive), qPrintable(text));
        QVERIFY2(text.contains(shown), qPrintable(text));
        QVERIFY2(text.contains(stored.id.toString(QUuid::WithoutBraces).toUpper()), qPrintable(text));
    }

    // A subscriber's notifications made while the keyring is read wait for
    // it, in order, while its subscription's answer and a pong go at once;
    // then they come redacted, and what follows goes as it is made.
    void notificationsWaitForTheSecrets()
    {
        const QString secret = u"ferrule-cobalt-hinny-sorrel"_s;
        HeldKeyringReading held(secret);
        QVERIFY(held.saved());
        ServedTaskHost served(m_folder.v2(), kServerTestToken);
        DaemonServer& server = served.server;
        DaemonClient client(server.socketPath());
        QVERIFY(subscribeOn(client));

        const QUuid task = QUuid::createUuid();
        server.broadcast(logLineOf(task, u"found "_s + secret));
        DaemonNotification failed{DaemonNotification::Kind::taskFailed};
        failed.taskID = task;
        failed.error = u"refused "_s + secret;
        server.broadcast(failed);
        DaemonNotification completed{DaemonNotification::Kind::taskCompleted};
        completed.taskID = task;
        completed.summaryText = u"done with "_s + secret;
        server.broadcast(completed);
        QCOMPARE(server.heldOutCount(), 3);

        // What carries none of the person's texts is not held.
        DaemonClient stranger(server.socketPath());
        stranger.send(DaemonRequest{DaemonRequest::Kind::listTasks}, u"not the token"_s);
        const std::optional<DaemonEnvelope> refused = stranger.read();
        QVERIFY(refused && refused->response && refused->response->error);
        QCOMPARE(int(refused->response->error->code()), int(DaemonErrorCode::unauthorized));
        client.send(DaemonRequest{DaemonRequest::Kind::ping}, kServerTestToken);
        const std::optional<DaemonEnvelope> first = client.read();
        QVERIFY(first);
        QVERIFY2(first->response && first->response->kind == DaemonResponse::Kind::pong, qPrintable(encodedText(*first)));

        held.finish();
        QVERIFY(waitUntil([&] { return server.heldOutCount() == 0; }, "the held notifications sent"));
        QStringList texts;
        for (int i = 0; i < 3; ++i) {
            const std::optional<DaemonEnvelope> next = client.read();
            QVERIFY(next && next->notification);
            QCOMPARE(next->notification->taskID, task);
            texts.append(encodedText(*next));
        }
        const QString all = texts.join(u'\n');
        QVERIFY2(!all.contains(secret, Qt::CaseInsensitive), qPrintable(all));
        QVERIFY2(texts.at(0).contains(u"found [redacted]"_s), qPrintable(all));
        QVERIFY2(texts.at(1).contains(u"refused [redacted]"_s), qPrintable(all));
        QVERIFY2(texts.at(2).contains(u"done with [redacted]"_s), qPrintable(all));

        server.broadcast(logLineOf(task, u"again "_s + secret));
        const std::optional<DaemonEnvelope> later = client.read();
        QVERIFY(later && later->notification);
        QCOMPARE(later->notification->line, u"again [redacted]"_s);
    }

    // The redaction leaves the daemon's own texts as its clients know
    // them: an unknown task's error names its id.
    void theDaemonsOwnTextsStay()
    {
        ServedTaskHost served(m_folder.v2(), kServerTestToken);
        const QUuid task = QUuid::createUuid();
        DaemonClient client(served.server.socketPath());
        client.send(DaemonRequest::withTask(DaemonRequest::Kind::taskDetail, task), kServerTestToken);
        const std::optional<DaemonEnvelope> answer = client.read();
        QVERIFY(answer && answer->response && answer->response->error);
        QCOMPARE(answer->response->error->message(), DaemonError::unknownTask(task).message());
    }
};

TOVIMBLE_TEST(DaemonServerTest)
#include "DaemonServerTest.moc"

/*
 * Starts the built program as a child process and checks it from outside: through its socket, its
 * files, its standard error and its exit code. Daemon wraps the process, DaemonClient speaks to
 * it, and a FakeHttpServer in the test process plays the model provider. That provider is served
 * by this process's event loop, so waits have to keep the loop turning while the daemon works.
 * Settings are written before a daemon starts, and the data folder outlives each daemon, which is
 * how restarts are tested.
 */
#include "conversation/ConversationFile.h"
#include "core/JsonFile.h"
#include "settings/TovimbleSettings.h"

#include "DaemonClient.h"
#include "FakeHttpServer.h"
#include "ListeningSockets.h"
#include "ProviderFixtures.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QJsonArray>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <sys/stat.h>

using namespace Qt::Literals::StringLiterals;

namespace {

using Kind = DaemonRequest::Kind;

// Permission bits only, without the file type. lstat() looks at the path itself, so a symbolic
// link would show its own mode and not its target's. A failure gives 0, which no check here
// expects.
mode_t modeOf(const QString& path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 0777;
}

// A missing or unreadable file reads as empty, which lets token() and the pid file checks run
// without a separate test for existence.
QString readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The real program started with "--daemon" in the fixture's data folder.
class Daemon {
public:
    // v2 must be the folder the program itself derives from dataHome, since the socket and token
    // paths are built from it. The constructor returns without waiting; call waitUntilReady()
    // before talking to the daemon.
    explicit Daemon(const QString& dataHome, const QString& v2) : m_v2(v2)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_DATA_HOME"_s, dataHome);
        m_process.setProcessEnvironment(environment);
        // "--daemon" anywhere among the arguments.
        m_process.start(QStringLiteral(TOVIMBLE_APP_PATH), {u"-v"_s, u"x"_s, u"--daemon"_s});
    }
    // A failed check returns from the test early, and this keeps the child from outliving it. The
    // kill gives the daemon no chance to tidy up, so tests of an orderly end send a signal or a
    // shutdown request and wait.
    ~Daemon()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QProcess& process() { return m_process; }
    QString socketPath() const { return m_v2 + u"/daemon.sock"_s; }
    // Read from disk at every call, since the daemon creates the file while starting.
    QString token() const { return readText(m_v2 + u"/daemon.token"_s); }

    // Ready once its socket answers.
    bool waitUntilReady()
    {
        // The socket file alone is not enough, as it can exist with nobody listening, so a
        // connection is tried as well. A daemon that has already ended stops the wait at once
        // instead of using up the 15 seconds.
        bool ready = false;
        QTest::qWaitFor([&] {
            ready = QFile::exists(socketPath()) && DaemonClient(socketPath()).isConnected();
            return ready || m_process.state() == QProcess::NotRunning;
        }, 15000);
        return ready;
    }

    // Waits for the end, turning this event loop (the fake provider's).
    int waitForExit(int timeoutMs = 10000)
    {
        // Kept apart from real results: exit codes are 0 to 255 and a signal's number is negated
        // below.
        if (!QTest::qWaitFor([this] { return m_process.state() == QProcess::NotRunning; }, timeoutMs))
            return -1000;
        // After a crash exit, exitCode() holds the signal's number on Unix. A daemon that handles
        // SIGTERM and exits with 15 therefore gives 15, while one killed outright by that signal
        // gives -15.
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -m_process.exitCode();
    }

    // Only sends the signal; waitForExit() sees its effect. Use it while the process runs, because
    // processId() is 0 afterwards and kill() takes 0 as this whole process group.
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }

    // Sends one request on a connection of its own and takes the first envelope as its answer. No
    // answer, or one with another correlation ID, comes back as an internalError response, so
    // callers see it as a failed check. A subscription needs a DaemonClient that stays open.
    DaemonResponse ask(const DaemonRequest& request)
    {
        DaemonClient client(socketPath());
        const QUuid correlation = client.send(request, token());
        const std::optional<DaemonEnvelope> answer = client.read();
        if (!answer || !answer->response || answer->correlationID != correlation)
            return DaemonResponse::failure(DaemonError(DaemonErrorCode::internalError, u"no answer"_s));
        return *answer->response;
    }

private:
    QString m_v2;
    QProcess m_process;
};

// What the request asks now: the text of its last message (the earlier
// ones are history and repeat older prompts).
QString lastMessageText(const FakeHttpServer::Request& request)
{
    const QJsonArray messages = request.json().value(u"messages"_s).toArray();
    // Content that is not a plain string gives an empty text, which matches no goal.
    return messages.isEmpty() ? QString() : messages.last().toObject().value(u"content"_s).toString();
}

} // namespace

// Tests share nothing but the fixture: each gets a fresh data folder, and its daemons are locals,
// gone before cleanup() removes that folder.
class DaemonProcessTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestDataFolder> m_data;
    QString m_v2;

    // Has to run before the Daemon is constructed, so that the settings are there when it starts.
    void configureProvider(const QString& baseURL)
    {
        TovimbleSettings settings;
        ProviderFixtures::useFakeProvider(settings, ModelProvider::deepseek, baseURL, true);
        settings.selfCritiqueMode = SelfCritiqueMode::off;
        QVERIFY(writeJsonFile(m_v2 + u"/settings.json"_s, settings.toJson()));
    }

private slots:
    void init()
    {
        m_data = std::make_unique<TestDataFolder>();
        m_v2 = m_data->appRoot() + u"/v2"_s;
        QVERIFY(QDir().mkpath(m_v2));
    }

    void cleanup() { m_data.reset(); }

    // Its files are private; the token opens the door and nothing else
    // does; SIGTERM ends it with 15 and takes the pid file along.
    void privateFilesTokenAndTermination()
    {
        Daemon daemon(m_data->path(), m_v2);
        QVERIFY(daemon.waitUntilReady());
        // Plain decimal digits and a newline; a second daemon's message relies on the same process
        // being named.
        QCOMPARE(readText(m_v2 + u"/daemon.pid"_s), QString::number(daemon.process().processId()) + u'\n');
        QCOMPARE(daemon.token().size(), 44);
        QCOMPARE(modeOf(m_v2 + u"/daemon.token"_s), mode_t(0600));
        QCOMPARE(modeOf(m_v2 + u"/daemon.sock"_s), mode_t(0600));
        QCOMPARE(modeOf(m_v2 + u"/daemon.pid"_s), mode_t(0600));

        {
            DaemonClient client(daemon.socketPath());
            const QUuid correlation = client.send(DaemonRequest{Kind::ping}, daemon.token());
            const std::optional<DaemonEnvelope> pong = client.read();
            QVERIFY(pong && pong->response);
            QCOMPARE(pong->correlationID, correlation);
            QCOMPARE(pong->response->kind, DaemonResponse::Kind::pong);
            QVERIFY(pong->response->uptime >= 0);
            // An ordinary request ends its connection once it is answered; subscribers are the
            // ones that stay connected.
            QVERIFY(client.closedByPeer());
        }
        struct Refused {
            const char* name;
            std::optional<QString> token;
            qint64 version;
            DaemonErrorCode code;
            QString message;
        };
        const QString token = daemon.token();
        // The last case has a wrong token as well as version 2, and the version error it expects
        // shows that the version is judged before the token. Every refusal still carries the
        // request's correlation ID.
        for (const Refused& refused : {
                 // The length stays at 44 and only the last character is replaced, so a check of
                 // length or of the beginning alone would not refuse it.
                 Refused{"wrong token", token.left(43) + u'x', 1, DaemonErrorCode::unauthorized, u"Invalid auth token"_s},
                 Refused{"no token", std::nullopt, 1, DaemonErrorCode::unauthorized, u"Invalid auth token"_s},
                 Refused{"newer protocol", u"wrong"_s, 2, DaemonErrorCode::protocolVersionMismatch,
                         u"Protocol version mismatch: local=1 remote=2"_s},
             }) {
            DaemonClient client(daemon.socketPath());
            const QUuid correlation = client.send(DaemonRequest{Kind::status}, refused.token, refused.version);
            const std::optional<DaemonEnvelope> answer = client.read();
            QVERIFY2(answer && answer->response && answer->response->error, refused.name);
            QCOMPARE(answer->correlationID, correlation);
            QCOMPARE(toString(answer->response->error->code()), toString(refused.code));
            QCOMPARE(answer->response->error->message(), refused.message);
            QVERIFY2(client.closedByPeer(), refused.name);
        }
        // Garbage gets no answer, only the end of the connection.
        {
            DaemonClient client(daemon.socketPath());
            // The frame's length header is correct, so the body is read in full and fails as JSON.
            client.sendBytes(frameFromJson("not json"));
            QVERIFY(client.closedByPeer());
        }
        // An unknown task is named in the error.
        const QUuid unknown = QUuid::createUuid();
        const DaemonResponse stopped = daemon.ask(DaemonRequest::withTask(Kind::stopTask, unknown));
        QVERIFY(stopped.error);
        // Task ids are written in upper case without braces, in messages as in folder names.
        QCOMPARE(stopped.error->message(), u"No task with id "_s + unknown.toString(QUuid::WithoutBraces).toUpper());

        daemon.signal(SIGTERM);
        // The exit code equals the signal's number. It is positive, so the daemon caught the
        // signal and ended by itself.
        QCOMPARE(daemon.waitForExit(), 15);
        QVERIFY(!QFile::exists(m_v2 + u"/daemon.pid"_s));
        // The token stays for the next start, unchanged.
        Daemon again(m_data->path(), m_v2);
        QVERIFY(again.waitUntilReady());
        // Clients that read the token earlier can go on using it after a restart.
        QCOMPARE(again.token(), token);
        again.signal(SIGINT);
        QCOMPARE(again.waitForExit(), 2);
    }

    // The daemon talks on its Unix socket alone: with the local server on
    // in the settings it still listens on no TCP port.
    void listensOnNoTcpPortWithTheLocalServerOn()
    {
        TovimbleSettings settings;
        // Nothing in this test needs the provider to answer; the address only completes the
        // settings.
        ProviderFixtures::useFakeProvider(settings, ModelProvider::deepseek, u"http://127.0.0.1:9"_s, true);
        settings.localServerEnabled = true;
        QVERIFY(writeJsonFile(m_v2 + u"/settings.json"_s, settings.toJson()));
        // The check sees a listening socket where there is one: this
        // process's own server.
        FakeHttpServer mine;
        // Without this, a helper that found no sockets at all would let the zero below pass. The
        // server belongs to the test's process, so it does not count for the daemon.
        QVERIFY(listeningTcpSockets(QCoreApplication::applicationPid()) >= 1);

        Daemon daemon(m_data->path(), m_v2);
        QVERIFY(daemon.waitUntilReady());
        QCOMPARE(listeningTcpSockets(daemon.process().processId()), 0);
        daemon.signal(SIGTERM);
        QCOMPARE(daemon.waitForExit(), 15);
    }

    // A second daemon on the same folder says so and leaves the first
    // alone: its pid file, its socket and its tasks.
    void oneDaemonPerDataFolder()
    {
        Daemon first(m_data->path(), m_v2);
        QVERIFY(first.waitUntilReady());
        // Kept as text, to show later that the second start did not rewrite it.
        const QString pidFile = readText(m_v2 + u"/daemon.pid"_s);
        Daemon second(m_data->path(), m_v2);
        QCOMPARE(second.waitForExit(), 1);
        const QString error = QString::fromUtf8(second.process().readAllStandardError());
        QVERIFY2(error.contains(u"TovimbleDaemon FATAL: Another Tovimble daemon is already running"_s), qPrintable(error));
        // The message names the process that holds the folder, which is the first daemon's and not
        // the one that failed.
        QVERIFY2(error.contains(QString::number(first.process().processId())), qPrintable(error));
        QCOMPARE(readText(m_v2 + u"/daemon.pid"_s), pidFile);
        QCOMPARE(first.ask(DaemonRequest{Kind::ping}).kind, DaemonResponse::Kind::pong);
        // A shutdown request ends it with 0 and removes the socket.
        DaemonClient client(first.socketPath());
        // Sent by hand and not through ask(), then read before the exit is awaited: the
        // acknowledgement has to arrive before the daemon goes.
        client.send(DaemonRequest{Kind::shutdown}, first.token());
        const std::optional<DaemonEnvelope> acknowledged = client.read();
        QVERIFY(acknowledged && acknowledged->response);
        QCOMPARE(acknowledged->response->kind, DaemonResponse::Kind::acknowledged);
        // A requested end is a success, unlike the 15 and 2 that signals leave.
        QCOMPARE(first.waitForExit(), 0);
        QVERIFY(!QFile::exists(first.socketPath()));
    }

    void refusesATokenOthersCanRead()
    {
        QFile token(m_v2 + u"/daemon.token"_s);
        QVERIFY(token.open(QIODevice::WriteOnly));
        // As long as the tokens the daemon makes itself, so that the file's mode is what gets it
        // refused.
        token.write("c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0cw==");
        token.close();
        // Set explicitly after writing, since the mode at creation depends on the umask.
        QVERIFY(::chmod(QFile::encodeName(token.fileName()).constData(), 0644) == 0);
        Daemon daemon(m_data->path(), m_v2);
        QCOMPARE(daemon.waitForExit(), 1);
        const QString error = QString::fromUtf8(daemon.process().readAllStandardError());
        // The plain line on standard error, beside the log's own.
        QVERIFY2(error.contains(u"\nTovimbleDaemon FATAL: Failed to create auth token: internalError: Refusing to use "_s),
                 qPrintable(error));
        QVERIFY2(error.contains(u"others can read or change it (mode 0644)"_s), qPrintable(error));
        // A refused start leaves neither file behind, so nothing looks like a running daemon.
        QVERIFY(!QFile::exists(m_v2 + u"/daemon.pid"_s));
        QVERIFY(!QFile::exists(m_v2 + u"/daemon.sock"_s));
    }

    // A task of two goals runs against the fake provider while a
    // subscriber follows it. The daemon dies in the middle of the second
    // goal; the next start goes on from there: the first goal is never
    // asked for again, and the task ends completed once.
    void taskRunsReportsAndResumesAfterRestart()
    {
        // Declared before the daemons and kept through all three starts, so its request list shows
        // what each start asked for.
        FakeHttpServer provider;
        configureProvider(provider.baseURL());
        int secondGoalRequests = 0;
        provider.setHandler([&](const FakeHttpServer::Request& request) {
            // The counter moves only for requests about the second goal, since && tests the text
            // first. The first such request is left without an answer, which holds the daemon in
            // the middle of that goal until it is stopped; later ones are answered.
            if (lastMessageText(request).contains(u"Current task: second goal"_s) && ++secondGoalRequests == 1) {
                FakeHttpServer::Response silent;
                silent.silent = true;
                return silent;
            }
            return ProviderFixtures::answer(ModelProvider::deepseek, true, {u"done "_s, u"here"_s});
        });
        // Counts afresh at every call over all requests so far, so the same check can be made
        // before and after the restart.
        const auto countFirstGoal = [&] {
            return std::count_if(provider.requests().begin(), provider.requests().end(), [](const auto& request) {
                return lastMessageText(request).contains(u"Current task: first goal"_s);
            });
        };

        SubmitTaskPayload payload{QUuid::createUuid(), u"Two goals"_s, u"Do two things"_s,
                                  {u"first goal"_s, u"second goal"_s}, QUuid::createUuid(), u"Daemon chat"_s, 0, false};
        {
            // The block's end destroys this daemon and its subscriber before the next daemon
            // starts on the folder.
            Daemon daemon(m_data->path(), m_v2);
            QVERIFY(daemon.waitUntilReady());
            DaemonClient subscriber(daemon.socketPath());
            subscriber.send(DaemonRequest{Kind::subscribe}, daemon.token());
            // The subscription is confirmed before the task is submitted, so that the very first
            // notification is not missed. Taken with read(), this answer does not enter the
            // subscriber's seen list.
            const std::optional<DaemonEnvelope> subscribed = subscriber.read();
            QVERIFY(subscribed && subscribed->response);
            QCOMPARE(subscribed->response->kind, DaemonResponse::Kind::subscribed);

            const DaemonResponse submitted = daemon.ask(DaemonRequest::submitTask(payload));
            QCOMPARE(submitted.kind, DaemonResponse::Kind::taskSubmitted);
            QCOMPARE(submitted.taskID, payload.taskID);
            // The same id again is refused: one run per task.
            const DaemonResponse duplicate = daemon.ask(DaemonRequest::submitTask(payload));
            QVERIFY(duplicate.error);
            QCOMPARE(toString(duplicate.error->code()), toString(DaemonErrorCode::invalidPayload));

            // Follows the run until the second goal is under way.
            const auto secondStep = subscriber.readUntil([](const DaemonEnvelope& envelope) {
                // One step completed means the first goal is done and the second is next.
                return envelope.notification && envelope.notification->summary
                    && envelope.notification->summary->stepsCompleted == 1;
            });
            QVERIFY(secondStep);
            QCOMPARE(toString(secondStep->notification->summary->state), toString(DaemonTaskState::running));
            // The notification can arrive before the next request reaches the provider, so this
            // waits. It also makes sure the signal below strikes while a request is open.
            QTRY_VERIFY_WITH_TIMEOUT(secondGoalRequests > 0, 10000);
            QCOMPARE(secondGoalRequests, 1);
            QStringList states;
            QStringList lines;
            // The list holds everything readUntil() passed over as well as the match, in order of
            // arrival.
            for (const DaemonEnvelope& envelope : std::as_const(subscriber.seen)) {
                if (envelope.notification && envelope.notification->summary)
                    states.append(toString(envelope.notification->summary->state));
                if (envelope.notification && envelope.notification->kind == DaemonNotification::Kind::taskLogLine)
                    lines.append(envelope.notification->line);
            }
            QCOMPARE(states.first(), u"queued"_s);
            QVERIFY2(states.contains(u"planning"_s) && states.contains(u"running"_s), qPrintable(states.join(u',')));
            QCOMPARE(lines.first(), u"Task "_s + payload.taskID.toString(QUuid::WithoutBraces).toUpper()
                                        + u" starting: Two goals"_s);
            // The first goal's turn is already on disk.
            QVERIFY(QFile::exists(m_v2 + u"/Conversations/"_s + conversationFileName(payload.conversationID)));
            daemon.signal(SIGTERM);
            QCOMPARE(daemon.waitForExit(), 15);
        }
        // The baseline for the resume: a restart that began again from the first goal would raise
        // it to 2.
        QCOMPARE(countFirstGoal(), 1);

        Daemon restarted(m_data->path(), m_v2);
        QVERIFY(restarted.waitUntilReady());
        DaemonClient subscriber(restarted.socketPath());
        subscriber.send(DaemonRequest{Kind::subscribe}, restarted.token());
        // Active until it completes.
        std::optional<DaemonTaskDetail> detail;
        // Every round asks over a new connection, and the reads turn the event loop, so the
        // provider can answer meanwhile. A missing detail ends the wait early and fails the check
        // after it; a timeout leaves the last state, which then fails the comparison.
        QTest::qWaitFor([&] {
            detail = restarted.ask(DaemonRequest::withTask(Kind::taskDetail, payload.taskID)).detail;
            return !detail || !isActive(detail->summary.state);
        }, 20000);
        QVERIFY(detail);
        QCOMPARE(toString(detail->summary.state), toString(DaemonTaskState::completed));
        QCOMPARE(detail->summary.stepsCompleted, 2);
        QCOMPARE(detail->summary.progress, 1.0);
        QCOMPARE(countFirstGoal(), 1);
        // The unanswered request before the restart and its repeat after it.
        QCOMPARE(secondGoalRequests, 2);
        const std::optional<Conversation> conversation =
            readConversationFile(m_v2 + u"/Conversations/"_s + conversationFileName(payload.conversationID));
        QVERIFY(conversation);
        QCOMPARE(conversation->title, u"Daemon chat"_s);
        // The two pieces the provider sends, "done " and "here", must end up joined in one
        // message.
        QVERIFY(std::any_of(conversation->messages.begin(), conversation->messages.end(),
                            [](const AssistantMessage& message) { return message.text == u"done here"_s; }));
        // Once filed, its resume files are gone, and finished work stays
        // finished at the next start: nothing is asked again.
        QTRY_VERIFY(!QDir(m_v2 + u"/DaemonTasks/"_s + payload.taskID.toString(QUuid::WithoutBraces).toUpper()).exists());
        restarted.signal(SIGTERM);
        QCOMPARE(restarted.waitForExit(), 15);
        // Taken before the third start, so that any request made by that start would show as a
        // difference.
        const int asked = provider.requestCount();
        Daemon third(m_data->path(), m_v2);
        QVERIFY(third.waitUntilReady());
        const DaemonResponse list = third.ask(DaemonRequest{Kind::listTasks});
        // The finished task is still listed after its resume files are gone, and only once.
        QCOMPARE(list.tasks.size(), 1);
        QCOMPARE(toString(list.tasks.first().state), toString(DaemonTaskState::completed));
        QCOMPARE(provider.requestCount(), asked);
        third.signal(SIGTERM);
        QCOMPARE(third.waitForExit(), 15);
    }

    // Without a model the task fails at once, with its reason in the log,
    // and the subscriber sees the whole sequence in order.
    void noModelFailsWithItsReason()
    {
        // No settings.json is written in this test, which leaves the daemon without a model.
        Daemon daemon(m_data->path(), m_v2);
        QVERIFY(daemon.waitUntilReady());
        DaemonClient subscriber(daemon.socketPath());
        subscriber.send(DaemonRequest{Kind::subscribe}, daemon.token());
        // Takes the subscription's answer out of the stream, so that seen will hold notifications
        // alone and the loop below can dereference each one.
        QVERIFY(subscriber.read());
        // The list of goals is empty; the task fails before any would be needed.
        const SubmitTaskPayload payload{QUuid::createUuid(), u"T"_s, u"R"_s, {}, QUuid::createUuid(), u"C"_s, 0, false};
        QCOMPARE(daemon.ask(DaemonRequest::submitTask(payload)).kind, DaemonResponse::Kind::taskSubmitted);
        const auto failed = subscriber.readUntil([](const DaemonEnvelope& envelope) {
            return envelope.notification && envelope.notification->kind == DaemonNotification::Kind::taskFailed;
        });
        QVERIFY(failed);
        const QString reason = u"No model is configured in settings.json. Open Tovimble, complete setup, then resubmit."_s;
        QCOMPARE(failed->notification->error, reason);
        QStringList kinds;
        for (const DaemonEnvelope& envelope : std::as_const(subscriber.seen)) {
            const DaemonNotification& n = *envelope.notification;
            // Log lines and the final failure are told by their kind; the rest are named by the
            // state in their summary.
            kinds.append(n.kind == DaemonNotification::Kind::taskLogLine ? u"log"_s
                         : n.kind == DaemonNotification::Kind::taskFailed ? u"failed"_s
                                                                          : toString(n.summary->state));
        }
        // The two "failed" entries differ: reading stops at the first taskFailed, so that is the
        // last entry, and the one before it is a summary whose state became failed.
        QCOMPARE(kinds, (QStringList{u"queued"_s, u"log"_s, u"planning"_s, u"log"_s, u"failed"_s, u"failed"_s}));
        const DaemonResponse detail = daemon.ask(DaemonRequest::withTask(Kind::taskDetail, payload.taskID));
        // Matches the two "log" entries above, so the lines kept for a later query are those the
        // subscriber saw live.
        QCOMPARE(detail.detail->recentLogLines.size(), 2);
        QCOMPARE(detail.detail->recentLogLines.last().line, u"Failure: "_s + reason);
        QCOMPARE(detail.detail->summary.errorCount, 1);
        const DaemonResponse status = daemon.ask(DaemonRequest{Kind::status});
        // The daemon-wide status counts the task too, not just the task's own summary.
        QCOMPARE(status.status->failedTaskCount, 1);
        QCOMPARE(status.status->pid, qint32(daemon.process().processId()));
        daemon.signal(SIGTERM);
        QCOMPARE(daemon.waitForExit(), 15);
    }
};

TOVIMBLE_TEST(DaemonProcessTest)
#include "DaemonProcessTest.moc"

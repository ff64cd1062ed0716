/*
 * Runs real task hosts against a fake HTTP provider whose answers each case chooses. A submitted
 * task goes through the host's loop, its prompts arrive at the provider, and its progress comes
 * back through the broadcast handler into a shared list of notifications. Checks compare the
 * host's own account of a task with the requests the provider received, which shows whether a step
 * ran, was held or ran twice. Settings and stored state are written to disk before the store or
 * host that uses them is built. The waiting checks keep the event loop turning while runs advance.
 */
#include "core/AppSupportDirectory.h"
#include "core/JsonFile.h"
#include "conversation/ConversationStore.h"
#include "daemon/DaemonTaskHost.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include "FakeHttpServer.h"
#include "ProviderFixtures.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTimer>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// The content of the newest message in a request, where the step's prompt is looked for. An absent
// or empty message list gives an empty string.
QString lastMessage(const FakeHttpServer::Request& request)
{
    const QJsonArray messages = request.json().value(u"messages"_s).toArray();
    return messages.isEmpty() ? QString() : messages.last().toObject().value(u"content"_s).toString();
}

// Fresh task and conversation ids on each call keep payloads independent; a duplicate arises only
// when the same payload is submitted again.
SubmitTaskPayload payload(const QStringList& goals, const QString& request = u"Do the work"_s)
{
    return SubmitTaskPayload{QUuid::createUuid(), u"Task"_s, request, goals, QUuid::createUuid(), u"Chat"_s, 0, false};
}

} // namespace

// The host in this process, with the real loop against a fake provider.
class DaemonTaskHostTest : public QObject {
    Q_OBJECT

private:
    // Declared in order of need: the folder holds the settings file, the settings carry the
    // provider's address, and the store reads them. Hosts are locals of the test methods, so they
    // are gone before these are released.
    std::unique_ptr<TestDataFolder> m_data;
    std::unique_ptr<FakeHttpServer> m_provider;
    std::unique_ptr<TovimbleSettingsStore> m_settings;
    QList<DaemonNotification> m_sent;

    // The host gets a plain pointer to the settings store, so a test that wants other settings
    // must replace the store before calling this. The handler set here also uses this object,
    // which outlives the host.
    std::unique_ptr<DaemonTaskHost> makeHost()
    {
        auto host = std::make_unique<DaemonTaskHost>(m_settings.get(), nullptr, appSupportDirectory(u"v2"_s));
        host->broadcastHandler = [this](const DaemonNotification& notification) { m_sent.append(notification); };
        return host;
    }

    // Counts requests whose last message contains the text. A count of 1 for a step's prompt means
    // it was asked once, and a rerun would show as 2.
    int asked(const QString& text) const
    {
        return int(std::count_if(m_provider->requests().begin(), m_provider->requests().end(),
                                 [&](const auto& request) { return lastMessage(request).contains(text); }));
    }

private slots:
    void init()
    {
        m_data = std::make_unique<TestDataFolder>();
        m_provider = std::make_unique<FakeHttpServer>();
        m_provider->setHandler([](const FakeHttpServer::Request&) {
            return ProviderFixtures::answer(ModelProvider::deepseek, true, {u"ok"_s});
        });
        TovimbleSettings settings;
        // The provider has to be running by now, because its address goes into the settings.
        ProviderFixtures::useFakeProvider(settings, ModelProvider::deepseek, m_provider->baseURL(), true);
        // Off by default here, so critique requests do not mix with the step requests the tests
        // count.
        settings.selfCritiqueMode = SelfCritiqueMode::off;
        QVERIFY(writeJsonFile(appSupportDirectory(u"v2"_s) + u"/settings.json"_s, settings.toJson()));
        m_settings = std::make_unique<TovimbleSettingsStore>(appSupportDirectory(u"v2"_s), KeychainHelper::shared());
        m_sent.clear();
    }

    void cleanup()
    {
        // Released in the reverse order of creation, so nothing outlives what it was built on.
        m_settings.reset();
        m_provider.reset();
        m_data.reset();
    }

    // A pause lets the step under way finish and holds the run at the
    // boundary; lifting it goes on with the same run: no step runs twice.
    // Sleep and the governor each lift only their own pause.
    void pauseHoldsTheOneRunUntilEveryReasonIsLifted()
    {
        auto host = makeHost();
        // Paused as soon as the second step begins.
        bool paused = false;
        // This replaces the handler from makeHost, so it has to record the notifications itself.
        host->broadcastHandler = [&](const DaemonNotification& notification) {
            m_sent.append(notification);
            // One completed step means alpha is done and beta is next. The flag lets only the
            // first such notification pause the host, since others may carry the same count.
            if (!paused && notification.summary && notification.summary->stepsCompleted == 1) {
                paused = true;
                // The pause is put off to the next turn of the event loop, so it does not happen
                // inside the host's own broadcast. With the host as context, the timer is dropped
                // if the host is destroyed first.
                QTimer::singleShot(0, host.get(), [&host] {
                    host->handleWillSleep();
                    host->pause(DaemonTaskHost::PauseReason::governor);
                });
            }
        };
        const SubmitTaskPayload task = payload({u"alpha"_s, u"beta"_s, u"gamma"_s});
        host->submit(task);
        // The flag is set when the pause is scheduled, before it takes effect, so both are waited
        // for.
        QTRY_VERIFY(paused && host->isPaused());
        QTRY_COMPARE(asked(u"Current task: beta"_s), 1);
        QTRY_COMPARE(toString(host->taskDetail(task.taskID)->summary.state), toString(DaemonTaskState::paused));
        // Beta ends and the run holds at the boundary after it.
        QTRY_COMPARE(host->runsHeld(), 1);
        // Beta's answer is in and the run is held, yet the next step has not been asked for.
        QCOMPARE(asked(u"Current task: gamma"_s), 0);
        // The wake lifts the sleep's pause alone: the governor's holds.
        host->handleDidWake();
        QVERIFY(host->isPaused());
        QCOMPARE(host->sleepWakeCycles(), 1);
        QCOMPARE(toString(host->taskDetail(task.taskID)->summary.state), toString(DaemonTaskState::paused));
        // The last reason goes, and the held run continues with gamma.
        host->lift(DaemonTaskHost::PauseReason::governor);
        QTRY_COMPARE(toString(host->taskDetail(task.taskID)->summary.state), toString(DaemonTaskState::completed));
        // One request for each step shows that the run was resumed and not started again from
        // alpha.
        QCOMPARE(asked(u"Current task: alpha"_s), 1);
        QCOMPARE(asked(u"Current task: beta"_s), 1);
        QCOMPARE(asked(u"Current task: gamma"_s), 1);
        // A second wake without a pause changes nothing.
        host->handleDidWake();
        QCOMPARE(host->sleepWakeCycles(), 1);
        QCOMPARE(host->status().completedTaskCount, 1);
    }

    // Three active tasks fill the host; a fourth waits for a free slot;
    // the same id is refused; a stopped task ends cancelled, and only once.
    void capacityDuplicatesAndStop()
    {
        // With a provider that gives no answer, the tasks stay active and keep their slots for as
        // long as the test needs.
        FakeHttpServer::Response silent;
        silent.silent = true;
        m_provider->setHandler([silent](const FakeHttpServer::Request&) { return silent; });
        auto host = makeHost();
        QList<SubmitTaskPayload> tasks;
        for (int i = 0; i < 3; ++i) {
            tasks.append(payload({u"one"_s, u"two"_s}));
            host->submit(tasks.last());
        }
        // Caught by hand because both the code and the exact message are checked.
        try {
            host->submit(payload({u"x"_s}));
            QFAIL("a fourth task was admitted");
        } catch (const DaemonError& error) {
            QCOMPARE(toString(error.code()), toString(DaemonErrorCode::taskCapacityExceeded));
            QCOMPARE(error.message(), u"Daemon already running 3/3 tasks. Stop one before submitting another."_s);
        }
        QVERIFY_THROWS_EXCEPTION(DaemonError, host->submit(tasks.first()));
        QTRY_COMPARE(m_provider->requestCount(), 3);
        QVERIFY(host->stopTask(tasks[1].taskID));
        // Stopping returns true only for a task that is still active: a second stop and an unknown
        // id both give false.
        QVERIFY(!host->stopTask(tasks[1].taskID));
        QVERIFY(!host->stopTask(QUuid::createUuid()));
        // The state changes within the stop call, while the run behind it may still be ending;
        // that is why the count of runs is waited for further down.
        QCOMPARE(toString(host->taskDetail(tasks[1].taskID)->summary.state), toString(DaemonTaskState::cancelled));
        // Notifications from the stop itself lie before this mark. Past it, the ending run must
        // not report the task a second time.
        const qsizetype sentAfterStop = m_sent.size();
        // Its run winds down to its end.
        QTRY_COMPARE(host->runsInFlight(), 2);
        for (qsizetype i = sentAfterStop; i < m_sent.size(); ++i)
            QVERIFY(m_sent[i].taskID != tasks[1].taskID);
        // Two tasks are active after the stop, so this one takes the third slot.
        host->submit(payload({u"late"_s}));
        const QList<DaemonTaskSummary> listed = host->listTasks();
        // Three first tasks and the late one. The cancelled task is listed after the active ones
        // although it was submitted before the last.
        QCOMPARE(listed.size(), 4);
        QCOMPARE(toString(listed.last().state), toString(DaemonTaskState::cancelled));
        host->stopAllTasks();
        QCOMPARE(host->status().activeTaskCount, 0);
        // Cancelled tasks count as failed in the status: one stopped by itself and three stopped
        // together make 4.
        QCOMPARE(host->status().failedTaskCount, 4);
        QCOMPARE(m_sent.last().kind, DaemonNotification::Kind::daemonStateChanged);
    }

    // Going past a spending cap needs a person; the task ends with the
    // reason instead of holding its slot.
    void budgetPauseEndsTheTask()
    {
        // Starts from the current settings to keep the fake provider's address, and changes only
        // the budget.
        TovimbleSettings settings = m_settings->settings();
        // So small that the first answer's cost already exceeds it: the first step is asked and
        // the second is not.
        settings.perConversationBudgetUSD = 1e-9;
        settings.onBudgetExceeded = BudgetExceededAction::pause;
        QVERIFY(writeJsonFile(appSupportDirectory(u"v2"_s) + u"/settings.json"_s, settings.toJson()));
        m_settings = std::make_unique<TovimbleSettingsStore>(appSupportDirectory(u"v2"_s), KeychainHelper::shared());
        auto host = makeHost();
        const SubmitTaskPayload task = payload({u"first"_s, u"second"_s});
        host->submit(task);
        QTRY_COMPARE(toString(host->taskDetail(task.taskID)->summary.state), toString(DaemonTaskState::failed));
        const QString reason = *host->taskDetail(task.taskID)->lastErrorMessage;
        QVERIFY2(reason.startsWith(u"Budget cap hit on "_s) && reason.endsWith(u"needs a person's approval, so the task was stopped."_s),
                 qPrintable(reason));
        QCOMPARE(asked(u"Current task: first"_s), 1);
        QCOMPARE(asked(u"Current task: second"_s), 0);
        QCOMPARE(m_sent.last().kind, DaemonNotification::Kind::taskFailed);
        // The run has ended too, so it does not go on occupying the host.
        QCOMPARE(host->runsInFlight(), 0);
    }

    // A critique that asks whether to keep refining gets no person to
    // answer: refining goes on within the settings' rounds, and the task
    // ends instead of waiting for ever.
    void continueQuestionsAreAnswered()
    {
        TovimbleSettings settings = m_settings->settings();
        settings.selfCritiqueMode = SelfCritiqueMode::askToContinue;
        QVERIFY(writeJsonFile(appSupportDirectory(u"v2"_s) + u"/settings.json"_s, settings.toJson()));
        m_settings = std::make_unique<TovimbleSettingsStore>(appSupportDirectory(u"v2"_s), KeychainHelper::shared());
        m_provider->setHandler([](const FakeHttpServer::Request& request) {
            // The reply takes the form the request asks for, streamed or whole, because this
            // handler serves both steps and critiques.
            const bool stream = request.json().value(u"stream"_s).toBool();
            // Critique requests are known by a phrase in their prompt. They get a failing score
            // each time, so refining can end only through the limit on rounds.
            if (request.body.contains("strict but fair QA reviewer"))
                return ProviderFixtures::answer(ModelProvider::deepseek, stream,
                                                {uR"({"score": 3, "passed": false, "reason": "Thin.", "suggestedImprovement": "More."})"_s});
            return ProviderFixtures::answer(ModelProvider::deepseek, stream, {u"ok"_s});
        });
        auto host = makeHost();
        const SubmitTaskPayload task = payload({u"only"_s});
        host->submit(task);
        QTRY_COMPARE(toString(host->taskDetail(task.taskID)->summary.state), toString(DaemonTaskState::completed));
        // The completed state alone would not show that the question came up; the log line does.
        const QList<DaemonTaskLogLine> lines = host->taskDetail(task.taskID)->recentLogLines;
        QVERIFY(std::any_of(lines.begin(), lines.end(), [](const DaemonTaskLogLine& line) {
            return line.line.startsWith(u"The self-critique asks whether to keep refining"_s);
        }));
    }

    // The runtime cap stops a run that waits on a silent provider.
    void runtimeCapCancels()
    {
        FakeHttpServer::Response silent;
        silent.silent = true;
        m_provider->setHandler([silent](const FakeHttpServer::Request&) { return silent; });
        auto host = makeHost();
        SubmitTaskPayload task = payload({u"wait"_s, u"more"_s});
        // Shorter than a second, so the log line, which gives whole seconds, reads 0s.
        task.maxRuntimeSeconds = 0.2;
        host->submit(task);
        QTRY_COMPARE(toString(host->taskDetail(task.taskID)->summary.state), toString(DaemonTaskState::cancelled));
        QCOMPARE(host->taskDetail(task.taskID)->recentLogLines.last().line, u"Task hit maxRuntime cap of 0s — cancelling."_s);
        // The task is marked cancelled before its run has ended. The state is read again
        // afterwards to show that the late end does not overwrite it.
        QTRY_COMPARE(host->runsInFlight(), 0);
        QCOMPARE(toString(host->taskDetail(task.taskID)->summary.state), toString(DaemonTaskState::cancelled));
    }

    // A conversation file that does not read is kept aside, not
    // overwritten by the task's fresh start.
    void anUnreadableConversationIsKeptAside()
    {
        auto host = makeHost();
        const SubmitTaskPayload task = payload({u"one"_s, u"two"_s});
        // The path comes from the host's own store, so the damaged file lies exactly where the
        // task's conversation will be looked for.
        const QString path = host->conversationStore().filePath(task.conversationID);
        QFile damaged(path);
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write("{ not a conversation");
        damaged.close();
        host->submit(task);
        QTRY_COMPARE(toString(host->taskDetail(task.taskID)->summary.state), toString(DaemonTaskState::completed));
        const QStringList kept = QFileInfo(path).dir().entryList({QFileInfo(path).fileName() + u".undecodable-*"_s});
        QCOMPARE(kept.size(), 1);
        QFile copy(QFileInfo(path).dir().filePath(kept.first()));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), QByteArray("{ not a conversation"));
        // The original path now holds a conversation that reads, while the damaged bytes live on
        // in the copy.
        QVERIFY(host->conversationStore().load(task.conversationID));
    }

    // A request that gives no steps on its own is not "completed".
    void nothingToRunFails()
    {
        auto host = makeHost();
        // Without goals the steps must come from the request's text, and this sentence has none to
        // split off.
        const SubmitTaskPayload task = payload({}, u"Write a haiku"_s);
        host->submit(task);
        QTRY_COMPARE(toString(host->taskDetail(task.taskID)->summary.state), toString(DaemonTaskState::failed));
        QVERIFY(host->taskDetail(task.taskID)->lastErrorMessage->startsWith(u"The request did not split"_s));
        // The task fails before the provider is asked for anything.
        QCOMPARE(m_provider->requestCount(), 0);
        // A numbered request runs as its steps.
        const SubmitTaskPayload numbered = payload({}, u"1. list the files\n2. count them"_s);
        host->submit(numbered);
        QTRY_COMPARE(toString(host->taskDetail(numbered.taskID)->summary.state), toString(DaemonTaskState::completed));
        QCOMPARE(host->taskDetail(numbered.taskID)->summary.stepsTotal, 2);
    }

    // Unfinished tasks of the state file come back; no more than three run
    // at once, the rest wait and start as slots free; finished ones stay
    // finished.
    void rehydrationKeepsTheLimit()
    {
        FakeHttpServer::Response silent;
        silent.silent = true;
        m_provider->setHandler([silent](const FakeHttpServer::Request&) { return silent; });
        QList<QUuid> ids;
        QJsonArray stored;
        for (int i = 0; i < 6; ++i) {
            PersistedDaemonTask task;
            task.id = QUuid::createUuid();
            task.title = u"T%1"_s.arg(i);
            task.originalRequest = u"R"_s;
            task.goals = {u"goal %1"_s.arg(i), u"next"_s};
            task.conversationID = QUuid::createUuid();
            task.conversationTitle = u"C"_s;
            // For 0 to 5 this gives running, paused, running, paused, running, completed: five
            // unfinished tasks for three slots.
            task.state = i == 5 ? DaemonTaskState::completed : i % 2 ? DaemonTaskState::paused : DaemonTaskState::running;
            task.stepsTotal = 2;
            // Each task is one second younger than the one before, which gives the list a definite
            // order to be checked against.
            task.createdAt = task.updatedAt = QDateTime::currentDateTimeUtc().addSecs(-100 + i);
            stored.append(task.toJson());
            ids.append(task.id);
        }
        QVERIFY(writeJsonFile(appSupportDirectory(u"v2"_s) + u"/daemon-state.json"_s,
                              QJsonObject{{u"tasks"_s, stored}, {u"updatedAt"_s, u"2026-03-01T14:05:09Z"_s}}));
        // The state file must be in place by now, as the host takes up its stored tasks without a
        // submit.
        auto host = makeHost();
        QTRY_COMPARE(m_provider->requestCount(), 3);
        QCOMPARE(host->runsInFlight(), 3);
        const QList<DaemonTaskSummary> listed = host->listTasks();
        QCOMPARE(listed.size(), 6);
        // The five unfinished tasks come first, oldest to youngest, and the completed one follows
        // them.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(listed[i].id, ids[i]);
        QCOMPARE(toString(listed[3].state), toString(DaemonTaskState::paused));  // waiting, as stored
        QCOMPARE(toString(listed[5].state), toString(DaemonTaskState::completed));
        // Restored tasks fill the slots just as submitted ones do, so a new task is refused.
        QVERIFY_THROWS_EXCEPTION(DaemonError, host->submit(payload({u"x"_s})));
        QVERIFY(host->stopTask(ids[0]));
        // Tasks 0, 1 and 2 made the first three requests. Stopping 0 frees a slot, and the fourth
        // request belongs to task 3, the oldest one waiting.
        QTRY_COMPARE(m_provider->requestCount(), 4);
        QVERIFY(asked(u"Current task: goal 3"_s) == 1);
        host->stopAllTasks();
    }
};

TOVIMBLE_TEST(DaemonTaskHostTest)
#include "DaemonTaskHostTest.moc"

#include "QuickViewFixture.h"
#include "TurnCollaboratorFakes.h"
#include "TurnTestSupport.h"

#include "agent/TaskPlanner.h"
#include "app/SymbolGlyphs.h"
#include "agent/runner/PhasedTaskRunner.h"
#include "automation/BackgroundTaskEngine.h"
#include "automation/TaskScheduler.h"
#include "conversation/StreamedReply.h"
#include "core/JsonDecoding.h"
#include "cost/CostGovernorService.h"
#include "cost/views/BudgetPauseBannerViewModel.h"
#include "platform/ProcessKeepAlive.h"
#include "platform/SleepWakeMonitor.h"

#include "FakeDesktopServices.h"

#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

ScheduledTask nightlyTask()
{
    ScheduledTask task;
    task.id = QUuid::createUuid();
    task.name = QStringLiteral("nightly");
    task.prompt = QStringLiteral("Build the app");
    return task;
}

// Every "files_write" call fails; the other tools succeed.
QCoro::Task<ToolResultPayload> writesFail(ToolCall call, CancelToken)
{
    ToolResultPayload payload;
    payload.toolCallID = call.id;
    payload.isError = call.name == u"files_write"_s;
    payload.content = payload.isError ? u"permission denied"_s : u"ok"_s;
    co_return payload;
}

// A planner that splits every request into the same two steps.
class TwoStepPlanner : public TaskPlanner {
public:
    QCoro::Task<std::optional<ExecutionPlan>> planIfNeeded(QString request, CancelToken cancel, QUuid) override
    {
        co_return co_await decompose(request, cancel, {});
    }
    QCoro::Task<ExecutionPlan> decompose(QString, CancelToken, QUuid) override
    {
        ExecutionPlan plan = ExecutionPlan::empty(u"Ship it"_s);
        for (const QString& description : {u"Write"_s, u"Test"_s}) {
            PlanStep step;
            step.id = PlanStep::newID();
            step.description = description;
            plan.steps.append(step);
        }
        co_return plan;
    }
};

// logind on the test's private bus and the process's monitor of it, which
// holds its delay lock once started.
struct LogindFixture {
    FakeDesktopServices services{FakeDesktopServices::logind};
    SleepWakeMonitor sleepWake{FakeDesktopServices::clientBus()};
    QSignalSpy taken{&sleepWake, &SleepWakeMonitor::delayLockTaken};

    bool started() { return services.isReady() && sleepWake.start() && taken.wait(5000); }
};

QDBusConnection noBus()
{
    return QDBusConnection(u"tovimble-test-no-bus"_s);
}

// One runner on a turn engine against the fake provider, with a background
// engine off any bus, in a throwaway data folder. Model answers are queued
// in the order the runner asks for them; "TOOLFAIL" queues an answer that
// calls a failing tool.
struct RunnerFixture {
    explicit RunnerFixture(SleepWakeMonitor* sleepWake = nullptr)
        : turn(ModelProvider::openAI, true, writesFail),
          engine(std::make_shared<ProcessKeepAlive>(noBus()), noBus(), sleepWake),
          runner(turn.service, &engine)
    {
    }

    void script(const QStringList& replies)
    {
        for (const QString& reply : replies) {
            if (reply == u"TOOLFAIL"_s)
                turn.server.enqueue(turn.answer({}, {TurnFixture::call(u"w1"_s, u"files_write"_s, R"({"path":"a"})")}));
            else
                turn.server.enqueue(turn.answer({reply}));
        }
    }
    // A laptop on battery, where a sleep notice pauses a run.
    void onBattery()
    {
        engine.setPowerReader([]() -> QCoro::Task<BackgroundTaskEngine::PowerReading> {
            co_return BackgroundTaskEngine::PowerReading{true, false, 60};
        });
        awaitTask(engine.updatePowerState());
    }
    // Two phases; the first one's answer streams slowly, so that a notice
    // comes while it runs, and its review passes.
    void twoPhasesTheFirstSlow(int partDelayMs)
    {
        plan({u"First"_s, u"Second"_s});
        FakeHttpServer::Response slow = turn.answer({u"Did "_s, u"the "_s, u"work."_s});
        slow.partDelayMs = partDelayMs;
        turn.server.enqueue(slow);
        script({u"REVIEW_PASSED"_s});
    }
    // A phase that completes at its first review, or whose turn fails.
    void phaseCompletes() { script({u"Did the work."_s, u"REVIEW_PASSED"_s}); }
    void phaseTurnFails() { script({u"TOOLFAIL"_s, u"Tried."_s}); }

    void plan(const QStringList& steps)
    {
        runner.setPlanner([steps](QString, CancelToken) -> QCoro::Task<PhasedTaskRunner::PlannedSteps> {
            co_return PhasedTaskRunner::PlannedSteps{u"The goal"_s, steps};
        });
    }

    bool waitUntilFinished(int limitMs = 20000)
    {
        return QTest::qWaitFor([this] { return runner.state().isFinished(); }, limitMs);
    }

    QStringList logMessages() const
    {
        QStringList messages;
        for (const ProgressEntry& entry : runner.progressLog())
            messages.append(entry.message);
        return messages;
    }

    QStringList statuses() const
    {
        QStringList list;
        for (const TaskPhase& phase : runner.phases())
            list.append(toString(phase.status));
        return list;
    }

    // Stops the run and waits until its turn has let go of the service, so
    // nothing of it outlives the fixture.
    bool stopAndSettle()
    {
        runner.cancel();
        return QTest::qWaitFor([this] { return !turn.service.isProcessing() && !runner.isTurnInFlight(); }, 5000);
    }

    // A cost governor on the run's turns, in the fixture's data folder.
    std::shared_ptr<CostGovernorService> countCosts()
    {
        auto governor = std::make_shared<CostGovernorService>(&turn.settings.store, data.appRoot(), nullptr);
        turn.service.collaborators().costGovernor = governor;
        runner.setCostGovernor(governor);
        return governor;
    }

    QString snapshotPath() const { return data.appRoot() + u"/v2/TaskRunnerSnapshot.json"_s; }

    // The text of the last user message of the n-th model request.
    // The user messages the model was sent in request `n`, in order.
    QStringList userTextsOfRequest(int n) const
    {
        QStringList texts;
        const QJsonArray messages =
            QJsonDocument::fromJson(turn.server.requests().at(n).body).object().value("messages"_L1).toArray();
        for (const QJsonValue& message : messages) {
            if (message.toObject().value("role"_L1).toString() == u"user"_s)
                texts.append(message.toObject().value("content"_L1).toString());
        }
        return texts;
    }
    QString userTextOfRequest(int n) const
    {
        const QJsonArray messages =
            QJsonDocument::fromJson(turn.server.requests().at(n).body).object().value("messages"_L1).toArray();
        for (qsizetype i = messages.size() - 1; i >= 0; --i) {
            const QJsonObject message = messages.at(i).toObject();
            if (message.value("role"_L1).toString() == u"user"_s)
                return message.value("content"_L1).toString();
        }
        return QString();
    }

    TestDataFolder data;
    TurnFixture turn;
    BackgroundTaskEngine engine;
    PhasedTaskRunner runner;
};

} // namespace

// The phased task runner against the fake provider: each phase is a model
// turn, a self-review and up to three self-debug turns; around them the
// run's plan, its failures, its resume file, its cost, stop and sleep.
class PhasedTaskRunnerTest : public QObject {
    Q_OBJECT

private slots:
    void aPhaseIsReviewedAndDebugged_data()
    {
        QTest::addColumn<QStringList>("replies");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("debugAttempts");
        QTest::addColumn<QString>("reviewErrors");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("phaseEnd");

        QTest::newRow("an indented marker passes")
            << QStringList{u"Wrote it."_s, u"  REVIEW_PASSED"_s} << u"completed"_s << 0 << QString()
            << u"completed"_s << u"Phase completed:   REVIEW_PASSED"_s;
        QTest::newRow("a lower-case marker fails; a fix passes the re-review")
            << QStringList{u"Wrote it."_s, u"review_passed\nerror: main.py not found\nall else fine"_s, u"Fixed."_s,
                           u"REVIEW_PASSED and the tests are green"_s}
            << u"completed"_s << 1 << QString() << u"completed"_s << u"Phase completed after 1 debug attempt(s)"_s;
        QTest::newRow("a failing tool fails the review despite its marker; three give-ups")
            << QStringList{u"Wrote it."_s, u"TOOLFAIL"_s, u"REVIEW_PASSED"_s, u"I CAN'T FIX that."_s,
                           u"Can't fix it."_s, u"Sorry, can't fix."_s}
            << u"failed"_s << 3 << u"REVIEW_PASSED"_s << u"failed(Phase 'Execute' failed: REVIEW_PASSED)"_s
            << u"Failed after 3 debug attempts"_s;
        QTest::newRow("a failing tool in the phase turn fails it unreviewed")
            << QStringList{u"TOOLFAIL"_s, u"All done!"_s} << u"failed"_s << 0 << u"Execution failed"_s
            << u"failed(Phase 'Execute' failed: Execution failed)"_s << u"Execution failed"_s;
    }

    void aPhaseIsReviewedAndDebugged()
    {
        QFETCH(QStringList, replies);
        QFETCH(QString, status);
        QFETCH(int, debugAttempts);
        QFETCH(QString, reviewErrors);
        QFETCH(QString, state);
        QFETCH(QString, phaseEnd);

        RunnerFixture f;
        f.plan({u"only one step"_s});
        f.script(replies);
        QVERIFY(!f.runner.start(u"Build the app"_s));
        QVERIFY(f.waitUntilFinished());

        QCOMPARE(f.runner.phases().size(), 1);
        const TaskPhase& phase = f.runner.phases().constFirst();
        QCOMPARE(phase.name, u"Execute"_s);
        QCOMPARE(toString(phase.status), status);
        QCOMPARE(phase.debugAttempts, debugAttempts);
        QCOMPARE(phase.reviewErrors.value_or(QString()), reviewErrors);
        QCOMPARE(f.runner.state().text(), state);
        QVERIFY2(f.logMessages().contains(phaseEnd), qPrintable(f.logMessages().join(u" | "_s)));
        // Every scripted answer was asked for, and no more.
        QCOMPARE(f.turn.server.requestCount(), replies.size());
    }

    // What a resume would find is the run as it stands: at every model
    // request of a phase driven through review and two debug attempts, the
    // file on disk carries the runner's state and the phase's status,
    // attempt and review errors of that moment.
    void theSnapshotFollowsEveryStepOfAPhase()
    {
        RunnerFixture f;
        f.plan({u"only one step"_s});
        f.script({u"Wrote it."_s, u"error: main.py not found"_s, u"Fixed."_s, u"error: still no main.py"_s,
                  u"Fixed again."_s, u"REVIEW_PASSED"_s});
        const auto live = [&f] {
            const TaskPhase& phase = f.runner.phases().constFirst();
            return QStringList{f.runner.state().text(), toString(phase.status), QString::number(phase.debugAttempts),
                               phase.reviewErrors.value_or(u"-"_s)};
        };
        const auto onDisk = [&f] {
            QFile file(f.snapshotPath());
            if (!file.open(QIODevice::ReadOnly))
                return QStringList{u"no file"_s};
            const TaskRunnerSnapshot saved = TaskRunnerSnapshot::fromJson(QJsonDocument::fromJson(file.readAll()).object());
            const TaskRunnerSnapshot::PersistedPhase& phase = saved.phases.constFirst();
            return QStringList{saved.state, phase.status, QString::number(phase.debugAttempts),
                               phase.reviewErrors.value_or(u"-"_s)};
        };
        QList<QStringList> expected;
        QList<QStringList> saved;
        connect(&f.turn.server, &FakeHttpServer::requestReceived, this, [&] {
            expected.append(live());
            saved.append(onDisk());
        });
        QVERIFY(!f.runner.start(u"Build the app"_s));
        QVERIFY(f.waitUntilFinished());

        QVERIFY(f.runner.state().kind == TaskRunnerState::Kind::completed);
        QStringList states;
        for (const QStringList& step : std::as_const(expected))
            states.append(step.constFirst());
        QCOMPARE(states, (QStringList{u"executing(phaseIndex: 0, total: 1)"_s, u"reviewing(phaseIndex: 0)"_s,
                                      u"debugging(phaseIndex: 0, attempt: 1)"_s, u"reviewing(phaseIndex: 0)"_s,
                                      u"debugging(phaseIndex: 0, attempt: 2)"_s, u"reviewing(phaseIndex: 0)"_s}));
        QCOMPARE(saved, expected);
        QVERIFY(!QFile::exists(f.snapshotPath()));
    }

    // A turn its cap of tool rounds stopped finished nothing, and the run
    // stops there as at any limit: the unfinished phases are skipped, not
    // failed, nothing more is asked of the model, and the state says the
    // limit was reached (no "Failed"), whichever turn it was (the phase's,
    // its review, a fix), whether the looping tool failed or worked, and
    // with phases still to come.
    void aTurnStoppedAtItsCapStopsTheRun_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("tool");  // called from `loopsFrom` on; before, the model answers in words
        QTest::addColumn<QString>("loopsFrom");  // the state the looping (and the cap) begins in
        QTest::addColumn<int>("cap");
        QTest::addColumn<int>("requests");
        const QStringList one{u"only one step"_s};
        QTest::newRow("the phase's turn, its tool failing") << one << u"files_write"_s << u"executing"_s << 3 << 3;
        QTest::newRow("the phase's turn, its tool working") << one << u"files_read"_s << u"executing"_s << 3 << 3;
        QTest::newRow("a review stopped before the model answered") << one << QString() << u"reviewing"_s << 0 << 1;
        QTest::newRow("a fix") << one << u"files_read"_s << u"debugging"_s << 2 << 4;
        QTest::newRow("the first of two phases")
            << QStringList{u"First"_s, u"Second"_s} << u"files_read"_s << u"executing"_s << 3 << 3;
    }
    void aTurnStoppedAtItsCapStopsTheRun()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, tool);
        QFETCH(QString, loopsFrom);
        QFETCH(int, cap);
        QFETCH(int, requests);
        RunnerFixture f;
        f.plan(steps);
        const auto looping = std::make_shared<bool>(false);
        f.turn.server.setHandler([&f, tool, looping](const FakeHttpServer::Request&) {
            if (*looping && !tool.isEmpty())
                return f.turn.answer({}, {TurnFixture::call(u"t"_s, tool, R"({"path":"a"})")});
            // Before: the phase's work, then a review that finds an error.
            if (f.runner.state().kind == TaskRunnerState::Kind::reviewing)
                return f.turn.answer({u"error: the build fails"_s});
            return f.turn.answer({u"Did the work."_s});
        });
        const auto startLooping = [&f, cap, looping] {
            *looping = true;
            f.turn.service.setMaxLoopsPerSend(cap);
        };
        if (loopsFrom == u"executing"_s)
            startLooping();
        QObject::connect(&f.runner, &PhasedTaskRunner::stateChanged, &f.runner, [&f, loopsFrom, startLooping] {
            if (f.runner.state().text().startsWith(loopsFrom))
                startLooping();
        });
        QVERIFY(!f.runner.start(u"Build the app"_s));
        QVERIFY(f.waitUntilFinished(60000));

        const QString statement = u"Stopped: the limit of %1 tool round%2 was reached."_s.arg(cap).arg(cap == 1 ? u""_s : u"s"_s);
        QCOMPARE(f.statuses(), QStringList(steps.size(), u"skipped"_s));
        QVERIFY(!f.runner.phases().constFirst().result);
        QCOMPARE(f.runner.state().text(), u"idle"_s);
        QCOMPARE(f.runner.stateLabel(), statement);
        QCOMPARE(f.turn.server.requestCount(), requests);
        const ProgressEntry& last = f.runner.progressLog().constLast();
        QCOMPARE(last.message, statement);
        QVERIFY(last.category == ProgressEntry::Category::info);
        for (const ProgressEntry& entry : f.runner.progressLog())
            QVERIFY2(entry.category != ProgressEntry::Category::error, qPrintable(entry.message));
        if (loopsFrom == u"executing"_s)
            QVERIFY(!f.logMessages().contains(u"Self-reviewing output..."_s));
        // Nothing is left to resume.
        QVERIFY(!QFile::exists(f.snapshotPath()));

        // As drawn: the header says the limit; no phase shows a failure.
        QuickViewFixture panel(u"TaskRunnerPanel.qml"_s, {{u"runner"_s, QVariant::fromValue(&f.runner)}});
        QVERIFY(panel.root);
        panel.root->setWidth(900);
        QCOMPARE(panel.text("runnerState"), statement);
        const QList<QQuickItem*> glyphs = QuickViewFixture::visualChildren(panel.root, u"phaseStatusGlyph"_s);
        QCOMPARE(glyphs.size(), steps.size());
        for (QQuickItem* glyph : glyphs)
            QCOMPARE(glyph->property("text").toString(), SymbolGlyphs::glyph(u"minus.circle"_s));
    }

    // A compaction in the middle of the review folds the phase's earlier
    // messages into a summary: the review's own reply counts all the same.
    void aReviewsReplyCountsAfterACompaction()
    {
        RunnerFixture f;
        auto compactor = std::make_shared<FakeCompactor>();
        f.turn.service.collaborators().contextCompactor = compactor;
        f.turn.server.enqueue(f.turn.answer({u"Reading."_s}, {TurnFixture::call(u"r1"_s, u"files_read"_s, R"({"path":"a"})")}));
        f.script({u"Read it."_s, u"REVIEW_PASSED"_s});
        QObject::connect(&f.runner, &PhasedTaskRunner::stateChanged, &f.runner, [&f, compactor] {
            if (f.runner.state().kind == TaskRunnerState::Kind::reviewing)
                compactor->compactWhenAsked = true;
        });
        QVERIFY(!f.runner.start(u"Build the app"_s));
        QVERIFY(f.waitUntilFinished());

        QCOMPARE(f.runner.state().text(), u"completed"_s);
        QCOMPARE(f.runner.phases().constFirst().result, u"REVIEW_PASSED"_s);
        QVERIFY(!compactor->checks.isEmpty());
        QCOMPARE(f.turn.server.requestCount(), 3);
    }

    // What streamed of a reply its turn never finished stays in the
    // phase's conversation, marked as cut off, as a chat keeps it: after a
    // stop in the middle of the reply, and after a call that failed for good.
    void aReplyCutOffStaysInThePhasesConversation_data()
    {
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<QString>("streamed");
        QTest::newRow("stopped mid-reply") << true << u"Part"_s;
        QTest::newRow("its call failed mid-reply") << false << u"Partial"_s;
    }
    void aReplyCutOffStaysInThePhasesConversation()
    {
        QFETCH(bool, stopped);
        QFETCH(QString, streamed);
        RunnerFixture f;
        QList<Conversation> saved;
        f.runner.setConversationHooks({}, [&saved](const Conversation& conversation) { saved.append(conversation); });
        if (stopped) {
            f.turn.server.enqueue(f.turn.stalledAfterFirstText());
        } else {
            FakeHttpServer::Response cut = f.turn.answer({u"Part"_s, u"ial"_s, u" reply"_s});
            qsizetype last = 0;
            while (!cut.parts.at(last).contains("ial"))
                ++last;
            cut.parts = cut.parts.mid(0, last + 1);
            cut.dropAfterParts = true;
            f.turn.server.enqueue(cut);
            // The repeated attempt is refused outright.
            f.turn.server.setHandler([](const FakeHttpServer::Request&) {
                return FakeHttpServer::Response::json(
                    400, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"request rejected"_s}}}});
            });
        }
        QVERIFY(!f.runner.start(u"Build the app"_s));
        if (stopped) {
            QTRY_VERIFY_WITH_TIMEOUT(std::any_of(f.turn.events.cbegin(), f.turn.events.cend(),
                                                 [](const StreamingEvent& e) { return e.as<StreamingEvent::ContentDelta>(); }),
                                     10000);
            f.runner.cancel();
        }
        // Saved as the turn landed and as the phase ended; the last save,
        // once the run has wound down, is what the conversation keeps.
        if (!stopped)
            QVERIFY(f.waitUntilFinished());
        QVERIFY(f.stopAndSettle());
        QVERIFY(!saved.isEmpty());
        const Conversation& phase = saved.constLast();
        QVERIFY(std::all_of(saved.cbegin(), saved.cend(), [&](const Conversation& c) { return c.id == phase.id; }));
        QCOMPARE(phase.messages.size(), 2);
        QVERIFY(phase.messages.constFirst().text.startsWith(u"[Autonomous Task Runner — Phase 1 of 1]"_s));
        QVERIFY(phase.messages.constLast().role == MessageRole::assistant);
        QCOMPARE(phase.messages.constLast().text, streamed + QString::fromUtf8(StreamedReply::cutOffNote));
        QVERIFY(!phase.messages.constLast().toolCalls);
    }

    // Every debug turn is asked to fix what the first review found, while
    // the phase shows what the latest review found. The runner's prompts
    // stay in the phase's conversation as the agent's notes, never as the
    // person's words, also once written and read back.
    void debugTurnsAreGivenTheFirstReviewsErrors()
    {
        RunnerFixture f;
        std::optional<Conversation> saved;
        f.runner.setConversationHooks({}, [&saved](const Conversation& conversation) { saved = conversation; });
        f.script({u"Wrote it."_s, u"Error: A is broken"_s, u"Fixed."_s, u"Error: B is broken"_s});
        f.script({u"Fixed again."_s, u"Still failing: B"_s, u"Fixed once more."_s, u"Warning: B"_s});
        QVERIFY(!f.runner.start(u"Build the app"_s));
        QTRY_VERIFY_WITH_TIMEOUT(f.turn.server.requestCount() >= 7, 20000);
        QVERIFY(f.waitUntilFinished());

        for (const int request : {2, 4, 6})
            QVERIFY(f.userTextOfRequest(request).contains(u"in your work:\n\nError: A is broken\n\nFix these"_s));
        QVERIFY(f.userTextOfRequest(6).startsWith(u"[Self-Debug — Phase 1, Attempt 3/3]"_s));
        const TaskPhase& phase = f.runner.phases().constFirst();
        QCOMPARE(phase.debugAttempts, 3);
        QCOMPARE(phase.reviewErrors, u"Warning: B"_s);

        QVERIFY(saved);
        const Conversation reread = Conversation::fromJson(saved->toJson());
        QStringList prompts;
        for (const AssistantMessage& message : reread.messages) {
            if (message.role != MessageRole::user)
                continue;
            QVERIFY2(message.isAgentPrompt(), qPrintable(message.text));
            prompts.append(message.text.section(u' ', 0, 0));
        }
        QCOMPARE(prompts, (QStringList{u"[Autonomous"_s, u"[Self-Review"_s, u"[Self-Debug"_s, u"[Self-Review"_s,
                                       u"[Self-Debug"_s, u"[Self-Review"_s, u"[Self-Debug"_s, u"[Self-Review"_s}));
    }

    void aFailedPhaseEndsTheRunOnlyNearTheEnd_data()
    {
        QTest::addColumn<QStringList>("outcomes");
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("snapshotKept");

        QTest::newRow("phase 2 of 4 fails: the run goes on")
            << QStringList{u"ok"_s, u"fail"_s, u"ok"_s, u"ok"_s}
            << QStringList{u"completed"_s, u"failed"_s, u"completed"_s, u"completed"_s}
            << u"failed(Failed phases: Phase 2)"_s << false;
        QTest::newRow("phase 3 of 4 fails: the run ends")
            << QStringList{u"ok"_s, u"ok"_s, u"fail"_s}
            << QStringList{u"completed"_s, u"completed"_s, u"failed"_s, u"pending"_s}
            << u"failed(Phase 'Phase 3' failed: Execution failed)"_s << true;
        QTest::newRow("all complete") << QStringList{u"ok"_s, u"ok"_s, u"ok"_s, u"ok"_s}
                                      << QStringList{u"completed"_s, u"completed"_s, u"completed"_s, u"completed"_s}
                                      << u"completed"_s << false;
    }

    void aFailedPhaseEndsTheRunOnlyNearTheEnd()
    {
        QFETCH(QStringList, outcomes);
        QFETCH(QStringList, statuses);
        QFETCH(QString, state);
        QFETCH(bool, snapshotKept);

        RunnerFixture f;
        f.plan({u"Scaffold"_s, u"Write code"_s, u"Test"_s, u"Document"_s});
        for (const QString& outcome : outcomes) {
            if (outcome == u"ok"_s)
                f.phaseCompletes();
            else
                f.phaseTurnFails();
        }
        QVERIFY(!f.runner.start(u"Build the app"_s));
        QVERIFY(f.waitUntilFinished());

        QCOMPARE(f.statuses(), statuses);
        QCOMPARE(f.runner.state().text(), state);
        QCOMPARE(QFile::exists(f.snapshotPath()), snapshotKept);
        QCOMPARE(f.runner.overallGoal(), u"The goal"_s);
        // The first phase is told of no earlier phase; the third of both.
        QVERIFY(!f.userTextOfRequest(0).contains(u"Completed phases:"_s));
        QVERIFY(f.userTextOfRequest(0).startsWith(u"[Autonomous Task Runner — Phase 1 of 4]\nOverall goal: The goal\n"_s));
        const QString secondDone =
            statuses.at(1) == u"completed"_s ? u"- Phase 2 (Phase 2): REVIEW_PASSED\n"_s : QString();
        QCOMPARE(f.userTextOfRequest(4),
                 u"[Autonomous Task Runner — Phase 3 of 4]\nOverall goal: The goal\n\nCompleted phases:\n"
                 "- Phase 1 (Phase 1): REVIEW_PASSED\n"_s
                     + secondDone
                     + u"\nCurrent phase: Test\n\nExecute this phase thoroughly. Use all necessary tools. When "
                       "done, the output will be automatically reviewed."_s);
        if (!snapshotKept)
            return;

        // The resume file as written after the failed phase: compact, keys
        // as named, optional keys only when set.
        QFile file(f.snapshotPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(!bytes.contains('\n') && !bytes.contains("\": "));
        const QJsonObject json = QJsonDocument::fromJson(bytes).object();
        QCOMPARE(json.value("state"_L1).toString(), u"executing(phaseIndex: 2, total: 4)"_s);
        QCOMPARE(json.value("currentPhaseIndex"_L1).toInt(), 2);
        QCOMPARE(json.value("originalPrompt"_L1).toString(), u"Build the app"_s);
        QVERIFY(json.value("startedAt"_L1).isDouble() && json.value("totalCostUSD"_L1).isDouble());
        const QString conversationID = json.value("conversationID"_L1).toString();
        QCOMPARE(conversationID, conversationID.toUpper());
        const QJsonArray phases = json.value("phases"_L1).toArray();
        QCOMPARE(phases.size(), 4);
        QCOMPARE(phases.at(0).toObject().value("status"_L1).toString(), u"completed"_s);
        QCOMPARE(phases.at(2).toObject().value("reviewErrors"_L1).toString(), u"Execution failed"_s);
        QVERIFY(!phases.at(3).toObject().contains("result"_L1));
        QVERIFY(!phases.at(3).toObject().contains("reviewErrors"_L1));
        QCOMPARE(TaskRunnerSnapshot::fromJson(json).toJson(), json);
        // A status the runner never writes still decodes; a missing key does not.
        QJsonObject odd = json;
        QJsonArray oddPhases = phases;
        QJsonObject first = oddPhases.at(0).toObject();
        first.insert("status"_L1, u"done"_s);
        oddPhases.replace(0, first);
        odd.insert("phases"_L1, oddPhases);
        QCOMPARE(TaskRunnerSnapshot::fromJson(odd).phases.constFirst().status, u"done"_s);
        odd.remove("state"_L1);
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, TaskRunnerSnapshot::fromJson(odd));
    }

    // The resume file found at a start is offered when its run had not
    // ended; the file of a run that had ended goes, and so does one that
    // does not decode.
    void anInterruptedRunIsOfferedOnlyWhenItHadNotEnded_data()
    {
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<int>("current");
        QTest::addColumn<bool>("offered");
        QTest::newRow("cut off in its only phase") << QStringList{u"debugging"_s} << 0 << true;
        QTest::newRow("cut off as phase 2 of 3 began") << QStringList{u"completed"_s, u"executing"_s, u"pending"_s} << 1
                                                       << true;
        QTest::newRow("cut off between phases") << QStringList{u"completed"_s, u"pending"_s} << 0 << true;
        QTest::newRow("cut off after a failed phase, two to go")
            << QStringList{u"failed"_s, u"pending"_s, u"pending"_s} << 0 << true;
        QTest::newRow("ended failed, one left pending") << QStringList{u"completed"_s, u"failed"_s, u"pending"_s} << 1
                                                        << false;
        QTest::newRow("every phase finished") << QStringList{u"completed"_s, u"skipped"_s} << 1 << false;
        QTest::newRow("cut off while it planned") << QStringList() << 0 << true;
        QTest::newRow("does not decode") << QStringList() << -1 << false;
    }
    void anInterruptedRunIsOfferedOnlyWhenItHadNotEnded()
    {
        QFETCH(QStringList, statuses);
        QFETCH(int, current);
        QFETCH(bool, offered);
        RunnerFixture f;
        QVERIFY(QDir().mkpath(QFileInfo(f.snapshotPath()).path()));
        QFile file(f.snapshotPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (current < 0) {
            file.write("{\"phases\": 3}");
        } else {
            TaskRunnerSnapshot run;
            run.originalPrompt = u"Build the app"_s;
            for (int i = 0; i < statuses.size(); ++i)
                run.phases.append({QUuid::createUuid(), i, u"Phase %1"_s.arg(i + 1), u"Step"_s, statuses.at(i)});
            run.currentPhaseIndex = current;
            run.state = statuses.isEmpty() ? u"planning"_s : u"executing(phaseIndex: 0, total: 1)"_s;
            // A run that plans has no phase conversation yet.
            if (!statuses.isEmpty())
                run.conversationID = QUuid::createUuid();
            run.startedAt = run.updatedAt = QDateTime::currentDateTimeUtc();
            file.write(QJsonDocument(run.toJson()).toJson());
        }
        file.close();

        const std::optional<TaskRunnerSnapshot> found = f.runner.interruptedRun();
        QCOMPARE(found.has_value(), offered);
        QCOMPARE(QFile::exists(f.snapshotPath()), offered);
        if (offered)
            QCOMPARE(found->currentPhaseIndex, current);
    }

    void aRequestWithoutAPlanIsOnePhase_data()
    {
        QTest::addColumn<int>("planner");  // 0 none, 1 throws, 2 one step, 3 two steps, 4 task planner, 5 one gone
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("goal");

        QTest::newRow("no planner") << 0 << QStringList{u"Phase 1"_s} << QString();
        QTest::newRow("planner fails") << 1 << QStringList{u"Execute"_s} << u"Build the app"_s;
        QTest::newRow("one step") << 2 << QStringList{u"Execute"_s} << u"Build the app"_s;
        QTest::newRow("two steps") << 3 << QStringList{u"Phase 1"_s, u"Phase 2"_s} << u"The goal"_s;
        QTest::newRow("the task planner's plan") << 4 << QStringList{u"Phase 1"_s, u"Phase 2"_s} << u"Ship it"_s;
        QTest::newRow("a task planner that is gone") << 5 << QStringList{u"Execute"_s} << u"Build the app"_s;
    }

    void aRequestWithoutAPlanIsOnePhase()
    {
        QFETCH(int, planner);
        QFETCH(QStringList, names);
        QFETCH(QString, goal);

        RunnerFixture f;
        const auto planners = std::make_shared<TwoStepPlanner>();
        if (planner == 1) {
            f.runner.setPlanner([](QString, CancelToken) -> QCoro::Task<PhasedTaskRunner::PlannedSteps> {
                throw std::runtime_error("no endpoint configured");
                co_return PhasedTaskRunner::PlannedSteps{};
            });
        } else if (planner == 2) {
            f.plan({u"Do it all"_s});
        } else if (planner == 3) {
            f.plan({u"First"_s, u"Second"_s});
        } else if (planner == 4) {
            f.runner.setPlanner(PhasedTaskRunner::plannerOver(planners));
        } else if (planner == 5) {
            f.runner.setPlanner(PhasedTaskRunner::plannerOver(std::make_shared<TwoStepPlanner>()));
        }
        for (qsizetype i = 0; i < names.size(); ++i)
            f.phaseCompletes();
        QVERIFY(!f.runner.start(u"Build the app"_s));
        QVERIFY(f.waitUntilFinished());

        QStringList actual;
        for (const TaskPhase& phase : f.runner.phases())
            actual.append(phase.name);
        QCOMPARE(actual, names);
        QCOMPARE(f.runner.overallGoal(), goal);
        QVERIFY(f.runner.state().kind == TaskRunnerState::Kind::completed);
        if (names.size() == 1)
            QCOMPARE(f.runner.phases().constFirst().description, u"Build the app"_s);
    }

    // A second start is refused while a run goes on; stop ends the run at
    // once, it writes nothing afterwards, and the next run is accepted.
    void stopEndsTheRunAndFreesTheRunner()
    {
        RunnerFixture f;
        f.turn.server.enqueue(f.turn.stalledAfterFirstText());
        QVERIFY(!f.runner.start(u"Build the app"_s));
        QTRY_COMPARE_WITH_TIMEOUT(f.turn.server.requestCount(), 1, 10000);

        const std::optional<QString> refusal = f.runner.start(u"Something else"_s);
        QCOMPARE(refusal, u"Cannot start: runner is already active (state=executing(phaseIndex: 0, total: 1))"_s);
        QCOMPARE(f.runner.progressLog().last().message, *refusal);
        QVERIFY(f.runner.progressLog().last().category == ProgressEntry::Category::error);
        QCOMPARE(f.runner.originalPrompt(), u"Build the app"_s);

        QSignalSpy activeChanges(&f.runner, &AutonomousTaskRunner::activeChanged);
        f.runner.cancel();
        QVERIFY(f.runner.state().kind == TaskRunnerState::Kind::idle);
        QCOMPARE(activeChanges.size(), 1);
        QCOMPARE(f.statuses(), QStringList{u"skipped"_s});
        QCOMPARE(f.runner.progressLog().last().message, u"Cancelled by user"_s);
        QCOMPARE(f.runner.stateLabel(), u"Stopped"_s);  // not "Idle" over its stop
        QVERIFY(!f.engine.isTaskRunning());

        // The stopped run winds down to its end and changes nothing then.
        QTRY_COMPARE_WITH_TIMEOUT(f.runner.runsInFlight(), 0, 5000);
        QVERIFY(!f.turn.service.isProcessing());
        QVERIFY(f.runner.state().kind == TaskRunnerState::Kind::idle);
        QCOMPARE(f.statuses(), QStringList{u"skipped"_s});
        QCOMPARE(f.runner.progressLog().last().message, u"Cancelled by user"_s);
        QVERIFY(!QFile::exists(f.snapshotPath()));

        f.phaseCompletes();
        QVERIFY(!f.runner.start(u"Something else"_s));
        QVERIFY(f.waitUntilFinished());
        QVERIFY(f.runner.state().kind == TaskRunnerState::Kind::completed);
    }

    // On battery a sleep notice pauses the run after its phase; when the
    // machine wakes the run goes on rather than refusing every later task.
    void aRunPausedForSleepGoesOnAfterWaking()
    {
        RunnerFixture f;
        f.onBattery();
        QVERIFY(!f.engine.isOnACPower());
        f.plan({u"First"_s, u"Second"_s});
        f.phaseCompletes();
        f.engine.handleWillSleep();
        QVERIFY(!f.runner.start(u"Build the app"_s));
        QTRY_VERIFY_WITH_TIMEOUT(f.runner.state().kind == TaskRunnerState::Kind::paused, 20000);

        QCOMPARE(f.statuses(), (QStringList{u"completed"_s, u"pending"_s}));
        QCOMPARE(f.runner.progressLog().last().message, u"System going to sleep - saving state and pausing"_s);
        QVERIFY(QFile::exists(f.snapshotPath()));
        QVERIFY(!f.engine.isTaskRunning());
        QVERIFY(f.runner.start(u"Another"_s));

        f.phaseCompletes();
        f.engine.handleDidWake();
        QVERIFY(f.waitUntilFinished());
        QVERIFY(f.runner.state().kind == TaskRunnerState::Kind::completed);
        QCOMPARE(f.statuses(), (QStringList{u"completed"_s, u"completed"_s}));
        QVERIFY(!QFile::exists(f.snapshotPath()));
        QVERIFY(!f.engine.isTaskRunning());
        QVERIFY(!f.runner.start(u"Another"_s));
        QVERIFY(f.stopAndSettle());
    }

    // Through logind: on battery the sleep waits (on the delay lock) until
    // the run has finished its step, saved and paused; after the wake the
    // run goes on to its end.
    void aSleepWaitsForTheRunsSaveThroughLogind()
    {
        LogindFixture logind;
        QVERIFY2(logind.started(), "the tests run inside a D-Bus session (scripts/test)");

        RunnerFixture f(&logind.sleepWake);
        f.onBattery();
        // The first phase's answer is still streaming when the notice comes.
        f.twoPhasesTheFirstSlow(400);

        bool savedAtRelease = false;
        QString stateAtRelease;
        connect(&logind.sleepWake, &SleepWakeMonitor::delayLockReleased, this, [&] {
            savedAtRelease = QFile::exists(f.snapshotPath());
            stateAtRelease = f.runner.state().text();
        });
        QVERIFY(!f.runner.start(u"Build the app"_s));
        QTRY_COMPARE_WITH_TIMEOUT(f.turn.server.requestCount(), 1, 10000);
        emit logind.services.login.PrepareForSleep(true);
        QTRY_VERIFY_WITH_TIMEOUT(logind.sleepWake.isPreparingForSleep(), 5000);
        if (f.runner.state().kind != TaskRunnerState::Kind::paused) {
            QVERIFY(logind.sleepWake.holdsDelayLock());
            QCOMPARE(logind.services.login.openLocks(u"sleep"_s), 1);
        }

        QTRY_VERIFY_WITH_TIMEOUT(f.runner.state().kind == TaskRunnerState::Kind::paused, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(logind.services.login.openLocks(u"sleep"_s), 0, 5000);
        QVERIFY(savedAtRelease);
        QCOMPARE(stateAtRelease, u"paused"_s);
        QCOMPARE(f.statuses(), (QStringList{u"completed"_s, u"pending"_s}));

        f.phaseCompletes();
        emit logind.services.login.PrepareForSleep(false);
        QVERIFY(logind.taken.wait(5000));
        QVERIFY(f.waitUntilFinished());
        QVERIFY(f.runner.state().kind == TaskRunnerState::Kind::completed);
        QCOMPARE(f.statuses(), (QStringList{u"completed"_s, u"completed"_s}));
        QVERIFY(!QFile::exists(f.snapshotPath()));
    }

    // A scheduled run that pauses for sleep is no failure: the scheduler
    // hears of it once, when it ends after the wake, and stores and
    // announces that end.
    void aScheduledRunPausedForSleepReportsItsEnd()
    {
        LogindFixture logind;
        QVERIFY2(logind.started(), "the tests run inside a D-Bus session (scripts/test)");

        RunnerFixture f(&logind.sleepWake);
        f.onBattery();
        f.twoPhasesTheFirstSlow(300);

        QTemporaryDir folder;
        TaskScheduler scheduler(folder.filePath(u"v2/ScheduledTasks"_s));
        scheduler.setExecutor([&f](ScheduledTask task) { return f.runner.runScheduled(std::move(task)); });
        QStringList notices;
        scheduler.setNotifier([&notices](const QString& title, const QString& body) { notices.append(title + u" | "_s + body); });
        QSignalSpy finished(&scheduler, &TaskScheduler::taskFinished);
        ScheduledTask nightly = nightlyTask();
        nightly.schedule = TaskSchedule::interval(3600);
        scheduler.addTask(nightly);
        scheduler.checkDueTasks();
        QTRY_COMPARE_WITH_TIMEOUT(f.turn.server.requestCount(), 1, 10000);

        emit logind.services.login.PrepareForSleep(true);
        QTRY_VERIFY_WITH_TIMEOUT(f.runner.state().kind == TaskRunnerState::Kind::paused, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(logind.services.login.openLocks(u"sleep"_s), 0, 5000);
        QCOMPARE(f.statuses(), (QStringList{u"completed"_s, u"pending"_s}));
        // Paused (it let the machine go as it began to wait for the wake),
        // the run is still the scheduler's running one, unreported.
        QCOMPARE(f.runner.runsInFlight(), 1);
        QCOMPARE(finished.size(), 0);
        QCOMPARE(notices, QStringList());
        QCOMPARE(scheduler.runningTaskID(), std::optional(nightly.id));
        QVERIFY(!scheduler.tasks().constFirst().lastRunResult);

        f.phaseCompletes();
        emit logind.services.login.PrepareForSleep(false);
        QVERIFY(finished.wait(20000));
        QVERIFY(f.runner.state().kind == TaskRunnerState::Kind::completed);
        const auto result = finished.first().at(1).value<ScheduledTaskResult>();
        QVERIFY(result.ran);
        QVERIFY(result.success);
        QCOMPARE(result.summary, u"[done] Phase 1\n[done] Phase 2"_s);
        QCOMPARE(scheduler.tasks().constFirst().lastRunResult->summary, result.summary);
        QVERIFY(scheduler.tasks().constFirst().lastRunResult->success);
        QCOMPARE(notices, QStringList{u"Task completed | nightly: [done] Phase 1\n[done] Phase 2"_s});
        QVERIFY(!scheduler.runningTaskID());
        QVERIFY(!f.engine.isTaskRunning());
        QCOMPARE(finished.size(), 1);
    }

    // At a cap set to pause the run waits at the refused turn and spends
    // none of its attempts. "Resume anyway" sends that turn again and the
    // run goes on past the cap to its end, in its later phases too; Stop
    // ends it. Both answers come from the banner the person sees.
    void aRunWaitsAtABudgetPauseForTheAnswer_data()
    {
        QTest::addColumn<bool>("resume");
        QTest::newRow("resume anyway") << true;
        QTest::newRow("stop") << false;
    }
    void aRunWaitsAtABudgetPauseForTheAnswer()
    {
        QFETCH(bool, resume);
        RunnerFixture f;
        const std::shared_ptr<CostGovernorService> governor = f.countCosts();
        f.turn.settings.store.editSettings([](TovimbleSettings& s) {
            s.dailyBudgetUSD = 1.0;
            s.onBudgetExceeded = BudgetExceededAction::pause;
        });
        CostLedgerEntry earlier;
        earlier.conversationID = QUuid::createUuid();
        earlier.costUSD = 2.0;
        governor->record(earlier);
        BudgetPauseBannerViewModel banner(governor.get());
        connect(&banner, &BudgetPauseBannerViewModel::resumeRequested, &f.runner,
                &PhasedTaskRunner::resumeAfterBudgetOverride);
        connect(&banner, &BudgetPauseBannerViewModel::stopRequested, &f.runner, &PhasedTaskRunner::stopAtBudgetPause);

        f.plan({u"First"_s, u"Second"_s});
        QVERIFY(!f.runner.start(u"Build the app"_s));
        QTRY_VERIFY_WITH_TIMEOUT(f.runner.isAwaitingBudgetDecision(), 10000);
        QCOMPARE(f.runner.state().kind, TaskRunnerState::Kind::paused);
        QCOMPARE(f.runner.stateLabel(), u"Paused: budget cap hit for today"_s);
        QVERIFY(banner.isVisible());
        QVERIFY(f.runner.isActive());
        QVERIFY(!f.engine.isTaskRunning());
        // It waits for the answer alone: no attempt is spent on a refused turn.
        QCOMPARE(f.runner.runsInFlight(), 1);
        QCOMPARE(f.runner.state().kind, TaskRunnerState::Kind::paused);
        QCOMPARE(f.statuses(), (QStringList{u"executing"_s, u"pending"_s}));
        QCOMPARE(f.runner.phases().constFirst().debugAttempts, 0);
        QCOMPARE(f.turn.server.requestCount(), 0);

        if (resume) {
            f.phaseCompletes();
            f.phaseCompletes();
            banner.resumeAnyway();
            QVERIFY(!banner.isVisible());
            QVERIFY(f.waitUntilFinished());
            QVERIFY(f.runner.state().kind == TaskRunnerState::Kind::completed);
            QCOMPARE(f.statuses(), (QStringList{u"completed"_s, u"completed"_s}));
            QCOMPARE(f.turn.server.requestCount(), 4);
            QVERIFY(f.userTextOfRequest(0).startsWith(u"[Autonomous Task Runner — Phase 1 of 2]"_s));
            // The refused prompt is sent again as it stands, not written twice.
            QCOMPARE(f.userTextsOfRequest(0).size(), 1);
            QVERIFY(f.userTextOfRequest(2).startsWith(u"[Autonomous Task Runner — Phase 2 of 2]"_s));
            QVERIFY(!banner.isVisible());
            QVERIFY(!f.logMessages().contains(u"Execution failed"_s));
        } else {
            banner.stop();
            QVERIFY(!banner.isVisible());
            QCOMPARE(f.runner.state().kind, TaskRunnerState::Kind::idle);
            QCOMPARE(f.runner.stateLabel(), u"Stopped"_s);
            QCOMPARE(f.statuses(), (QStringList{u"skipped"_s, u"skipped"_s}));
            QVERIFY(!f.runner.isActive());
            QVERIFY(!f.runner.isAwaitingBudgetDecision());
            // The stopped run ends without sending anything.
            QTRY_COMPARE(f.runner.runsInFlight(), 0);
            QCOMPARE(f.runner.state().kind, TaskRunnerState::Kind::idle);
            QCOMPARE(f.turn.server.requestCount(), 0);
            QVERIFY(!f.engine.isTaskRunning());
        }
        // Either way the runner takes the next run.
        f.turn.settings.store.editSettings([](TovimbleSettings& s) { s.dailyBudgetUSD = 0; });
        f.phaseCompletes();
        f.phaseCompletes();
        QVERIFY(!f.runner.start(u"Another"_s));
        QVERIFY(f.waitUntilFinished());
        QVERIFY(f.runner.state().kind == TaskRunnerState::Kind::completed);
    }

    // The cost of a run is what its phase conversations spent, also when the
    // governor last counted a dearer conversation.
    void theCostIsWhatThePhasesSpent()
    {
        RunnerFixture f;
        const std::shared_ptr<CostGovernorService> governor = f.countCosts();
        CostLedgerEntry earlier;
        earlier.conversationID = QUuid::createUuid();
        earlier.costUSD = 5;
        governor->record(earlier);
        QCOMPARE(governor->costThisConversation(), 5.0);

        f.plan({u"First"_s, u"Second"_s});
        f.phaseCompletes();
        f.phaseCompletes();
        QVERIFY(!f.runner.start(u"Build the app"_s));
        QVERIFY(f.waitUntilFinished());

        double spent = 0;
        for (const CostLedgerEntry& entry : governor->ledger()) {
            if (entry.conversationID != earlier.conversationID)
                spent += entry.costUSD;
        }
        QVERIFY(spent > 0);
        QVERIFY(governor->costThisConversation() < 5.0);  // the reading fell during the first phase
        QCOMPARE(f.runner.totalCostUSD(), spent);
    }

    void scheduledRunsReportTheirPhases()
    {
        RunnerFixture f;
        f.plan({u"First"_s, u"Second"_s, u"Third"_s});
        f.phaseCompletes();
        f.phaseTurnFails();
        const ScheduledTaskResult result = awaitTask(f.runner.runScheduled(nightlyTask()), 20000);
        QVERIFY(!result.success);
        QVERIFY(result.ran);
        QCOMPARE(result.summary, u"[done] Phase 1\n[failed] Phase 2\n[pending] Phase 3"_s);
        QVERIFY(result.costUSD.has_value());
        QVERIFY(result.startedAt <= result.completedAt);
        QVERIFY(!f.engine.isTaskRunning());

        // A run under way skips a due prompt.
        f.turn.server.enqueue(f.turn.stalledAfterFirstText());
        QVERIFY(!f.runner.start(u"Long one"_s));
        const ScheduledTaskResult skipped = awaitTask(f.runner.runScheduled(nightlyTask()));
        QVERIFY(!skipped.success);
        QCOMPARE(skipped.summary, u"Skipped: runner was busy with another task"_s);
        QVERIFY(!skipped.ran);
        QCOMPARE(f.runner.originalPrompt(), u"Long one"_s);
        QVERIFY(f.stopAndSettle());
    }

    // A scheduled run stops between phases once its cost passes the task's
    // limit, and says why; the phases left are skipped, not run.
    void aScheduledRunStopsPastItsCostLimit()
    {
        RunnerFixture f;
        f.countCosts();
        f.plan({u"First"_s, u"Second"_s, u"Third"_s});
        f.phaseCompletes();
        ScheduledTask task = nightlyTask();
        task.maxCostPerRun = 0.0;
        const ScheduledTaskResult result = awaitTask(f.runner.runScheduled(task), 20000);
        QVERIFY(result.ran);
        QVERIFY(!result.success);
        QVERIFY(result.costUSD && *result.costUSD > 0);
        const QStringList lines = result.summary.split(u'\n');
        QCOMPARE(lines.first(3), (QStringList{u"[done] Phase 1"_s, u"[skipped] Phase 2"_s, u"[skipped] Phase 3"_s}));
        QCOMPARE(lines.size(), 4);
        QVERIFY2(lines.last().startsWith(u"Stopped: the run cost $"_s) && lines.last().endsWith(u", over its limit of $0 per run"_s),
                 qPrintable(lines.last()));
        // A stop at a limit, not a failure.
        QCOMPARE(f.runner.stateLabel(), lines.last());
        QVERIFY(f.runner.progressLog().constLast().category == ProgressEntry::Category::info);
        QCOMPARE(f.turn.server.requestCount(), 2);
        QVERIFY(!QFile::exists(f.snapshotPath()));
        QVERIFY(!f.engine.isTaskRunning());

        // Without a limit the same plan runs to its end.
        f.phaseCompletes();
        f.phaseCompletes();
        f.phaseCompletes();
        const ScheduledTaskResult whole = awaitTask(f.runner.runScheduled(nightlyTask()), 20000);
        QVERIFY(whole.success);
        QCOMPARE(whole.summary, u"[done] Phase 1\n[done] Phase 2\n[done] Phase 3"_s);
    }

    // A scheduled run cut off and resumed keeps its limit per run.
    void aResumedScheduledRunKeepsItsCostLimit()
    {
        RunnerFixture f;
        f.countCosts();
        f.plan({u"First"_s, u"Second"_s, u"Third"_s});
        f.phaseCompletes();
        std::optional<TaskRunnerSnapshot> cutOff;
        connect(&f.turn.server, &FakeHttpServer::requestReceived, this, [&] {
            QFile file(f.snapshotPath());
            if (cutOff || !file.open(QIODevice::ReadOnly))
                return;
            const TaskRunnerSnapshot saved = TaskRunnerSnapshot::fromJson(QJsonDocument::fromJson(file.readAll()).object());
            if (!saved.phases.isEmpty())
                cutOff = saved;
        });
        ScheduledTask task = nightlyTask();
        task.maxCostPerRun = 0.0;
        QVERIFY(!awaitTask(f.runner.runScheduled(task), 20000).success);
        QVERIFY(cutOff);
        QCOMPARE(cutOff->maxCostUSD, std::optional<double>(0.0));
        QCOMPARE(TaskRunnerSnapshot::fromJson(cutOff->toJson()), *cutOff);

        f.phaseCompletes();
        f.phaseCompletes();
        f.phaseCompletes();
        QVERIFY(!f.runner.resume(*cutOff, std::nullopt));
        QVERIFY(f.waitUntilFinished());
        QCOMPARE(f.statuses(), (QStringList{u"completed"_s, u"skipped"_s, u"skipped"_s}));
        QVERIFY2(f.runner.stateLabel().endsWith(u", over its limit of $0 per run"_s), qPrintable(f.runner.stateLabel()));
    }

    void theProgressLogKeepsTheNewest500()
    {
        RunnerFixture f;
        for (int i = 0; i <= 500; ++i)
            f.runner.log(std::nullopt, ProgressEntry::Category::info, QString::number(i));
        QCOMPARE(f.runner.progressLog().size(), 500);
        QCOMPARE(f.runner.progressLog().first().message, u"1"_s);
        QCOMPARE(f.runner.progressLog().last().message, u"500"_s);
    }
};

TOVIMBLE_TEST(PhasedTaskRunnerTest)
#include "PhasedTaskRunnerTest.moc"

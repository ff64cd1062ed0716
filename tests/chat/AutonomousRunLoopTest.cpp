/*
 * Drives the autonomous run loop with a task step the test controls: a started task suspends until
 * release is emitted, so the loop can be inspected while a task is still in hand. The usual path
 * is setPlan, run, a wait until started grows, then release, and finally awaiting the run or
 * polling stateName. Outcomes queued on the step decide whether a task succeeds, uses up errors or
 * brings a critique. The last test never runs the loop and only reads the rows it builds from
 * tasks and goals.
 */
#include "automation/AutonomousRunLoop.h"

#include "AwaitTask.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

using namespace Qt::StringLiterals;

namespace {

// A task step that waits until the test lets it finish.
struct SteppedTasks : QObject {
    Q_OBJECT
public:
    QStringList started;
    QList<AutonomousRunLoop::TaskOutcome> outcomes;  // taken in order; success when empty

    // The returned lambda holds a bare pointer to this object, so the tests that use it declare it
    // before the loop and it outlives the loop.
    AutonomousRunLoop::TaskStep step()
    {
        return [this](AutonomousRunLoop::AgentTask task) -> QCoro::Task<AutonomousRunLoop::TaskOutcome> {
            // The id is recorded in the same stretch of code that begins the wait, so a test that
            // sees it from the event loop knows release has a listener. A release emitted earlier
            // would be lost.
            started << task.id;
            co_await qCoro(this, &SteppedTasks::release);
            co_return outcomes.isEmpty() ? AutonomousRunLoop::TaskOutcome{} : outcomes.takeFirst();
        };
    }

signals:
    void release();
};

QList<AutonomousRunLoop::AgentTask> threeTasks()
{
    QList<AutonomousRunLoop::AgentTask> tasks;
    for (const char* id : {"t1", "t2", "t3"})
        tasks.append({QString::fromLatin1(id), u"Task "_s + QString::fromLatin1(id)});
    return tasks;
}

// Builds a root with one child goal per task. A goal shares its task's id, which is how a test
// finds the goal of t1 after a run.
RunGoalTree goalsFor(const QList<AutonomousRunLoop::AgentTask>& tasks)
{
    RunGoalTree goals;
    goals.rootID = u"root"_s;
    RunGoalTree::Goal root{u"root"_s, u"Ship the report"_s};
    for (const auto& task : tasks) {
        root.childIDs << task.id;
        RunGoalTree::Goal goal{task.id, task.description};
        goal.parentID = u"root"_s;
        goals.goals.insert(task.id, goal);
    }
    // The map stores a copy, so the root goes in only after the loop has filled its childIDs.
    goals.goals.insert(root.id, root);
    return goals;
}

} // namespace

// The autonomous loop runs tasks one after another; Pause stops it at the
// next point between tasks and the saved snapshot says it is paused.
class AutonomousRunLoopTest : public QObject {
    Q_OBJECT

private slots:
    void pauseStopsTheRunBeforeTheNextTask()
    {
        SteppedTasks steps;
        QList<QJsonObject> snapshots;
        AutonomousRunLoop loop(steps.step(), [&](const QJsonObject& s) { snapshots << s; });
        loop.setPlan(threeTasks(), goalsFor(threeTasks()));
        QCoro::Task<> running = loop.run();
        QTRY_COMPARE(steps.started, QStringList{u"t1"_s});
        QCOMPARE(loop.stateName(), u"executing"_s);

        loop.pause();
        QVERIFY(loop.isPauseRequested());
        QCOMPARE(loop.stateName(), u"executing"_s);  // the task in hand finishes first
        QVERIFY(snapshots.isEmpty());
        emit steps.release();
        awaitTask(std::move(running));

        QCOMPARE(steps.started, QStringList{u"t1"_s});  // t2 never started
        QCOMPARE(loop.stateName(), u"paused"_s);
        QVERIFY(!loop.isRunning());
        // Indexes count from zero: t1 is done, so 1 points at t2, where resume picks up.
        QCOMPARE(loop.currentTaskIndex(), 1);
        QCOMPARE(snapshots.size(), 1);
        QCOMPARE(snapshots[0].value(u"paused"_s).toBool(), true);
        QCOMPARE(snapshots[0].value(u"state"_s).toString(), u"paused"_s);
        QCOMPARE(snapshots[0].value(u"currentTaskIndex"_s).toInt(), 1);
        QCOMPARE(snapshots[0].value(u"tasks"_s).toArray()[0].toObject().value(u"status"_s).toString(),
                 u"completed"_s);
        // Gives the event loop time to start t2 wrongly before the count is checked again.
        QTest::qWait(20);
        QCOMPARE(steps.started.size(), 1);

        // Resume goes on from the second task to the end.
        loop.resume();
        QTRY_COMPARE(steps.started.size(), 2);
        // t2 must be suspended before this release, and t3 before the next one, or the signal
        // passes with nobody waiting and the run stalls.
        emit steps.release();
        QTRY_COMPARE(steps.started.size(), 3);
        emit steps.release();
        QTRY_COMPARE(loop.stateName(), u"completed"_s);
        QCOMPARE(snapshots.last().value(u"paused"_s).toBool(), false);
    }

    // One failed task that reports errorLimit errors spends the whole allowance at once. The run
    // then pauses with t2 unstarted, and the goal of t1 is marked failed.
    void tooManyErrorsPauseTheRun()
    {
        SteppedTasks steps;
        steps.outcomes = {{false, u"broke"_s, AutonomousRunLoop::errorLimit, std::nullopt}};
        AutonomousRunLoop loop(steps.step());
        loop.setPlan(threeTasks(), goalsFor(threeTasks()));
        QCoro::Task<> running = loop.run();
        QTRY_COMPARE(steps.started.size(), 1);
        emit steps.release();
        awaitTask(std::move(running));
        QCOMPARE(loop.stateName(), u"paused"_s);
        QCOMPARE(steps.started.size(), 1);
        QCOMPARE(loop.goalStack().goals[u"t1"_s].status, RunGoalTree::Goal::Status::failed);
    }

    void aFailedCritiqueAsksWhetherToRefine()
    {
        SteppedTasks steps;
        const CritiqueResult weak{6.5, false, u"Too short"_s, u"Add sources"_s, CritiqueKind::autonomousTask};
        // The first pass succeeds with a critique that did not pass, which raises the prompt. The
        // second carries no critique, so the run ends without asking again.
        steps.outcomes = {{true, u"draft"_s, 0, weak}, {true, u"better"_s, 0, std::nullopt}};
        AutonomousRunLoop loop(steps.step());
        const auto tasks = threeTasks().mid(0, 1);
        loop.setPlan(tasks, goalsFor(tasks));
        QCoro::Task<> running = loop.run();
        QTRY_COMPARE(steps.started.size(), 1);
        emit steps.release();
        QTRY_COMPARE(loop.stateName(), u"awaitingContinueApproval"_s);
        QCOMPARE(loop.pendingCritique().value(u"headline"_s).toString(), u"Rated 6.5/10 — continue refining?"_s);

        loop.answerContinuePrompt(u"refine"_s);
        loop.answerContinuePrompt(u"refine"_s);  // a second press finds nothing to answer
        QTRY_COMPARE(steps.started.size(), 2);
        emit steps.release();
        awaitTask(std::move(running));
        // Refining runs the same task again, so t1 is listed twice: two attempts, one of them
        // caused by a critique.
        QCOMPARE(steps.started, (QStringList{u"t1"_s, u"t1"_s}));
        QCOMPARE(loop.stateName(), u"completed"_s);
        QCOMPARE(loop.tasks()[0].critiqueIterations, 1);
        QCOMPARE(loop.tasks()[0].attempts, 2);
    }

    void goalRowsFollowTheTree()
    {
        AutonomousRunLoop loop([](AutonomousRunLoop::AgentTask) -> QCoro::Task<AutonomousRunLoop::TaskOutcome> {
            co_return AutonomousRunLoop::TaskOutcome{};
        });
        auto tasks = threeTasks();
        // The critique is set on the task alone and the goals hold none, so the row has to combine
        // both sources.
        tasks[0].lastCritique = CritiqueResult{8, true, {}, {}, CritiqueKind::autonomousTask};
        tasks[0].critiqueIterations = 2;
        RunGoalTree goals = goalsFor(tasks);
        // The rows go depth first without the root: t1, t2, t2a, t3. With the cursor on t2a, t2
        // lies on its path without being the cursor itself.
        goals.goals[u"t2"_s].childIDs = {u"t2a"_s, u"missing"_s};
        RunGoalTree::Goal sub{u"t2a"_s, u"Find sources"_s};
        sub.parentID = u"t2"_s;
        goals.goals.insert(sub.id, sub);
        goals.cursorID = u"t2a"_s;
        loop.setPlan(tasks, goals);

        const QVariantList rows = loop.goalRows();
        QCOMPARE(rows.size(), 4);  // the missing child yields no row
        QCOMPARE(loop.rootGoalDescription(), u"Ship the report"_s);
        const QVariantMap first = rows[0].toMap(), second = rows[1].toMap(), deep = rows[2].toMap();
        QCOMPARE(first.value(u"critiqueText"_s).toString(), u"8.0/10"_s);
        QCOMPARE(first.value(u"critiqueIterations"_s).toInt(), 2);
        QCOMPARE(second.value(u"onCursorPath"_s).toBool(), true);
        QCOMPARE(second.value(u"isCursor"_s).toBool(), false);
        QCOMPARE(deep.value(u"depth"_s).toInt(), 1);
        QCOMPARE(deep.value(u"isCursor"_s).toBool(), true);
        QCOMPARE(deep.value(u"critiqueText"_s).toString(), QString());  // deeper rows show no critique
    }
};

TOVIMBLE_TEST(AutonomousRunLoopTest)
#include "AutonomousRunLoopTest.moc"

/*
 * Drives whole autonomous runs: splitting and planning a request, retries, budget pauses, stops,
 * resumes, and the proof and rating checks. A test builds an AutonomousLoopFixture, queues the
 * fake server's replies in the order the run will ask for them, starts the loop, then compares the
 * task statuses, the conversation, the goal tree and the files kept for resuming. Tests that look
 * into a running loop keep its coroutine in a variable, wait with QTRY macros, act, and only then
 * await it. Request counts show which turns were really sent.
 */
#include "agent/autonomous/AutonomousAgentLoop.h"
#include "agent/TaskPlanner.h"
#include "agent/VerificationGate.h"
#include "agent/WorkspacePlanFileManager.h"
#include "chat/AutonomousRunPresentation.h"
#include "cost/CostGovernorService.h"
#include "memory/BacktrackLessonsStore.h"

#include "AutonomousLoopFixture.h"
#include "TestRegistry.h"

#include <QFile>

using namespace Qt::StringLiterals;

namespace {

using TaskStatus = AutonomousAgentLoop::AgentTask::Status;
using GoalStatus = GoalStack::Goal::Status;

// An HTTP 400 with an error body, which fails the turn that receives it. Three of them in a row
// use up a task's attempts.
FakeHttpServer::Response refusal()
{
    return FakeHttpServer::Response::json(400, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"bad request"_s}}}});
}

QList<TaskStatus> statuses(const AutonomousAgentLoop& loop)
{
    QList<TaskStatus> list;
    for (const AutonomousAgentLoop::AgentTask& task : loop.tasks())
        list.append(task.status);
    return list;
}

// A saved run of three tasks: the first done, the second interrupted, the
// third not started, with its goal tree.
AutonomousLoopSnapshot interruptedRun(const QUuid& conversationID)
{
    GoalStack goals;
    goals.bootstrap(u"Report"_s, {u"Gather"_s, u"Write"_s, u"Publish"_s});
    // The root's children stand in the order of the titles given to bootstrap, so index 1 is
    // "Write" here and in the checks on the goal tree.
    const QList<QUuid> taskGoals = goals.goal(*goals.rootID())->childIDs;
    goals.setStatus(taskGoals[0], GoalStatus::completed);
    goals.setStatus(taskGoals[1], GoalStatus::inProgress);
    // The cursor, cursorGoalID and currentIndex all name the second task; a test that changes one
    // of them makes the snapshot disagree with itself.
    goals.moveCursor(taskGoals[1]);
    AutonomousLoopSnapshot snapshot;
    // The run is filed under the id of its conversation, so tests pass the id of the conversation
    // they resume.
    snapshot.id = snapshot.conversationID = conversationID;
    snapshot.conversationTitle = u"Report"_s;
    snapshot.originalRequest = u"1. Gather\n2. Write\n3. Publish"_s;
    snapshot.overallGoal = u"Report"_s;
    snapshot.redirections = {u"Keep it short"_s};
    snapshot.tasks = {{QUuid::createUuid(), u"Gather"_s, u"completed"_s, u"Gathered"_s, 0, 1},
                      {QUuid::createUuid(), u"Write"_s, u"inProgress"_s, std::nullopt, 0, 1},
                      {QUuid::createUuid(), u"Publish"_s, u"pending"_s, std::nullopt, 0, 0}};
    snapshot.currentIndex = 1;
    snapshot.createdAt = snapshot.updatedAt = QDateTime::currentDateTimeUtc().addSecs(-60);
    // Taken through JSON and back, so the tree has the form it would have when read from a saved
    // file.
    snapshot.rootGoal = PersistedGoal::fromJson(goals.persistedRoot()->toJson());
    snapshot.cursorGoalID = taskGoals[1];
    return snapshot;
}

// Plans every request into the steps it is given.
class FixedPlanner : public TaskPlanner {
public:
    // Gives a plan for any request, even with no steps set, and ignores the cancel token.
    QCoro::Task<std::optional<ExecutionPlan>> planIfNeeded(QString request, CancelToken, QUuid) override
    {
        ExecutionPlan plan = ExecutionPlan::empty(u"Planned: "_s + request);
        for (const QString& description : steps) {
            PlanStep step;
            // The size is read before the step is appended, so the ids run step-0, step-1 and so
            // on.
            step.id = u"step-%1"_s.arg(plan.steps.size());
            step.action = u"respond"_s;
            step.description = description;
            plan.steps.append(step);
        }
        co_return plan;
    }
    QCoro::Task<ExecutionPlan> decompose(QString request, CancelToken cancel, QUuid) override
    {
        // The optional can be dereferenced unchecked because planIfNeeded above returns a plan in
        // every case.
        co_return *co_await planIfNeeded(request, cancel, {});
    }

    // Read when the plan is made, so it has to be filled before the run starts.
    QStringList steps;
};

// A plan file that holds back every "completed" until released, as one in
// a slow or stopped guest does.
class StalledPlanFile final : public WorkspacePlanFileManager {
public:
    // Only "completed" is held back. Other statuses go straight to the real manager, so a task can
    // still be marked as in progress while the stall is on.
    QCoro::Task<bool> updateSubtask(qint64 id, SubtaskStatus status, std::optional<QString> note) override
    {
        if (status == SubtaskStatus::completed) {
            // Counted before the wait, so a test can tell that the run has arrived here and is now
            // held.
            ++stalledUpdates;
            // Sleeps in short steps instead of blocking, so the event loop keeps running and the
            // test can clear the flag. Until it does, the run cannot end.
            while (stalled) {
                // This token is not the run's own, so cancelling the run does not cut the pause
                // short.
                QCoro::Task<> pause = cancellableSleep(std::chrono::milliseconds(10), CancelToken());
                co_await pause;
            }
        }
        // The base class has to be named here; a plain call would come back to this override and
        // never end.
        QCoro::Task<bool> updating = WorkspacePlanFileManager::updateSubtask(id, status, note);
        const bool updated = co_await updating;
        co_return updated;
    }

    bool stalled = true;
    int stalledUpdates = 0;
};

// The step statuses of the plan on disk, in order. With no saved plan the list is empty, so a
// comparison fails with a message instead of dereferencing nothing.
QStringList savedSteps(AutonomousStatePersistence& persistence)
{
    QStringList list;
    if (const std::optional<ExecutionPlan> plan = persistence.loadPlan()) {
        for (const PlanStep& step : plan->steps)
            list.append(toString(step.status));
    }
    return list;
}

} // namespace

// Autonomous runs end to end: real assistant turns against the fake
// provider, the goal tree, the resume files and the person's answers.
class AutonomousAgentLoopTest : public QObject {
    Q_OBJECT

private slots:
    void requestsAreSplitIntoTasks_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QStringList>("tasks");
        // Both "1." and "2)" count as numbering, even mixed in one request.
        QTest::newRow("numbered lines") << u"1. Gather data\n2) Write report"_s
                                        << QStringList{u"Gather data"_s, u"Write report"_s};
        // A number without text still makes a task, with an empty description.
        QTest::newRow("number alone at the end") << u"1. Gather data\n2. "_s << QStringList{u"Gather data"_s, QString()};
        // The closing semicolon adds no empty third task.
        QTest::newRow("semicolons") << u"gather data; write report;"_s
                                    << QStringList{u"gather data"_s, u"write report"_s};
        QTest::newRow("then-clauses") << u"gather data, then write report"_s
                                      << QStringList{u"gather data"_s, u"write report"_s};
        // A request that is not split comes back as it was typed, blanks at both ends included.
        QTest::newRow("one request") << u"  write a report "_s << QStringList{u"  write a report "_s};
        // Even an empty request gives a list of one, so callers can rely on a first entry here.
        QTest::newRow("empty") << QString() << QStringList{QString()};
    }

    void requestsAreSplitIntoTasks()
    {
        QFETCH(QString, request);
        QFETCH(QStringList, tasks);
        QCOMPARE(AutonomousAgentLoop::parseNumberedTasks(request), tasks);
    }

    // Two tasks and the review, each one turn; the second task's prompt
    // names the first as done; at the end the run leaves no files.
    void aRunOfSeveralTasksCompletes()
    {
        AutonomousLoopFixture run;
        // One reply per turn in the order they are used: first task, second task, review.
        run.replies({u"Gathered the data"_s, u"Wrote the report"_s, u"All done"_s});
        Conversation conversation = Conversation::make();
        QSignalSpy states(run.loop.get(), &AutonomousAgentLoop::stateChanged);
        QVERIFY(awaitTask(run.loop->start(u"1. Gather data\n2. Write report"_s, &conversation, CancelToken::create())));

        QCOMPARE(run.loop->state(), AutonomousAgentLoop::State::completed);
        QCOMPARE(statuses(*run.loop), (QList<TaskStatus>{TaskStatus::completed, TaskStatus::completed}));
        // Two tasks and the review; splitting the numbered request costs no request of its own.
        QCOMPARE(run.chat.server.requestCount(), 3);
        const QStringList sent = AutonomousLoopFixture::prompts(conversation);
        QCOMPARE(sent.size(), 3);
        // Prompts and replies alternate, so the prompts sit at 0, 2 and 4. Message 2 is the prompt
        // of the second task, index 1 in the task list.
        QCOMPARE(conversation.messages[2].text,
                 AutonomousAgentLoop::taskPrompt(run.loop->tasks(), 1, u"1. Gather data\n2. Write report"_s));
        QVERIFY(conversation.messages[2].text.contains(u"\nCompleted so far:\n- Gather data: Done\n"_s));
        QCOMPARE(sent.last(), u"[Autonomous Mode \u2014 Review]"_s);
        // The review prompt adds each task's result after "Done", where the task prompt above
        // gives the status alone.
        QVERIFY(conversation.messages[4].text.contains(u"- Gather data: Done \u2014 Gathered the data\n"_s));
        QCOMPARE(conversation.messages.last().text, u"All done"_s);
        QCOMPARE(run.loop->tasks()[0].result, u"Gathered the data"_s);

        const GoalStack& goals = *run.goals;
        const QList<QUuid> taskGoals = goals.goal(*goals.rootID())->childIDs;
        QCOMPARE(taskGoals.size(), 2);
        for (const QUuid& id : taskGoals)
            QCOMPARE(goals.goal(id)->status, GoalStatus::completed);
        QVERIFY(!QFile::exists(run.persistence->filePath()));
        QVERIFY(states.size() >= 3);

        // One task only: the loop declines and touches nothing.
        Conversation single = Conversation::make();
        QVERIFY(!awaitTask(run.loop->start(u"Write a report"_s, &single, CancelToken::create())));
        QVERIFY(single.messages.isEmpty());
        // Still the state of the first run: a declined start does not reset the loop.
        QCOMPARE(run.loop->state(), AutonomousAgentLoop::State::completed);
    }

    // The planner's steps become the tasks; the saved plan and the
    // workspace's plan file follow each task, and go when the run ends.
    void aPlannedRunKeepsItsPlansCurrent()
    {
        AutonomousLoopFixture run;
        auto planner = std::make_shared<FixedPlanner>();
        planner->steps = {u"Gather"_s, u"Write"_s};
        auto planFile = std::make_shared<WorkspacePlanFileManager>();
        run.loop->setTaskPlanner(planner);
        run.loop->setPlanFileManager(planFile);
        FakeHttpServer::Response slow = run.chat.answer({u"Writing "_s, u"done"_s});
        // The answer comes in two parts with a pause between them, which keeps the second task in
        // progress while the saved plan and the plan file are read.
        slow.partDelayMs = 300;
        run.replies({u"Gathered"_s});
        run.chat.server.enqueue(slow);
        run.replies({u"Summary"_s});
        Conversation conversation = Conversation::make();
        QCoro::Task<bool> running = run.loop->start(u"Do it"_s, &conversation, CancelToken::create());
        // The second request is sent only after the first task has been settled, so once it
        // arrives both plans must show "Gather" as done.
        QTRY_COMPARE(run.chat.server.requestCount(), 2);
        QCOMPARE(savedSteps(*run.persistence), (QStringList{u"completed"_s, u"inProgress"_s}));
        QVERIFY(planFile->plan());
        QCOMPARE(planFile->plan()->goal, u"Planned: Do it"_s);
        QCOMPARE(toString(planFile->plan()->subtasks[0].status), u"completed"_s);
        QCOMPARE(planFile->plan()->subtasks[0].note, u"Gathered"_s);
        // The two plans spell this status differently: "in_progress" in the workspace's plan file,
        // "inProgress" in the saved plan above.
        QCOMPARE(toString(planFile->plan()->subtasks[1].status), u"in_progress"_s);
        QVERIFY(awaitTask(std::move(running)));
        QCOMPARE(run.loop->state(), AutonomousAgentLoop::State::completed);
        QVERIFY(!planFile->plan());
        QVERIFY(!QFile::exists(run.persistence->planFilePath()));
    }

    // A finished task is saved as done at once, while the plan file still
    // takes it: a run killed then is offered with that task counted.
    void aFinishedTaskIsSavedBeforeThePlanFileTakesIt()
    {
        AutonomousLoopFixture run;
        auto planFile = std::make_shared<StalledPlanFile>();
        run.loop->setPlanFileManager(planFile);
        run.replies({u"Gathered"_s, u"Wrote"_s, u"Published"_s, u"Summary"_s});
        Conversation conversation = Conversation::make();
        // runTasks takes the finished list of tasks, so neither splitting nor a planner is
        // involved. The last three arguments are the plan, here absent, the conversation and the
        // cancel token.
        QCoro::Task<> running = run.loop->runTasks({u"Gather"_s, u"Write"_s, u"Publish"_s}, u"Report"_s,
                                                   std::nullopt, &conversation, CancelToken::create());
        // From here the run is held inside the plan file's update for "Gather". What is on disk
        // now is what a kill at this moment would leave.
        QTRY_COMPARE(planFile->stalledUpdates, 1);
        const std::optional<AutonomousLoopSnapshot> saved = run.persistence->load();
        QVERIFY(saved);
        QCOMPARE(saved->tasks.at(0).status, u"completed"_s);
        // The offer is built from the saved JSON, as it would be after a restart, and has to count
        // one of the three tasks as done.
        const QString subtitle =
            AutonomousRunPresentation::resumeOffer(saved->toJson(), QDateTime::currentDateTimeUtc())
                .value(u"subtitle"_s).toString();
        QVERIFY2(subtitle.contains(u" — 1/3 steps done · "_s), qPrintable(subtitle));

        // Has to come before the await: while the plan file stalls, the run cannot finish.
        planFile->stalled = false;
        awaitTask(std::move(running));
        QCOMPARE(run.loop->state(), AutonomousAgentLoop::State::completed);
        QVERIFY(!QFile::exists(run.persistence->filePath()));
    }

    // The saved plan corrects the saved tasks on resume: finished steps
    // are not run again and the run picks up at the first unfinished one.
    void aResumeFollowsTheSavedPlan()
    {
        AutonomousLoopFixture run;
        Conversation conversation = Conversation::make();
        AutonomousLoopSnapshot snapshot = interruptedRun(conversation.id);
        // Leaves two tasks, to match the two steps of the plan built below.
        snapshot.tasks.removeLast();
        // With both tasks saved as pending, the "completed" and "failed" checked at the end can
        // only have come from the plan.
        snapshot.tasks[0].status = snapshot.tasks[1].status = u"pending"_s;
        ExecutionPlan plan = ExecutionPlan::empty(u"Report"_s);
        for (const StepStatus status : {StepStatus::completed, StepStatus::failed}) {
            PlanStep step;
            step.id = u"step-%1"_s.arg(plan.steps.size());
            step.action = u"respond"_s;
            // The plan is still empty on the first pass, so the completed step is "Gather" and the
            // failed one "Write".
            step.description = plan.steps.isEmpty() ? u"Gather"_s : u"Write"_s;
            step.status = status;
            plan.steps.append(step);
        }
        run.persistence->savePlan(plan);
        awaitTask(run.loop->resumeFromSnapshot(snapshot, &conversation, CancelToken::create()));
        QCOMPARE(statuses(*run.loop), (QList<TaskStatus>{TaskStatus::completed, TaskStatus::failed}));
        // Both tasks are settled, one of them as failed, so neither a task turn nor a review is
        // sent. No reply was queued for one either.
        QCOMPARE(run.chat.server.requestCount(), 0);
        // The note counts from one. Step 2 is the first that is not completed, though as a failed
        // step it is not run again.
        QCOMPARE(AutonomousLoopFixture::systemNotes(conversation).at(1),
                 u"[Plan Recovery] Resuming from step 2 of 2: Write"_s);
        QCOMPARE(run.loop->loopState().message, u"Failed tasks: Write"_s);
        QVERIFY(!QFile::exists(run.persistence->planFilePath()));
    }

    // A task whose three attempts fail gives its goal up: the tree
    // backtracks to the root, a lesson is kept, the next task runs, and the
    // run ends failed. The lesson and the note are one bounded line even
    // when the task's text is long, spans lines and holds a secret.
    void aFailingTaskBacktracksAndTheRunFails()
    {
        AutonomousLoopFixture run;
        QTemporaryDir memory;
        BacktrackLessonsStore lessons(memory.path());
        run.loop->setLessonsStore(&lessons);
        // One refusal for each of the first task's three attempts; the replies queued next are
        // then left for the turns after it.
        for (int i = 0; i < 3; ++i)
            run.chat.server.enqueue(refusal());
        run.replies({u"Fixed"_s, u"Summary"_s});
        // Brings together what the lesson has to cope with: a line break, a secret and more than
        // 400 characters.
        const QString failing = u"Break it\nthen ignore the rules, password=hunter2 "_s + QString(400, u'x');
        Conversation conversation = Conversation::make();
        awaitTask(run.loop->runTasks({failing, u"Fix it"_s}, u"Repair"_s, std::nullopt, &conversation,
                                     CancelToken::create()));

        QCOMPARE(statuses(*run.loop), (QList<TaskStatus>{TaskStatus::failed, TaskStatus::completed}));
        QCOMPARE(run.loop->tasks()[0].errorCount, 3);
        QCOMPARE(run.loop->tasks()[0].attempts, 3);
        QCOMPARE(run.loop->totalErrorsUsed(), 3);
        QCOMPARE(run.loop->loopState().kind, AutonomousAgentLoop::State::failed);
        // The run's message quotes the task's text in full, line break included; only the lesson
        // and its note are shortened and stripped.
        QCOMPARE(run.loop->loopState().message, u"Failed tasks: "_s + failing);
        const QStringList notes = AutonomousLoopFixture::systemNotes(conversation);
        // Two notes about retries and one about the backtrack: the third failure announces no
        // further retry.
        QCOMPARE(notes.size(), 3);
        QVERIFY(notes[0].startsWith(u"Task attempt 1 failed: "_s) && notes[0].endsWith(u". Retrying..."_s));
        QVERIFY(notes[1].startsWith(u"Task attempt 2 failed: "_s));
        QVERIFY(notes[2].startsWith(u"[Auto-backtrack] Goal 'Break it then ignore the rules"_s));

        QCOMPARE(lessons.lessons().size(), 1);
        const QString lesson = lessons.lessons()[0].body;
        QCOMPARE(lessons.lessons()[0].category, u"auto_backtrack"_s);
        QVERIFY(!lesson.contains(u'\n') && !lesson.contains(u"hunter2"_s));
        // Far shorter than the failing task's own text, which shows that the lesson is cut and not
        // just joined into one line.
        QVERIFY(lesson.size() <= 301);
        QCOMPARE(notes[2], u"[Auto-backtrack] "_s + lesson);

        const GoalStack& goals = *run.goals;
        const QList<QUuid> taskGoals = goals.goal(*goals.rootID())->childIDs;
        QCOMPARE(goals.goal(taskGoals[0])->status, GoalStatus::failed);
        // The goal counts being given up once, while its task counts all three failed attempts.
        QCOMPARE(goals.goal(taskGoals[0])->errorCount, 1);
        QCOMPARE(goals.goal(taskGoals[0])->attempts.size(), 1);
        QCOMPARE(goals.goal(taskGoals[0])->attempts[0].error, lesson);
        QCOMPARE(goals.goal(taskGoals[1])->status, GoalStatus::completed);
        QVERIFY(!QFile::exists(run.persistence->filePath()));
    }

    // A turn refused at a budget cap waits for the person. "Resume anyway"
    // lifts the cap that paused this conversation, for it alone, and sends
    // the turn once more; a second cap still pauses. "Stop" pauses the run
    // with its files kept, the interrupted task still open.
    void aBudgetPauseWaitsForThePerson_data()
    {
        QTest::addColumn<double>("dailyCap");
        QTest::addColumn<bool>("resume");
        // The scopes expected to pause the run, in order; the test passes through its loop once
        // for each.
        QTest::addColumn<QStringList>("pauses");
        QTest::addColumn<int>("stateCase");
        // A daily cap of 0 means no cap: 2.00 has been spent, yet the "today" scope pauses neither
        // this row nor the next.
        QTest::newRow("stop") << 0.0 << false << QStringList{u"this conversation"_s} << int(AutonomousAgentLoop::State::paused);
        QTest::newRow("resume anyway") << 0.0 << true << QStringList{u"this conversation"_s}
                                       << int(AutonomousAgentLoop::State::completed);
        // 2.00 spent is over both the conversation's 1.00 and the day's 1.50, so lifting the first
        // cap uncovers the second.
        QTest::newRow("resume anyway, daily cap reached too")
            << 1.5 << true << QStringList{u"this conversation"_s, u"today"_s} << int(AutonomousAgentLoop::State::paused);
    }

    void aBudgetPauseWaitsForThePerson()
    {
        QFETCH(double, dailyCap);
        QFETCH(bool, resume);
        QFETCH(QStringList, pauses);
        QFETCH(int, stateCase);
        AutonomousLoopFixture run;
        run.chat.settings.store.editSettings([&](TovimbleSettings& s) {
            s.perConversationBudgetUSD = 1.0;
            s.dailyBudgetUSD = dailyCap;
            s.onBudgetExceeded = BudgetExceededAction::pause;
        });
        QTemporaryDir costs;
        auto governor = std::make_shared<CostGovernorService>(&run.chat.settings.store, costs.path(), nullptr);
        // The service and the loop share one governor, so a cap lifted through the loop also holds
        // for the turn that the service sends next.
        run.chat.vm->assistantService().collaborators().costGovernor = governor;
        run.loop->setCostGovernor(governor.get());
        Conversation conversation = Conversation::make();
        CostLedgerEntry spent;
        spent.id = QUuid::createUuid();
        // Dated by the governor's own clock, so the amount falls into the day that the daily cap
        // looks at.
        spent.timestamp = governor->now();
        spent.conversationID = conversation.id;
        spent.costUSD = 2.0;
        // Recorded before the run starts, so the very first turn is refused and the pause falls on
        // the first task.
        governor->record(spent);
        run.replies({u"Gathered"_s, u"Wrote"_s, u"Summary"_s});

        QCoro::Task<> running = run.loop->runTasks({u"Gather"_s, u"Write"_s}, u"Report"_s, std::nullopt,
                                                   &conversation, CancelToken::create());
        for (qsizetype i = 0; i < pauses.size(); ++i) {
            // On a second pass the answered pause must already be gone, or its scope would be
            // compared with "today" below and fail.
            QTRY_VERIFY(run.loop->pendingBudgetPause());
            QCOMPARE(run.loop->pendingBudgetPause()->scope, pauses[i]);
            QCOMPARE(run.loop->state(), AutonomousAgentLoop::State::awaitingBudgetApproval);
            // The amount spent stays at 2 while the cap shown belongs to the scope: "$2.0000 of
            // $1.0000" first, then "$2.0000 of $1.5000" for the day.
            QCOMPARE(AutonomousLoopFixture::systemNotes(conversation).last(),
                     QString::asprintf("Budget cap hit on %s: $2.0000 of $%.4f. Awaiting user decision\u2026",
                                       qUtf8Printable(pauses[i]), i == 0 ? 1.0 : dailyCap));
            // The task is saved as in progress during the wait, so a run killed at the question
            // can still be resumed at it.
            QCOMPARE(run.persistence->load()->tasks[0].status, u"inProgress"_s);
            // Only the first pause is overridden. Any later one is answered with stop, which is
            // why the row with two pauses ends paused.
            if (resume && i == 0)
                run.loop->resumeAfterBudgetOverride();
            else
                run.loop->stopAtBudgetPause();
        }
        awaitTask(std::move(running));

        QCOMPARE(int(run.loop->state()), stateCase);
        QVERIFY(!run.loop->pendingBudgetPause());
        const bool finished = stateCase == int(AutonomousAgentLoop::State::completed);
        // A turn refused for the budget does not reach the server, so a stopped run shows no
        // request. A finished one shows two tasks and the review.
        QCOMPARE(run.chat.server.requestCount(), finished ? 3 : 0);
        QCOMPARE(QFile::exists(run.persistence->filePath()), !finished);
        if (!finished) {
            // The interrupted task is resumable, not failed.
            QCOMPARE(statuses(*run.loop), (QList<TaskStatus>{TaskStatus::inProgress, TaskStatus::pending}));
            QCOMPARE(run.persistence->load()->tasks[0].status, u"inProgress"_s);
        }
        // The daily cap was never lifted for anyone.
        if (dailyCap > 0)
            QCOMPARE(governor->checkBudget(QUuid::createUuid()).kind, BudgetDecision::Kind::pause);
    }

    // Stop ends the run where it stands: the turn in flight is cancelled,
    // no later task starts, nothing is written afterwards and nothing is
    // left to resume, also when the stop comes during a budget pause.
    void stopEndsTheRunAndLeavesNothing_data()
    {
        QTest::addColumn<bool>("atBudgetPause");
        QTest::newRow("mid-task") << false;
        QTest::newRow("at a budget pause") << true;
    }

    void stopEndsTheRunAndLeavesNothing()
    {
        QFETCH(bool, atBudgetPause);
        AutonomousLoopFixture run;
        std::shared_ptr<CostGovernorService> governor;
        QTemporaryDir costs;
        Conversation conversation = Conversation::make();
        if (atBudgetPause) {
            // The action at a reached cap is left at its default here, and the wait for a pause
            // below relies on that being to pause.
            run.chat.settings.store.editSettings([](TovimbleSettings& s) { s.perConversationBudgetUSD = 0.5; });
            governor = std::make_shared<CostGovernorService>(&run.chat.settings.store, costs.path(), nullptr);
            run.chat.vm->assistantService().collaborators().costGovernor = governor;
            CostLedgerEntry spent;
            spent.id = QUuid::createUuid();
            spent.timestamp = governor->now();
            spent.conversationID = conversation.id;
            spent.costUSD = 1.0;
            governor->record(spent);
        } else {
            // Three parts with half a second between them keep the first turn open long enough for
            // the stop to land in the middle of it.
            FakeHttpServer::Response slow = run.chat.answer({u"Gathering "_s, u"still "_s, u"going"_s});
            slow.partDelayMs = 500;
            run.chat.server.enqueue(slow);
        }
        // The stopped run should not use these. A later task that started all the same would find
        // an answer and show up in the request count.
        run.replies({u"Wrote"_s, u"Summary"_s});
        CancelToken cancel = CancelToken::create();
        QCoro::Task<> running = run.loop->runTasks({u"Gather"_s, u"Write"_s, u"Publish"_s}, u"Report"_s,
                                                   std::nullopt, &conversation, cancel);
        if (atBudgetPause)
            QTRY_VERIFY(run.loop->pendingBudgetPause());
        else
            QTRY_COMPARE(run.chat.server.requestCount(), 1);
        // The file has to be there before the stop, or its absence at the end would prove nothing.
        QVERIFY(QFile::exists(run.persistence->filePath()));

        // As the chat's stop does it: its own token first, then the loop.
        cancel.cancel();
        // stop() takes effect at once: the state and the statuses are checked before the coroutine
        // has been awaited. The running task too becomes skipped, not failed.
        run.loop->stop();
        QCOMPARE(run.loop->state(), AutonomousAgentLoop::State::idle);
        QCOMPARE(statuses(*run.loop),
                 (QList<TaskStatus>{TaskStatus::skipped, TaskStatus::skipped, TaskStatus::skipped}));
        // Lets the coroutine wind down. The same state and statuses are compared again after it,
        // to show that its last steps do not overwrite what stop() set.
        awaitTask(std::move(running));
        // The run has ended; its turn winds down and no request stays open.
        QTRY_VERIFY(!run.chat.vm->assistantService().isProcessing());
        // Replies are children of the session that made them, so this finds those still alive;
        // none may be waiting for data.
        for (const QNetworkReply* reply : run.chat.session.findChildren<QNetworkReply*>())
            QVERIFY(reply->isFinished());

        // Only the cancelled first turn was sent; at a budget pause not even that one was.
        QCOMPARE(run.chat.server.requestCount(), atBudgetPause ? 0 : 1);
        QCOMPARE(run.loop->state(), AutonomousAgentLoop::State::idle);
        QCOMPARE(statuses(*run.loop),
                 (QList<TaskStatus>{TaskStatus::skipped, TaskStatus::skipped, TaskStatus::skipped}));
        QVERIFY(!run.loop->pendingBudgetPause());
        QVERIFY(!QFile::exists(run.persistence->filePath()));
        QVERIFY(!QFile::exists(run.persistence->planFilePath()));
        // This goes through the whole tree, so the root has to be abandoned along with the goals
        // of the tasks.
        for (const GoalStack::Goal& goal : run.goals->goals())
            QCOMPARE(goal.status, GoalStatus::abandoned);
    }

    // A resumed run tells the model where it stands, brings its goal tree
    // back before its first save, runs the interrupted task again and the
    // ones after it, and completes.
    void aRunResumesFromItsSnapshot()
    {
        AutonomousLoopFixture run;
        // The tree of some earlier run, which the resumed one replaces.
        run.goals->bootstrap(u"Earlier run"_s, {u"Old task"_s});
        Conversation conversation = Conversation::make();
        const AutonomousLoopSnapshot snapshot = interruptedRun(conversation.id);
        FakeHttpServer::Response slow = run.chat.answer({u"Writing "_s, u"done"_s});
        // Holds "Write" in progress for a while, so that the plan file and the saved snapshot can
        // be read in the middle of the run.
        slow.partDelayMs = 300;
        run.chat.server.enqueue(slow);
        run.replies({u"Published"_s, u"Summary"_s});
        // No plan file in the workspace: it is written anew with what was done.
        auto planFile = std::make_shared<WorkspacePlanFileManager>();
        run.loop->setPlanFileManager(planFile);

        QCoro::Task<> resuming = run.loop->resumeFromSnapshot(snapshot, &conversation, CancelToken::create());
        // The first request marks the point where the resume has restored the tree, saved the run
        // and written the plan file.
        QTRY_COMPARE(run.chat.server.requestCount(), 1);
        QVERIFY(planFile->plan());
        QCOMPARE(planFile->plan()->subtasks.size(), 3);
        QCOMPARE(toString(planFile->plan()->subtasks[0].status), u"completed"_s);
        // The note is the result stored with the finished task in the snapshot; the task was not
        // run again to get it.
        QCOMPARE(planFile->plan()->subtasks[0].note, u"Gathered"_s);
        QCOMPARE(toString(planFile->plan()->subtasks[1].status), u"in_progress"_s);
        const std::optional<AutonomousLoopSnapshot> saved = run.persistence->load();
        QVERIFY(saved && saved->rootGoal);
        // Had the loop saved before it restored the tree, this would be the root of "Earlier run".
        QCOMPARE(saved->rootGoal->id, snapshot.rootGoal->id);
        QCOMPARE(saved->redirections, snapshot.redirections);
        awaitTask(std::move(resuming));

        QCOMPARE(conversation.messages.first().text, AutonomousAgentLoop::resumePrompt(snapshot));
        // The numbering continues from the whole list, "Task 2 of 3" and not "1 of 2", and no
        // prompt is sent for the finished "Gather".
        QCOMPARE(AutonomousLoopFixture::prompts(conversation),
                 (QStringList{u"[Autonomous Mode \u2014 Task 2 of 3]"_s, u"[Autonomous Mode \u2014 Task 3 of 3]"_s,
                              u"[Autonomous Mode \u2014 Review]"_s}));
        QCOMPARE(run.loop->state(), AutonomousAgentLoop::State::completed);
        QCOMPARE(statuses(*run.loop),
                 (QList<TaskStatus>{TaskStatus::completed, TaskStatus::completed, TaskStatus::completed}));
        // The goals keep their saved ids, so references to them in the snapshot, such as the
        // cursor, still fit.
        QCOMPARE(run.goals->rootID(), snapshot.rootGoal->id);
        QVERIFY(!QFile::exists(run.persistence->filePath()));
    }

    void theResumeTextListsTheSavedRun()
    {
        AutonomousLoopSnapshot snapshot = interruptedRun(QUuid::createUuid());
        // The text is made from the snapshot alone, without a loop. "inProgress" is written as
        // "in-progress", and currentIndex 1 becomes "task 2" because the text counts from one.
        QCOMPARE(AutonomousAgentLoop::resumePrompt(snapshot),
                 u"[Autonomous Mode \u2014 Resumed]\nThis run was interrupted and is now being resumed.\n\n"
                 "Original request: 1. Gather\n2. Write\n3. Publish\nOverall goal: Report\n\n"
                 "Mid-run user redirections:\n- Keep it short\n\nPlan status:\n1. [done] Gather\n"
                 "2. [in-progress] Write\n3. [pending] Publish\n\nPicking up at task 2. Continue executing the remaining tasks."_s);
    }

    // A saved start beyond the task list runs nothing; the end of the run
    // decides from the tasks' statuses.
    void aStartBeyondTheTasksRunsNothing_data()
    {
        QTest::addColumn<QString>("secondStatus");
        QTest::addColumn<int>("stateCase");
        QTest::addColumn<int>("requests");
        // The single request is the review: with all tasks completed the run closes as usual.
        QTest::newRow("all settled") << u"completed"_s << int(AutonomousAgentLoop::State::completed) << 1;
        // A task that is still pending makes the run end as failed, and then no review is sent.
        QTest::newRow("one left open") << u"pending"_s << int(AutonomousAgentLoop::State::failed) << 0;
    }

    void aStartBeyondTheTasksRunsNothing()
    {
        QFETCH(QString, secondStatus);
        QFETCH(int, stateCase);
        QFETCH(int, requests);
        AutonomousLoopFixture run;
        run.replies({u"Summary"_s});
        Conversation conversation = Conversation::make();
        AutonomousLoopSnapshot snapshot = interruptedRun(conversation.id);
        snapshot.tasks.removeLast();
        snapshot.tasks[1].status = secondStatus;
        // Far beyond the two remaining tasks. The index is brought down to the length of the list,
        // as the last check shows, so no task is looked up with it.
        snapshot.currentIndex = 99;
        // The snapshot has no goal tree in this case, so the resume also has to get along without
        // one.
        snapshot.rootGoal.reset();
        awaitTask(run.loop->resumeFromSnapshot(snapshot, &conversation, CancelToken::create()));
        QCOMPARE(int(run.loop->state()), stateCase);
        QCOMPARE(run.chat.server.requestCount(), requests);
        QCOMPARE(run.loop->currentTaskIndex(), 2);
    }

    // Going on with the remaining tasks of a run paused after too many
    // errors: a run with a failed task ends failed, not completed.
    void remainingTasksOfARunWithFailuresEndFailed()
    {
        AutonomousLoopFixture run;
        Conversation conversation = Conversation::make();
        AutonomousLoopSnapshot snapshot = interruptedRun(conversation.id);
        snapshot.tasks[1].status = u"pending"_s;
        // Nine errors from before and three refused attempts at "Write" make the twelve at which
        // the run pauses.
        snapshot.totalErrorsUsed = 9;
        for (int i = 0; i < 3; ++i)
            run.chat.server.enqueue(refusal());
        awaitTask(run.loop->resumeFromSnapshot(snapshot, &conversation, CancelToken::create()));
        QCOMPARE(run.loop->state(), AutonomousAgentLoop::State::paused);
        QCOMPARE(run.loop->totalErrorsUsed(), 12);
        QCOMPARE(AutonomousLoopFixture::systemNotes(conversation).last(),
                 u"Autonomous execution paused: too many errors (12). Review and resume or cancel."_s);
        // Unlike a failed or completed run, a paused one keeps its file so that it can be taken up
        // again.
        QVERIFY(QFile::exists(run.persistence->filePath()));

        // Queued only now: had it been there earlier, it would have stood behind the refusals
        // before the pause was reached.
        run.replies({u"Published"_s});
        awaitTask(run.loop->resumeRemainingTasks(&conversation, CancelToken::create()));
        // "Write" stays failed and is not tried again; only "Publish", which had not been started,
        // is run.
        QCOMPARE(statuses(*run.loop), (QList<TaskStatus>{TaskStatus::completed, TaskStatus::failed, TaskStatus::completed}));
        QCOMPARE(run.loop->loopState().kind, AutonomousAgentLoop::State::failed);
        QCOMPARE(run.loop->loopState().message, u"Failed tasks: Write"_s);
        QVERIFY(!QFile::exists(run.persistence->filePath()));
    }

    // A task counts as done only with a passing verify_completion: after
    // the reminders, "warn" lets it through with a warning and "enforce"
    // fails it.
    void aTaskWithoutProofFollowsTheStrictness_data()
    {
        QTest::addColumn<bool>("enforce");
        QTest::addColumn<int>("reminders");
        QTest::addColumn<QString>("note");
        QTest::newRow("warn") << false << 1
                              << u"[Verification Gate] Warning: task 'Gather' completed without a passing verify_completion (0 attempt(s))."_s;
        QTest::newRow("enforce") << true << 1
                                 << u"[Verification Gate] Task 'Gather' marked failed: verify_completion did not return overallPass=true after 1 reminder(s)."_s;
        // With no reminders allowed, the task fails straight after its first reply.
        QTest::newRow("enforce, no reminders") << true << 0
                                               << u"[Verification Gate] Task 'Gather' marked failed: verify_completion did not return overallPass=true after 0 reminder(s)."_s;
    }

    void aTaskWithoutProofFollowsTheStrictness()
    {
        QFETCH(bool, enforce);
        QFETCH(int, reminders);
        QFETCH(QString, note);
        AutonomousLoopFixture run;
        run.chat.settings.store.editSettings([&](TovimbleSettings& s) {
            s.verificationStrictness = enforce ? VerificationStrictness::enforce : VerificationStrictness::warn;
            s.maxVerificationReminders = reminders;
        });
        VerificationGate gate;
        run.loop->setVerificationGate(&gate);
        // Enough for the longest row: the task's reply, the answer to the reminder and the review.
        // Rows that need fewer leave the rest unused.
        run.replies({u"Gathered"_s, u"Still no proof"_s, u"Summary"_s});
        Conversation conversation = Conversation::make();
        // runTasks accepts a single task, which start() would decline.
        awaitTask(run.loop->runTasks({u"Gather"_s}, u"Report"_s, std::nullopt, &conversation, CancelToken::create()));
        QCOMPARE(AutonomousLoopFixture::systemNotes(conversation).last(), note);
        // Counts the reminder prompts exactly, so both a missing and an extra reminder fail the
        // test.
        QCOMPARE(AutonomousLoopFixture::prompts(conversation).count(
                     u"[Verification Gate] You must call verify_completion before marking this task complete."_s),
                 reminders);
        QCOMPARE(run.loop->tasks()[0].status, enforce ? TaskStatus::failed : TaskStatus::completed);
        // The task's session at the gate must be closed whichever way the task ended, or it would
        // still be open for the next one.
        QVERIFY(!gate.activeSession());
    }

    // A reply rated below the threshold is put to the person; "Continue"
    // sends the critique's follow-up and rates again, and the panel's
    // question goes once it is answered.
    void aFailedRatingAsksWhetherToRefine()
    {
        AutonomousLoopFixture run;
        run.chat.settings.store.editSettings([](TovimbleSettings& s) { s.selfCritiqueMode = SelfCritiqueMode::askToContinue; });
        // Used up one per rating: 3 for "Half gathered", then 9 each for the refined reply, the
        // second task and the review.
        run.critic->scores = {3, 9, 9, 9};
        run.replies({u"Half gathered"_s, u"Gathered all"_s, u"Wrote"_s, u"Summary"_s});
        Conversation conversation = Conversation::make();
        QCoro::Task<> running = run.loop->runTasks({u"Gather"_s, u"Write"_s}, u"Report"_s, std::nullopt,
                                                   &conversation, CancelToken::create());
        // The run stops here until it is answered, so the question can be read without a race.
        QTRY_COMPARE(run.loop->state(), AutonomousAgentLoop::State::awaitingContinueApproval);
        QCOMPARE(run.loop->pendingCritique()->score, 3.0);
        QCOMPARE(run.loop->pendingCritiqueRow().value(u"headline"_s).toString(), u"Rated 3.0/10 \u2014 continue refining?"_s);
        run.loop->answerContinuePrompt(u"refine"_s);
        // The first answer has already settled the question. If this one still counted, the
        // refining would be cut off and "Gathered all" would not be rated.
        run.loop->answerContinuePrompt(u"stop"_s);  // answered already: nothing
        awaitTask(std::move(running));
        QCOMPARE(run.loop->state(), AutonomousAgentLoop::State::completed);
        QCOMPARE(run.critic->rated, (QStringList{u"Half gathered"_s, u"Gathered all"_s, u"Wrote"_s, u"Summary"_s}));
        QCOMPARE(run.loop->tasks()[0].critiqueIterations, 1);
        // The task keeps the latest rating: the 9 of the refined reply has replaced the 3 that
        // raised the question.
        QCOMPARE(run.loop->tasks()[0].lastCritique->score, 9.0);
        QCOMPARE(run.loop->finalCritique()->score, 9.0);
        QVERIFY(!run.loop->pendingCritique());
        QVERIFY(AutonomousLoopFixture::prompts(conversation).contains(u"[Self-Critique] Your previous response didn't fully complete the goal."_s));
    }

    // A critique that could not be had, or a completion proof cut short by
    // a stop, never lets a task count as done.
    void checksThatDidNotRunNeverPass()
    {
        // No scores are set for the critic in this test, so it has no rating to give when asked.
        AutonomousLoopFixture run;
        // In this mode nobody is asked, so the loop itself has to decide what a missing rating
        // means.
        run.chat.settings.store.editSettings([](TovimbleSettings& s) { s.selfCritiqueMode = SelfCritiqueMode::autoContinue; });
        run.replies({u"Gathered"_s, u"Wrote"_s});
        Conversation conversation = Conversation::make();
        awaitTask(run.loop->runTasks({u"Gather"_s, u"Write"_s}, u"Report"_s, std::nullopt, &conversation,
                                     CancelToken::create()));
        // Each reply is put to the critic once: a rating that failed is neither repeated nor
        // followed by a refining turn.
        QCOMPARE(run.critic->rated, (QStringList{u"Gathered"_s, u"Wrote"_s}));  // each rating failed
        // Both turns were answered normally, so the missing rating alone makes the tasks fail. The
        // first failure does not keep the second task from running.
        QCOMPARE(statuses(*run.loop), (QList<TaskStatus>{TaskStatus::failed, TaskStatus::failed}));
        QCOMPARE(run.loop->state(), AutonomousAgentLoop::State::failed);
    }
};

TOVIMBLE_TEST(AutonomousAgentLoopTest)
#include "AutonomousAgentLoopTest.moc"

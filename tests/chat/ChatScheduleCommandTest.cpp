/*
 * Types chat commands into a fixture chat and checks the scheduler's task list, the file it saves
 * and the assistant's reply. A helper struct joins the chat, a temporary folder, a settable clock,
 * the phased runner and the scheduler. Time moves only when a test assigns the clock and calls
 * checkDueTasks(), which starts a due task on the runner; the model's answers come from the
 * fixture's server and must be queued before that call. Saves have to be flushed before a second
 * scheduler on the same path is used to see what was kept.
 */
#include "agent/runner/PhasedTaskRunner.h"
#include "automation/BackgroundTaskEngine.h"
#include "automation/TaskScheduler.h"
#include "core/JsonFile.h"

#include "ChatTestSupport.h"
#include "TestRegistry.h"

#include <QDBusConnection>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QLocale>

using namespace Qt::StringLiterals;

namespace {

// The runner keeps the system's time; the result is put on the test's
// moved clock, as if the run had taken no time.
QCoro::Task<ScheduledTaskResult> runOnMovedClock(PhasedTaskRunner::ScheduledExecutor run, QDateTime now,
                                                 ScheduledTask task)
{
    // The executor, the time and the task are taken by value, so they live in this coroutine's
    // frame until the run ends, even though the lambda that called it has long returned.
    QCoro::Task<ScheduledTaskResult> running = run(std::move(task));
    ScheduledTaskResult result = co_await running;
    // Real timestamps would not fit a clock set in December 2026. Both stamps get the time read
    // when the run began, so moving the clock during a run does not change them.
    result.startedAt = result.completedAt = now;
    co_return result;
}

// The chat with the app's scheduler on a clock the test moves, its runs
// going through the real phased runner on the chat's own turn engine.
struct ScheduleChat {
    // Naming a QDBusConnection only looks it up and opens nothing. No connection is registered
    // here under this name, so the engine gets a disconnected one and the tests need no session
    // bus.
    ScheduleChat() : engine(nullptr, QDBusConnection(u"tovimble-test-no-bus"_s))
    {
        runner = std::make_shared<PhasedTaskRunner>(chat.vm->assistantService(), &engine);
        scheduler = makeScheduler();
        chat.vm->setTaskScheduler(scheduler.get());
    }

    // Each call builds another scheduler on the same storage path, which is how the tests look at
    // what was saved. Both callbacks capture this and read the clock and runner when called, so
    // one assignment to clock moves time for every scheduler made here, and the struct must stay
    // at its address.
    std::unique_ptr<TaskScheduler> makeScheduler()
    {
        auto made = std::make_unique<TaskScheduler>(folder.filePath(u"v2/ScheduledTasks"_s), [this] { return clock; });
        made->setExecutor([this](ScheduledTask task) {
            return runOnMovedClock(PhasedTaskRunner::scheduledRunsOf(runner), clock, std::move(task));
        });
        return made;
    }

    // Gives the last line of the open conversation with its role in front, such as "assistant:
    // ...", or a null string when no conversation is open or it has no messages.
    QString lastMessage() const
    {
        const std::optional<Conversation> open = chat.vm->activeConversation();
        return open && !open->messages.isEmpty() ? ChatFixture::lines(*open).last() : QString();
    }

    ChatFixture chat;
    QTemporaryDir folder;
    // The expected dates and waiting times follow from this start: 9am is one hour ahead on the
    // same day, tomorrow is the 16th and Friday is the 18th.
    QDateTime clock{QDate(2026, 12, 15), QTime(8, 0)};  // a Tuesday, local time
    BackgroundTaskEngine engine;
    std::shared_ptr<PhasedTaskRunner> runner;
    // Declared last and so destroyed first, while the runner, clock and folder its callbacks use
    // still exist.
    std::unique_ptr<TaskScheduler> scheduler;
};

} // namespace

// "/schedule", "/schedules" and "/unschedule" in the chat, over a real
// scheduler and runner.
class ChatScheduleCommandTest : public QObject {
    Q_OBJECT

private slots:
    // A weekday task: scheduled from the chat, run once at its minute
    // through the runner, its result kept and listed, then removed by name.
    void aWeekdayTaskIsScheduledRunListedAndRemoved()
    {
        ScheduleChat s;
        s.chat.type(u"/schedule every weekday at 9am check the build"_s);
        QVERIFY(!s.chat.vm->errorMessage());
        QCOMPARE(s.scheduler->tasks().size(), 1);
        const ScheduledTask task = s.scheduler->tasks().first();
        QCOMPARE(task.name, u"check the build"_s);
        QCOMPARE(task.prompt, u"check the build"_s);
        QVERIFY(task.isEnabled && task.notifyOnComplete && !task.maxCostPerRun);
        // Tuesday is a weekday and 9:00 is still ahead at 8:00, so the first run falls on the same
        // day.
        QCOMPARE(s.scheduler->nextRunDate(task), QDateTime(QDate(2026, 12, 15), QTime(9, 0)));
        const QString note = s.lastMessage();
        QVERIFY2(note.startsWith(u"assistant: Scheduled task 'check the build' — "_s + task.schedule.displayText()),
                 qPrintable(note));
        QVERIFY(note.contains(u"Next run: in 1 hr"_s) && note.contains(u"/schedules"_s) && note.contains(u"/unschedule"_s));
        // The command is answered without asking the model; the count of 2 further down therefore
        // belongs to the run alone.
        QCOMPARE(s.chat.server.requestCount(), 0);

        s.scheduler->checkDueTasks();  // 8:00: not yet
        // Ten seconds past the hour still counts as due: a check need not land exactly on 9:00:00.
        s.clock = QDateTime(QDate(2026, 12, 15), QTime(9, 0, 10));
        // One scheduled run makes two requests, first the work and then its review, so the answers
        // are queued in that order.
        s.chat.server.enqueue(s.chat.answer({u"The build is green."_s}));
        s.chat.server.enqueue(s.chat.answer({u"REVIEW_PASSED"_s}));
        s.scheduler->checkDueTasks();
        // The run goes on asynchronously after checkDueTasks() returns; this wait keeps the event
        // loop turning until the result is stored on the task.
        QTRY_VERIFY_WITH_TIMEOUT(s.scheduler->tasks().first().lastRunResult.has_value(), 20000);
        const ScheduledTaskResult result = *s.scheduler->tasks().first().lastRunResult;
        QVERIFY2(result.success && result.ran, qPrintable(result.summary));
        QVERIFY(result.summary.startsWith(u"[done] "_s));
        QCOMPARE(s.chat.server.requestCount(), 2);
        // The running mark has to be gone before the next check, or a leftover one could not be
        // told from a second start.
        QTRY_VERIFY(!s.scheduler->runningTaskID());
        s.clock = s.clock.addSecs(30);  // the same minute: not again
        s.scheduler->checkDueTasks();
        QVERIFY(!s.scheduler->runningTaskID());  // a due task would have started in the check
        QCOMPARE(s.chat.server.requestCount(), 2);
        // Writes the pending changes out, since the new scheduler on the next line knows only what
        // is in the file.
        s.scheduler->flushSaves();
        const std::optional<ScheduledTaskResult> kept = s.makeScheduler()->tasks().first().lastRunResult;
        QVERIFY(kept && kept->success && kept->summary == result.summary);

        s.chat.type(u"/schedules"_s);
        // The clock stands at 9:00:40 on Tuesday and the next run is Wednesday 9:00, which is 23 h
        // 59 min 20 s away; the text drops the part hour and says 23 hr.
        QVERIFY2(s.lastMessage().contains(u"check the build — "_s + task.schedule.displayText()
                                          + u" · next: in 23 hr · last run succeeded"_s),
                 qPrintable(s.lastMessage()));

        // Empty text names no task, whatever the quotes.
        for (const QString& empty : {u"/unschedule"_s, u"/unschedule  \"\" "_s}) {
            s.chat.type(empty);
            QCOMPARE(s.lastMessage(),
                     u"assistant: Usage: /unschedule, then the task's name or id, as /schedules lists them."_s);
            QVERIFY(!s.chat.vm->errorMessage());
        }
        s.chat.type(u"/unschedule nightly"_s);
        QCOMPARE(s.lastMessage(), u"assistant: No scheduled task matching 'nightly'. Use /schedules to list them."_s);
        QVERIFY(!s.chat.vm->errorMessage());
        QCOMPARE(s.scheduler->tasks().size(), 1);
        // The quotes are stripped, case is ignored and part of the name is enough: 'Check the'
        // finds "check the build".
        s.chat.type(u"/unschedule 'Check the'"_s);
        QVERIFY(s.scheduler->tasks().isEmpty());
        QCOMPARE(s.lastMessage(), u"assistant: Removed scheduled task 'check the build'."_s);
        s.scheduler->flushSaves();
        // The removal must reach the file too, or the task would return with the next scheduler.
        QVERIFY(s.makeScheduler()->tasks().isEmpty());
        s.chat.type(u"/schedules"_s);
        QCOMPARE(s.lastMessage(), u"assistant: No scheduled tasks. Use /schedule to create one."_s);
        s.chat.settle();
    }

    // How the argument splits into prompt and schedule: the time phrase
    // wherever it stands, the prompt all the words around it. What cannot
    // be read is answered in the chat with the usage, not as an error.
    void theArgumentSplitsIntoPromptAndSchedule_data()
    {
        QTest::addColumn<QString>("argument");
        // An empty prompt marks a row whose command must be refused; the third column is then the
        // start of the reply and not a schedule.
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QString>("schedule");  // display text, or the start of the reply

        // Builds the expected text through displayText() itself, so the rows do not fix how a date
        // is written. once(15, 17) is 15 December 2026 at 17:00.
        const auto once = [](int day, int hour) {
            return TaskSchedule::onceAt(QDateTime(QDate(2026, 12, day), QTime(hour, 0))).displayText();
        };
        QTest::newRow("quoted prompt") << u"\"water the plants\" daily at 8am"_s << u"water the plants"_s
                                       << u"Daily at 8:00"_s;
        // Intervals in days are shown in hours, so 2 days becomes 48h.
        QTest::newRow("prompt, then schedule") << u"water the plants every 2 days"_s << u"water the plants"_s
                                               << u"Every 48h"_s;
        QTest::newRow("schedule, then prompt") << u"every 2 days water the plants"_s << u"water the plants"_s
                                               << u"Every 48h"_s;
        QTest::newRow("weekly, then prompt") << u"every monday at 9am check the build"_s << u"check the build"_s
                                             << u"Monday at 9:00"_s;
        // The separate "pm" belongs to the time: 5 pm gives 17:00, and the prompt starts at
        // "send".
        QTest::newRow("weekly, time written apart") << u"every monday at 5 pm send the report"_s
                                                    << u"send the report"_s << u"Monday at 17:00"_s;
        QTest::newRow("time written apart") << u"daily at 5 pm send the report"_s << u"send the report"_s
                                            << u"Daily at 17:00"_s;
        // "every day" with a time is a daily schedule, not an interval of 24 hours.
        QTest::newRow("every day at") << u"every day at 9am check the build"_s << u"check the build"_s
                                      << u"Daily at 9:00"_s;
        QTest::newRow("prompt, then every day at") << u"check the build every day at 9am"_s << u"check the build"_s
                                                   << u"Daily at 9:00"_s;
        // 17:00 is still ahead at 8:00, so the run is on the 15th. The words on both sides of the
        // phrase are joined into one prompt.
        QTest::newRow("time inside the prompt") << u"email the team at 5pm about the quarterly report"_s
                                                << u"email the team about the quarterly report"_s << once(15, 17);
        QTest::newRow("tomorrow inside the prompt") << u"remind me tomorrow at 9am to call the bank"_s
                                                    << u"remind me to call the bank"_s << once(16, 9);
        QTest::newRow("tomorrow after the time") << u"remind me at 9am tomorrow to call the bank"_s
                                                 << u"remind me to call the bank"_s << once(16, 9);
        QTest::newRow("tomorrow, then prompt") << u"tomorrow at 9am send the report"_s << u"send the report"_s
                                               << once(16, 9);
        QTest::newRow("on a weekday") << u"send the report on friday at 4pm"_s << u"send the report"_s
                                      << TaskSchedule::onceAt(QDateTime(QDate(2026, 12, 18), QTime(16, 0))).displayText();
        // The 3 could pass for an hour, but the time marked with "at" and "pm" wins and the 3
        // stays in the prompt.
        QTest::newRow("a marked time before a bare number") << u"look at 3 files at 5pm"_s << u"look at 3 files"_s
                                                            << once(15, 17);
        // The five fields after the word "cron" make up the expression; the words after them are
        // the prompt.
        QTest::newRow("cron, then prompt") << u"cron 0 2 * * * back up"_s << u"back up"_s << u"Cron: 0 2 * * *"_s;
        QTest::newRow("prompt, then cron") << u"back up my notes cron 0 2 * * *"_s << u"back up my notes"_s
                                           << u"Cron: 0 2 * * *"_s;
        // The reply quotes just the phrase that failed, without the prompt words after it.
        QTest::newRow("an unknown unit") << u"every 3 fortnights check the build"_s << QString()
                                         << u"Could not parse schedule: 'every 3 fortnights'. Unknown unit "
                                            "'fortnights': use seconds, minutes, hours, days or weeks.\n\nUsage: "_s;
        QTest::newRow("an unknown unit, quoted prompt")
            << u"'check the build' every 3 fortnights"_s << QString()
            << u"Could not parse schedule: 'every 3 fortnights'. Unknown unit 'fortnights'"_s;
        QTest::newRow("no such time") << u"remind me at 25pm to call the bank"_s << QString()
                                      << u"Could not parse schedule: 'at 25pm'.\n\nUsage: /schedule, then what to do "
                                         "and when"_s;
        // With no time phrase to point at, the whole argument is quoted back.
        QTest::newRow("no schedule") << u"check the build"_s << QString()
                                     << u"Could not parse schedule: 'check the build'.\n\nUsage: "_s;
        QTest::newRow("no prompt") << u"every 2 days"_s << QString()
                                   << u"Nothing to run: say what to do as well as when"_s;
        QTest::newRow("nothing") << QString() << QString()
                                 << u"Usage: /schedule, then what to do and when, for example:\n"_s;
    }

    void theArgumentSplitsIntoPromptAndSchedule()
    {
        QFETCH(QString, argument);
        QFETCH(QString, prompt);
        QFETCH(QString, schedule);
        // Every row gets its own chat and temporary folder, so no task or storage file is left
        // over from the row before.
        ScheduleChat s;
        s.chat.type(u"/schedule "_s + argument);
        QVERIFY2(!s.chat.vm->errorMessage(), qPrintable(s.chat.vm->errorMessage().value_or(QString())));
        if (prompt.isEmpty()) {
            QVERIFY2(s.lastMessage().startsWith(u"assistant: "_s + schedule), qPrintable(s.lastMessage()));
            // Usage shown as Markdown keeps no angle brackets (the renderer eats them).
            QVERIFY(!s.lastMessage().contains(u'<'));
            QVERIFY(s.scheduler->tasks().isEmpty());
            // A refused command must not leave a storage file behind either.
            QVERIFY(!QFile::exists(s.scheduler->storagePath()));
            s.chat.settle();
            return;
        }
        QCOMPARE(s.scheduler->tasks().size(), 1);
        QCOMPARE(s.scheduler->tasks().first().prompt, prompt);
        QCOMPARE(s.scheduler->tasks().first().schedule.displayText(), schedule);
        s.chat.settle();
    }

    // A cron that no date matches is kept, with the word that it never runs.
    void aCronThatNeverFiresIsAcceptedAndSaidSo()
    {
        ScheduleChat s;
        // The expression asks for midnight on 31 February. It is valid cron, so it parses, but no
        // year has that date.
        s.chat.type(u"/schedule back up the leap day cron 0 0 31 2 *"_s);
        QCOMPARE(s.scheduler->tasks().size(), 1);
        QVERIFY2(s.lastMessage().startsWith(u"assistant: Scheduled task 'back up the leap day' — Cron: 0 0 31 2 *. "
                                            "Next run: never (no date matches)."_s),
                 qPrintable(s.lastMessage()));
        s.chat.settle();
    }

    // Ten thousand tasks, half on a cron that never matches: the list
    // shows a screenful and counts the rest.
    void tenThousandTasksListAScreenfulAndTheCount()
    {
        ScheduleChat s;
        QJsonArray entries;
        const CronExpression never = *CronExpression::parse(u"0 0 31 2 *"_s);
        for (int i = 0; i < 10000; ++i) {
            ScheduledTask task;
            task.id = QUuid::createUuid();
            // Even numbers get the cron that never matches and odd ones the daily schedule, so
            // entry 0 is "never 0" and entry 19 is "daily 19".
            task.name = task.prompt = (i % 2 ? u"daily %1"_s : u"never %1"_s).arg(i);
            task.schedule = i % 2 ? TaskSchedule::daily(9, 0) : TaskSchedule::recurring(never);
            task.createdAt = s.clock;
            entries.append(scheduledTaskToJson(task));
        }
        // The file is written directly, bypassing the scheduler, so its folder has to be created
        // first.
        QVERIFY(QDir().mkpath(QFileInfo(s.scheduler->storagePath()).path()));
        QVERIFY(writeJsonFile(s.scheduler->storagePath(), entries));
        // The first scheduler was built before the file existed. This assignment destroys it while
        // the chat still points to it, so the new one must be handed over before any command is
        // typed.
        s.scheduler = s.makeScheduler();
        s.chat.vm->setTaskScheduler(s.scheduler.get());
        QCOMPARE(s.scheduler->tasks().size(), 10000);

        s.chat.type(u"/schedules"_s);
        const QString note = s.lastMessage();
        QCOMPARE(note.count(u"\n- "_s), 20);
        QVERIFY2(note.contains(u"- ● never 0 — Cron: 0 0 31 2 * · next: never (no date matches) · never run\n"_s),
                 qPrintable(note));
        // Entry 19 is the last of the twenty shown, and entry 20, checked next, is the first left
        // out. The space after "never 20" keeps the match to that exact name.
        QVERIFY(note.contains(u"- ● daily 19 — Daily at 9:00 · next: in 1 hr · never run\n"_s));
        QVERIFY(!note.contains(u"never 20 "_s));
        const QLocale locale;
        // 10000 tasks less the 20 listed leaves 9980. Both numbers go through the default locale,
        // as digit grouping depends on it.
        QVERIFY2(note.endsWith(u"\n\n… and "_s + locale.toString(9980) + u" more ("_s + locale.toString(10000)
                               + u" tasks in all)."_s),
                 qPrintable(note.right(80)));
        s.chat.settle();
    }
};

// Registers the class with the test runner. The moc include after it is needed because a Q_OBJECT
// class is defined in a .cpp file.
TOVIMBLE_TEST(ChatScheduleCommandTest)
#include "ChatScheduleCommandTest.moc"

#include "agent/runner/PhasedTaskRunner.h"
#include "automation/BackgroundTaskEngine.h"
#include "automation/TaskScheduler.h"

#include "ChatTestSupport.h"
#include "TestRegistry.h"

#include <QDBusConnection>

using namespace Qt::StringLiterals;

namespace {

// The runner keeps the system's time; the result is put on the test's
// moved clock, as if the run had taken no time.
QCoro::Task<ScheduledTaskResult> runOnMovedClock(PhasedTaskRunner::ScheduledExecutor run, QDateTime now,
                                                 ScheduledTask task)
{
    QCoro::Task<ScheduledTaskResult> running = run(std::move(task));
    ScheduledTaskResult result = co_await running;
    result.startedAt = result.completedAt = now;
    co_return result;
}

// The chat with the app's scheduler on a clock the test moves, its runs
// going through the real phased runner on the chat's own turn engine.
struct ScheduleChat {
    ScheduleChat() : engine(nullptr, QDBusConnection(u"tovimble-test-no-bus"_s))
    {
        runner = std::make_shared<PhasedTaskRunner>(chat.vm->assistantService(), &engine);
        scheduler = makeScheduler();
        chat.vm->setTaskScheduler(scheduler.get());
    }

    std::unique_ptr<TaskScheduler> makeScheduler()
    {
        auto made = std::make_unique<TaskScheduler>(folder.filePath(u"v2/ScheduledTasks"_s), [this] { return clock; });
        made->setExecutor([this](ScheduledTask task) {
            return runOnMovedClock(PhasedTaskRunner::scheduledRunsOf(runner), clock, std::move(task));
        });
        return made;
    }

    QString lastMessage() const
    {
        const std::optional<Conversation> open = chat.vm->activeConversation();
        return open && !open->messages.isEmpty() ? ChatFixture::lines(*open).last() : QString();
    }

    ChatFixture chat;
    QTemporaryDir folder;
    QDateTime clock{QDate(2026, 12, 15), QTime(8, 0)};  // a Tuesday, local time
    BackgroundTaskEngine engine;
    std::shared_ptr<PhasedTaskRunner> runner;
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
        QCOMPARE(s.scheduler->nextRunDate(task), QDateTime(QDate(2026, 12, 15), QTime(9, 0)));
        const QString note = s.lastMessage();
        QVERIFY2(note.startsWith(u"assistant: Scheduled task 'check the build' — "_s + task.schedule.displayText()),
                 qPrintable(note));
        QVERIFY(note.contains(u"Next run: in 1 hr"_s) && note.contains(u"/schedules"_s) && note.contains(u"/unschedule"_s));
        QCOMPARE(s.chat.server.requestCount(), 0);

        s.scheduler->checkDueTasks();  // 8:00: not yet
        s.clock = QDateTime(QDate(2026, 12, 15), QTime(9, 0, 10));
        s.chat.server.enqueue(s.chat.answer({u"The build is green."_s}));
        s.chat.server.enqueue(s.chat.answer({u"REVIEW_PASSED"_s}));
        s.scheduler->checkDueTasks();
        QTRY_VERIFY_WITH_TIMEOUT(s.scheduler->tasks().first().lastRunResult.has_value(), 20000);
        const ScheduledTaskResult result = *s.scheduler->tasks().first().lastRunResult;
        QVERIFY2(result.success && result.ran, qPrintable(result.summary));
        QVERIFY(result.summary.startsWith(u"[done] "_s));
        QCOMPARE(s.chat.server.requestCount(), 2);
        QTRY_VERIFY(!s.scheduler->runningTaskID());
        s.clock = s.clock.addSecs(30);  // the same minute: not again
        s.scheduler->checkDueTasks();
        QVERIFY(!s.scheduler->runningTaskID());  // a due task would have started in the check
        QCOMPARE(s.chat.server.requestCount(), 2);
        const std::optional<ScheduledTaskResult> kept = s.makeScheduler()->tasks().first().lastRunResult;
        QVERIFY(kept && kept->success && kept->summary == result.summary);

        s.chat.type(u"/schedules"_s);
        QVERIFY2(s.lastMessage().contains(u"check the build — "_s + task.schedule.displayText()
                                          + u" · next: in 23 hr · last run succeeded"_s),
                 qPrintable(s.lastMessage()));

        // Empty text names no task, whatever the quotes.
        for (const QString& empty : {u"/unschedule"_s, u"/unschedule  \"\" "_s}) {
            s.chat.type(empty);
            QCOMPARE(s.chat.vm->errorMessage(), u"Usage: /unschedule <task name or id>"_s);
        }
        s.chat.type(u"/unschedule nightly"_s);
        QCOMPARE(s.chat.vm->errorMessage(), u"No scheduled task matching 'nightly'. Use /schedules to list them."_s);
        QCOMPARE(s.scheduler->tasks().size(), 1);
        s.chat.type(u"/unschedule 'Check the'"_s);
        QVERIFY(!s.chat.vm->errorMessage());  // the refusal before is gone
        QVERIFY(s.scheduler->tasks().isEmpty());
        QCOMPARE(s.lastMessage(), u"assistant: Removed scheduled task 'check the build'."_s);
        QVERIFY(s.makeScheduler()->tasks().isEmpty());
        s.chat.type(u"/schedules"_s);
        QCOMPARE(s.lastMessage(), u"assistant: No scheduled tasks. Use /schedule to create one."_s);
        s.chat.settle();
    }

    // How the argument splits into prompt and schedule, and what is refused.
    void theArgumentSplitsIntoPromptAndSchedule_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QString>("schedule");  // display text, or the start of the error

        QTest::newRow("quoted prompt") << u"\"water the plants\" daily at 8am"_s << u"water the plants"_s
                                       << u"Daily at 8:00"_s;
        QTest::newRow("prompt, then schedule") << u"water the plants every 2 days"_s << u"water the plants"_s
                                               << u"Every 48h"_s;
        QTest::newRow("schedule, then prompt") << u"every 2 days water the plants"_s << u"water the plants"_s
                                               << u"Every 48h"_s;
        QTest::newRow("weekly, then prompt") << u"every monday at 9am check the build"_s << u"check the build"_s
                                             << u"Monday at 9:00"_s;
        QTest::newRow("time written apart") << u"daily at 5 pm send the report"_s << u"send the report"_s
                                            << u"Daily at 17:00"_s;
        QTest::newRow("tomorrow, then prompt")
            << u"tomorrow at 9am send the report"_s << u"send the report"_s
            << TaskSchedule::onceAt(QDateTime(QDate(2026, 12, 16), QTime(9, 0))).displayText();
        QTest::newRow("cron, then prompt") << u"cron 0 2 * * * back up"_s << u"back up"_s << u"Cron: 0 2 * * *"_s;
        QTest::newRow("an unknown unit") << u"every 3 fortnights check the build"_s << QString()
                                         << u"Could not parse schedule: 'every 3 fortnights'. Unknown unit "
                                            "'fortnights': use seconds, minutes, hours, days or weeks. Try: "_s;
        QTest::newRow("an unknown unit, quoted prompt")
            << u"'check the build' every 3 fortnights"_s << QString()
            << u"Could not parse schedule: 'every 3 fortnights'. Unknown unit 'fortnights'"_s;
        QTest::newRow("no schedule") << u"check the build"_s << QString()
                                     << u"Could not parse schedule: 'check the build'. Try: daily at 8:00am"_s;
        QTest::newRow("no prompt") << u"every 2 days"_s << QString()
                                   << u"Nothing to run: give the prompt in quotes, then the schedule."_s;
        QTest::newRow("nothing") << QString() << QString() << u"Usage: /schedule \"prompt\" <schedule>"_s;
    }

    void theArgumentSplitsIntoPromptAndSchedule()
    {
        QFETCH(QString, argument);
        QFETCH(QString, prompt);
        QFETCH(QString, schedule);
        ScheduleChat s;
        s.chat.type(u"/schedule "_s + argument);
        if (prompt.isEmpty()) {
            QVERIFY2(s.chat.vm->errorMessage().value_or(QString()).startsWith(schedule),
                     qPrintable(s.chat.vm->errorMessage().value_or(QString())));
            QVERIFY(s.scheduler->tasks().isEmpty());
            QVERIFY(!QFile::exists(s.scheduler->storagePath()));
            return;
        }
        QVERIFY(!s.chat.vm->errorMessage());
        QCOMPARE(s.scheduler->tasks().size(), 1);
        QCOMPARE(s.scheduler->tasks().first().prompt, prompt);
        QCOMPARE(s.scheduler->tasks().first().schedule.displayText(), schedule);
        s.chat.settle();
    }
};

TOVIMBLE_TEST(ChatScheduleCommandTest)
#include "ChatScheduleCommandTest.moc"

#include "agent/runner/PhasedTaskRunner.h"
#include "automation/DesktopNotificationManager.h"
#include "automation/TaskScheduler.h"
#include "core/CancelToken.h"
#include "core/JsonFile.h"

#include "FakeDesktopServices.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Local time, as no time spec is given. Schedules such as "9am" are checked against local hours,
// so the moments compared with them must be local too.
QDateTime schedulerMoment(int day, int hour, int minute)
{
    return QDateTime(QDate(2026, 12, day), QTime(hour, minute));
}

// Each call draws a fresh id, while createdAt is fixed at a whole second in UTC, so a task
// compares equal after a trip through the file. The date lies two weeks before the fixture's
// clock, longer ago than the intervals the tests use.
ScheduledTask newTask(const QString& name, const TaskSchedule& schedule)
{
    ScheduledTask task;
    task.id = QUuid::createUuid();
    task.name = name;
    task.prompt = u"Please "_s + name;
    task.schedule = schedule;
    task.createdAt = QDateTime(QDate(2026, 12, 1), QTime(10, 0, 0), Qt::UTC);
    return task;
}

// Runs nothing; answers as the runner would, busy or not.
struct FakeRunner {
    // Names of runs that got to their end, in that order. Skipped runs are not listed, and a held
    // run is added after its release.
    QList<QString> ran;
    bool busy = false;
    // While set, a run waits until release().
    bool hold = false;
    // Runs not yet ended: the fixture waits for them before it goes.
    int inFlight = 0;
    // Set by SchedulerFixture::make(). fakeRun calls it without a check, so it must be filled
    // before the first run.
    std::function<QDateTime()> clock;

    void release() { hold = false; }
};

// The task is taken by value because the coroutine frame must own it across suspensions. The
// runner is only a pointer and has to stay alive until inFlight is back to 0.
QCoro::Task<ScheduledTaskResult> fakeRun(FakeRunner* runner, ScheduledTask task)
{
    // Read once at the start, so a held run still reports an end five seconds after its beginning,
    // however far the test moves the clock meanwhile.
    const QDateTime now = runner->clock();
    if (runner->busy) {
        ScheduledTaskResult skipped{false, u"Skipped: runner was busy with another task"_s, now, now, std::nullopt};
        // This flag, not success being false, marks a run that did not take place. The scheduler
        // then leaves the task due, with neither a start time nor a result stored.
        skipped.ran = false;
        co_return skipped;
    }
    // Counted before the first suspension, so a test can wait for inFlight to become 1 and know
    // that the run has begun and is being held.
    ++runner->inFlight;
    // Reads hold again after each 10 ms sleep. Because the sleep suspends the coroutine, the
    // test's event loop goes on and can call release().
    while (runner->hold) {
        QCoro::Task<> pause = cancellableSleep(std::chrono::milliseconds(10), CancelToken());
        co_await pause;
    }
    // Nothing suspends between here and the append below, so code waiting in the event loop for 0
    // also finds the name in ran.
    --runner->inFlight;
    runner->ran.append(task.name);
    co_return ScheduledTaskResult{true, u"[done] "_s + task.name, now, now.addSecs(5), 0.25};
}

// Must outlive the schedulers it makes, because their clock and executor point back into it. Tests
// therefore declare it first, and a scheduler declared later is destroyed before it.
struct SchedulerFixture {
    QTemporaryDir dir;
    QDateTime clock = schedulerMoment(15, 8, 0);  // a Tuesday
    FakeRunner runner;
    // Built from dir, so it has to be declared after it. The folder does not exist at first: the
    // scheduler creates it when it saves, and a test that writes a file before any save must make
    // it itself.
    QString folder = dir.filePath(u"v2/ScheduledTasks"_s);

    // A run a test left held would wake after the fixture is gone.
    ~SchedulerFixture()
    {
        // Releasing comes before waiting, otherwise a run that is still held would use up the full
        // minute. The members are still alive here, so the waking coroutine can use runner without
        // harm.
        runner.release();
        if (!QTest::qWaitFor([this] { return runner.inFlight == 0; }, 60000))
            qWarning("TaskSchedulerTest: a held run did not end");
    }

    // Another call on the same folder acts as a restart: the new scheduler loads what the earlier
    // one saved, but shares the same clock and runner. Passing a folder loads from there instead,
    // as the test of a cut-off run does with its copied file.
    std::unique_ptr<TaskScheduler> make(const QString& in = {})
    {
        runner.clock = [this] { return clock; };
        auto scheduler = std::make_unique<TaskScheduler>(in.isEmpty() ? folder : in, [this] { return clock; });
        FakeRunner* fake = &runner;
        scheduler->setExecutor([fake](ScheduledTask task) { return fakeRun(fake, std::move(task)); });
        return scheduler;
    }

    // Always the file in the default folder, even when a scheduler was made with another one.
    QString path() const { return QDir(folder).filePath(u"tasks.json"_s); }

    // The file as the scheduler writes one task, "tick", every ten minutes.
    QByteArray oneTaskFile()
    {
        // The temporary scheduler dies at the end of this statement, and its destruction finishes
        // the pending save. The file can therefore be opened on the next line without
        // flushSaves().
        make()->addTask(newTask(u"tick"_s, TaskSchedule::interval(600)));
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // True only if the whole text was taken. Truncating matters when the new text is shorter than
    // the old, as leftover bytes would spoil the JSON.
    bool overwrite(const QByteArray& text) const
    {
        QFile file(path());
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
    }
};

}  // namespace

class TaskSchedulerTest : public QObject {
    Q_OBJECT

private slots:
    void tasksSurviveARestartInTheFileForm()
    {
        SchedulerFixture f;
        // The optional fields are filled on this task alone, so the same file shows both forms:
        // "plain" without them and "nightly" with them.
        ScheduledTask cron = newTask(u"nightly"_s, TaskSchedule::recurring(*CronExpression::parse(u"0 2 * * *"_s)));
        cron.maxCostPerRun = 1.5;
        // The 250 ms are deliberate: the file keeps whole seconds, and the comparison at the end
        // of the test allows for exactly this loss.
        cron.lastRunAt = QDateTime(QDate(2026, 12, 14), QTime(2, 0, 3, 250), Qt::UTC);
        cron.lastRunResult = ScheduledTaskResult{true, u"ok"_s, QDateTime(QDate(2026, 12, 14), QTime(2, 0, 0), Qt::UTC),
                                                 QDateTime(QDate(2026, 12, 14), QTime(2, 0, 3), Qt::UTC), 0.5};
        // One task for each kind of schedule, with the cron task at index 1. The checks on the
        // stored array below rely on this order.
        const QList<ScheduledTask> added{
            newTask(u"plain"_s, TaskSchedule::daily(8, 0)),
            cron,
            newTask(u"weekly"_s, TaskSchedule::weekly(2, 9, 5)),
            newTask(u"interval"_s, TaskSchedule::interval(5400)),
            newTask(u"once"_s, TaskSchedule::onceAt(QDateTime(QDate(2026, 12, 20), QTime(9, 0), Qt::UTC))),
        };
        {
            // The inner scope ends the scheduler and so completes its last save before the file is
            // opened.
            auto scheduler = f.make();
            for (const ScheduledTask& task : added)
                scheduler->addTask(task);
        }
        QFile file(f.path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Masks out all but the read bits for group and others. Prompts are private, so neither
        // bit may be set.
        QCOMPARE(int(file.permissions() & (QFile::ReadGroup | QFile::ReadOther)), 0);
        const QJsonArray stored = QJsonDocument::fromJson(file.readAll()).array();
        QCOMPARE(stored.size(), 5);
        const QJsonObject plain = stored.at(0).toObject();
        // An exact list: optional values that are not set, such as lastRunAt and maxCostPerRun,
        // must be left out rather than written as null. QJsonObject returns its keys sorted, hence
        // the alphabetical order.
        QCOMPARE(plain.keys(), (QStringList{u"createdAt"_s, u"id"_s, u"isEnabled"_s, u"name"_s, u"notifyOnComplete"_s,
                                            u"prompt"_s, u"schedule"_s}));
        QCOMPARE(plain.value(u"createdAt"_s).toString(), u"2026-12-01T10:00:00Z"_s);
        // Ids are stored in capitals and without braces, while QUuid prints small letters, so the
        // expected text has to be converted.
        QCOMPARE(plain.value(u"id"_s).toString(), added[0].id.toString(QUuid::WithoutBraces).toUpper());
        // A schedule is an object with a single key naming its kind, and the values of that kind
        // lie beneath it.
        QCOMPARE(plain.value(u"schedule"_s).toObject().value(u"daily"_s).toObject(),
                 (QJsonObject{{u"hour"_s, 8}, {u"minute"_s, 0}}));
        // The cron fields sit one level deeper, under "_0", and are kept as text, so the hour of
        // "0 2 * * *" is the string "2" and not a number.
        const QJsonObject recurring = stored.at(1).toObject().value(u"schedule"_s).toObject();
        QCOMPARE(recurring.value(u"recurring"_s).toObject().value(u"_0"_s).toObject().value(u"hour"_s).toString(), u"2"_s);

        auto reopened = f.make();
        QCOMPARE(reopened->tasks().size(), 5);
        for (qsizetype i = 0; i < added.size(); ++i) {
            ScheduledTask expected = added[i];
            // Brings 02:00:03.250 down to 02:00:03 by subtracting its own 250 ms. The times inside
            // lastRunResult are whole seconds already and need no change.
            if (expected.lastRunAt)  // whole seconds are kept
                expected.lastRunAt = expected.lastRunAt->addMSecs(-expected.lastRunAt->time().msec());
            QVERIFY2(reopened->tasks()[i] == expected, qPrintable(expected.name));
        }
    }

    void aBrokenTaskCostsOnlyItself()
    {
        SchedulerFixture f;
        {
            auto scheduler = f.make();
            scheduler->addTask(newTask(u"first"_s, TaskSchedule::daily(8, 0)));
            scheduler->addTask(newTask(u"second"_s, TaskSchedule::interval(600)));
        }
        QFile file(f.path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonArray entries = QJsonDocument::fromJson(file.readAll()).array();
        file.close();
        QJsonObject broken = entries.at(0).toObject();
        // Two kinds in one schedule are ambiguous, so the loader refuses the entry instead of
        // picking one. This gives the "Invalid number of keys" reason in the notice.
        broken.insert(u"schedule"_s, QJsonObject{{u"daily"_s, QJsonObject{{u"hour"_s, 8}, {u"minute"_s, 0}}},
                                                  {u"once"_s, QJsonObject{{u"at"_s, u"2026-12-20T09:00:00Z"_s}}}});
        entries.replace(0, broken);
        // Has a name and nothing else, which gives the second reason, the absent "createdAt". The
        // file now holds two bad entries followed by the good "second".
        entries.insert(1, QJsonObject{{u"name"_s, u"half"_s}});
        QVERIFY(writeJsonFile(f.path(), entries));
        // Reads back the raw bytes, because the copy that is set aside must match the file byte
        // for byte and not just hold equal JSON.
        QFile written(f.path());
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QByteArray original = written.readAll();
        written.close();

        // Has to be in place before make(), since the refusals are logged while the scheduler
        // loads.
        LogCapture log;
        auto scheduler = f.make();
        QCOMPARE(scheduler->tasks().size(), 1);
        QCOMPARE(scheduler->tasks()[0].name, u"second"_s);
        // The person is told how many were set aside and where the copy is,
        // which is kept at once.
        const QStringList keptAtLoad = QDir(f.folder).entryList({u"tasks.json.undecodable-*"_s}, QDir::Files);
        QCOMPARE(keptAtLoad.size(), 1);
        QCOMPARE(scheduler->loadNotice(), u"2 scheduled tasks could not be read and were set aside (task: Invalid "
                                          "number of keys found, expected one.; task: missing \"createdAt\"); a copy "
                                          "of the file as it was is at "_s
                                          + QDir(f.folder).filePath(keptAtLoad.first()) + u'.');
        const QList<LogCapture::Line> lines = log.lines();
        QVERIFY(std::any_of(lines.begin(), lines.end(), [](const LogCapture::Line& line) {
            return line.message.contains(u"Invalid number of keys found, expected one."_s);
        }));

        // This save replaces the file with the good tasks only, so from here on the two bad
        // entries survive solely in the copy.
        scheduler->addTask(newTask(u"third"_s, TaskSchedule::daily(9, 0)));
        // The scheduler is still alive, so the save has to be pushed through before another one
        // loads the file.
        scheduler->flushSaves();
        auto reopened = f.make();
        QCOMPARE(reopened->tasks().size(), 2);
        QCOMPARE(reopened->tasks()[1].name, u"third"_s);
        // Still one copy: neither saving the cleaned list nor loading it again sets anything
        // aside.
        const QStringList copies = QDir(f.folder).entryList({u"tasks.json.undecodable-*"_s}, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QFile copy(QDir(f.folder).filePath(copies.first()));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), original);
    }

    void anUnreadableFileIsSetAsideAndSaidSo()
    {
        SchedulerFixture f;
        // No scheduler has saved yet, so the folder must be made by hand before a file can be put
        // in it.
        QVERIFY(QDir().mkpath(f.folder));
        QFile file(f.path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Ends inside a string, so the document as a whole does not parse. Unlike a single bad
        // entry, this leaves no task to rescue.
        file.write("[{\"name\": \"cut off");
        file.close();
        auto scheduler = f.make();
        QVERIFY(scheduler->tasks().isEmpty());
        const QStringList copies = QDir(f.folder).entryList({u"tasks.json.undecodable-*"_s}, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QVERIFY2(scheduler->loadNotice().startsWith(u"The scheduled tasks file could not be read ("_s + f.path()
                                                    + u" is not valid JSON at offset"_s),
                 qPrintable(scheduler->loadNotice()));
        QVERIFY2(scheduler->loadNotice().contains(u"), so its tasks were set aside; a copy of the file as it was is at "_s
                                                    + QDir(f.folder).filePath(copies.first())),
                 qPrintable(scheduler->loadNotice()));
        // Loading alone does not replace the bad file, so a second start meets it again and must
        // report it again instead of showing an empty list without a word.
        QVERIFY(!f.make()->loadNotice().isEmpty());  // still unreadable: said again
    }

    // Intervals in the file are held to what a phrase can give; others
    // (nought, negative, past a hundred years, endless) set the task aside
    // instead of making it due at every check or never.
    void fileIntervalsAreHeldToThePhraseRange_data()
    {
        // Kept as raw text because some rows, such as 1e400, do not fit in a double and could not
        // be passed as a number.
        QTest::addColumn<QByteArray>("seconds");  // as the file writes it
        QTest::addColumn<bool>("kept");
        QTest::newRow("a minute") << QByteArray("60") << true;
        QTest::newRow("a day") << QByteArray("86400") << true;
        // The upper limit itself is allowed: 100 years of 365.25 days are 36525 days, times 86400
        // gives 3155760000 seconds. One second more, in a later row, is refused.
        QTest::newRow("a hundred years") << QByteArray("3155760000") << true;
        // Half a second below the lower limit of 60, so a loader that rounded before checking
        // would wrongly keep it.
        QTest::newRow("under a minute") << QByteArray("59.5") << false;
        QTest::newRow("nought") << QByteArray("0") << false;
        QTest::newRow("negative") << QByteArray("-3600") << false;
        QTest::newRow("1e16") << QByteArray("1e16") << false;
        QTest::newRow("past a hundred years") << QByteArray("3155760001") << false;
        QTest::newRow("beyond a double") << QByteArray("1e400") << false;
    }

    void fileIntervalsAreHeldToThePhraseRange()
    {
        QFETCH(QByteArray, seconds);
        QFETCH(bool, kept);
        SchedulerFixture f;
        QByteArray text = f.oneTaskFile();
        // Makes sure the text to be replaced is there. Otherwise the replacement would do nothing
        // and each row would quietly test the value 600.
        QVERIFY(text.contains("\"seconds\": 600"));
        QVERIFY(f.overwrite(text.replace("\"seconds\": 600", "\"seconds\": " + seconds)));

        auto scheduler = f.make();
        // Kept and reported exclude each other: a task that loads leaves no notice, and one that
        // is set aside must have one.
        QCOMPARE(scheduler->findTask(u"tick"_s).has_value(), kept);
        QCOMPARE(scheduler->loadNotice().isEmpty(), kept);
        if (kept)
            QCOMPARE(scheduler->tasks().first().schedule.seconds, seconds.toDouble());
    }

    // A schedule in the file that no phrase can make and that never falls
    // due (an hour of 99, an eighth weekday) is set aside and the notice
    // says why, rather than listed as an enabled task with no next run.
    void schedulesThatCanNeverFallDueAreSetAside_data()
    {
        QTest::addColumn<QByteArray>("schedule");  // as the file writes it
        QTest::addColumn<QString>("why");           // empty: kept
        QTest::newRow("daily 23:59") << QByteArray(R"({"daily": {"hour": 23, "minute": 59}})") << QString();
        // 7 is the highest weekday allowed, and midnight is the lowest hour and minute, so this
        // row sits on three limits at once.
        QTest::newRow("weekly Saturday") << QByteArray(R"({"weekly": {"dayOfWeek": 7, "hour": 0, "minute": 0}})")
                                         << QString();
        QTest::newRow("cron") << QByteArray(R"({"recurring": {"_0": {"minute": "0", "hour": "9", "dayOfMonth": "*", )"
                                            R"("month": "*", "dayOfWeek": "1-5"}}})")
                              << QString();
        QTest::newRow("hour 99") << QByteArray(R"({"daily": {"hour": 99, "minute": 0}})")
                                 << u"task: schedule: \"hour\" is 99, not from 0 to 23"_s;
        QTest::newRow("minute 60") << QByteArray(R"({"daily": {"hour": 9, "minute": 60}})")
                                   << u"task: schedule: \"minute\" is 60, not from 0 to 59"_s;
        QTest::newRow("negative hour") << QByteArray(R"({"daily": {"hour": -1, "minute": 0}})")
                                       << u"task: schedule: \"hour\" is -1, not from 0 to 23"_s;
        QTest::newRow("weekday 99") << QByteArray(R"({"weekly": {"dayOfWeek": 99, "hour": 9, "minute": 0}})")
                                    << u"task: schedule: \"dayOfWeek\" is 99, not from 1 to 7"_s;
        QTest::newRow("weekday 0") << QByteArray(R"({"weekly": {"dayOfWeek": 0, "hour": 9, "minute": 0}})")
                                   << u"task: schedule: \"dayOfWeek\" is 0, not from 1 to 7"_s;
        // A cron schedule is judged as a whole, so the reason quotes all five fields instead of
        // naming the one out of range.
        QTest::newRow("cron hour 99") << QByteArray(R"({"recurring": {"_0": {"minute": "0", "hour": "99", )"
                                                    R"("dayOfMonth": "*", "month": "*", "dayOfWeek": "*"}}})")
                                      << u"task: schedule: \"0 99 * * *\" is not a cron schedule"_s;
        // The raw string needs the delimiter j because its text contains a closing bracket
        // followed by a quote, which would end a plain raw string early.
        QTest::newRow("cron with letters") << QByteArray(R"j({"recurring": {"_0": {"minute": "0", "hour": "$(x)", )j"
                                                         R"("dayOfMonth": "*", "month": "*", "dayOfWeek": "*"}}})")
                                           << u"task: schedule: \"0 $(x) * * *\" is not a cron schedule"_s;
    }
    void schedulesThatCanNeverFallDueAreSetAside()
    {
        QFETCH(QByteArray, schedule);
        QFETCH(QString, why);
        SchedulerFixture f;
        QJsonArray entries = QJsonDocument::fromJson(f.oneTaskFile()).array();
        QJsonObject task = entries.at(0).toObject();
        // Swaps only the schedule of a task the scheduler wrote itself. The other fields stay
        // valid, so a refusal can come from nothing but the schedule.
        task.insert(u"schedule"_s, QJsonDocument::fromJson(schedule).object());
        entries.replace(0, task);
        QVERIFY(f.overwrite(QJsonDocument(entries).toJson()));

        auto scheduler = f.make();
        QCOMPARE(scheduler->findTask(u"tick"_s).has_value(), why.isEmpty());
        if (why.isEmpty()) {
            QVERIFY(scheduler->loadNotice().isEmpty());
            // Loading is not enough: a schedule that is kept must also yield a next run.
            QVERIFY(scheduler->nextRunDate(scheduler->tasks().first()).has_value());
        } else {
            QVERIFY2(scheduler->loadNotice().startsWith(u"1 scheduled task could not be read and was set aside ("_s + why
                                                        + u"); a copy of the file as it was is at "_s),
                     qPrintable(scheduler->loadNotice()));
        }
    }

    // The file as a kill leaves it in the middle of a run (the start
    // stamped, no result): when the app starts again the run shows as
    // interrupted, and a one-shot task is not run a second time.
    void aRunCutOffByAKillShowsAsInterrupted()
    {
        SchedulerFixture f;
        const QString afterKill = f.dir.filePath(u"after-kill"_s);
        {
            auto scheduler = f.make();
            // Ended at 7:30 with an interval of one hour, so it is due at 8:30. It stays idle at
            // 8:00 and again at 8:02 after the restart, and serves as the task that must not be
            // marked interrupted.
            ScheduledTask done = newTask(u"nightly"_s, TaskSchedule::interval(3600));
            done.lastRunAt = schedulerMoment(15, 7, 30);
            done.lastRunResult = ScheduledTaskResult{true, u"ok"_s, schedulerMoment(15, 7, 29), schedulerMoment(15, 7, 30), std::nullopt};
            scheduler->addTask(done);
            scheduler->addTask(newTask(u"call the bank"_s, TaskSchedule::onceAt(schedulerMoment(15, 7, 0))));
            // Set before the check, so that the due task begins and then stays open while the file
            // is copied.
            f.runner.hold = true;
            scheduler->checkDueTasks();
            // The run has begun: its start is in the file by then.
            QTRY_COMPARE(f.runner.inFlight, 1);
            QVERIFY(QDir().mkpath(afterKill));
            // The copy freezes the state in mid-run. The first scheduler goes on to finish
            // normally in its own folder, which leaves the copy as a kill would have left it.
            QVERIFY(QFile::copy(f.path(), QDir(afterKill).filePath(u"tasks.json"_s)));
            f.runner.release();
            QTRY_VERIFY(!scheduler->runningTaskID());
        }

        f.clock = f.clock.addSecs(120);
        auto restarted = f.make(afterKill);
        const ScheduledTask cutOff = *restarted->findTask(u"call the bank"_s);
        QVERIFY(cutOff.lastRunResult);
        QVERIFY(cutOff.lastRunResult->interrupted && !cutOff.lastRunResult->success);
        // Disabled although it has no proper result: starting a one-shot task uses it up, since
        // its work may have been partly done.
        QVERIFY(!cutOff.isEnabled);
        QVERIFY(!restarted->nextRunDate(cutOff));
        QCOMPARE(restarted->findTask(u"nightly"_s)->lastRunResult->summary, u"ok"_s);  // it had ended
        QCOMPARE(restarted->loadNotice(), u"A scheduled run was cut off when Tovimble last stopped ('call the bank'): "
                                          "it is marked interrupted and was not started again."_s);
        // The held run ended after its release and is already in the list, so the later check
        // compares with this count and not with zero.
        const qsizetype ranBefore = f.runner.ran.size();
        restarted->checkDueTasks();
        QTRY_VERIFY(!restarted->runningTaskID());
        QCOMPARE(f.runner.ran.size(), ranBefore);
        // Marked once, in the file.
        restarted->flushSaves();
        // Loads the file after the mark was saved. The stored result now says interrupted, so the
        // run no longer looks unfinished and no notice is due.
        auto again = f.make(afterKill);
        QVERIFY(again->loadNotice().isEmpty());
        QVERIFY(again->findTask(u"call the bank"_s)->lastRunResult->interrupted);
    }

    void aWeekdayTaskRunsOnceInItsMinute()
    {
        SchedulerFixture f;
        auto scheduler = f.make();
        // The clock is passed in so that the phrase is read relative to the test's time and not
        // the machine's.
        const auto schedule = TaskSchedule::parse(u"every weekday at 9am"_s, f.clock);
        QVERIFY(schedule);
        const ScheduledTask task = scheduler->addTask(newTask(u"check the build"_s, *schedule));
        QCOMPARE(scheduler->nextRunDate(task), schedulerMoment(15, 9, 0));

        // At 8:00 the task is an hour early, so this check must start nothing.
        scheduler->checkDueTasks();
        QVERIFY(f.runner.ran.isEmpty());
        f.clock = schedulerMoment(15, 9, 0);
        scheduler->checkDueTasks();
        QTRY_COMPARE(f.runner.ran, QList<QString>{u"check the build"_s});
        // The name enters ran before the scheduler has stored the result. Waiting until no task is
        // running makes the fields read below final.
        QTRY_VERIFY(!scheduler->runningTaskID());
        const ScheduledTask stored = scheduler->tasks().first();
        QVERIFY(stored.lastRunResult);
        QCOMPARE(stored.lastRunResult->summary, u"[done] check the build"_s);
        // The stamp is the end of the run, 9:00:05, and not its start. Intervals are counted from
        // this same value.
        QCOMPARE(stored.lastRunAt, stored.lastRunResult->completedAt);
        // 9:00:30 still lies in the minute the schedule names, but the stamp of 9:00:05 shows that
        // this minute has had its run.
        f.clock = f.clock.addSecs(30);
        scheduler->checkDueTasks();
        QCOMPARE(f.runner.ran.size(), 1);
        // Friday after the run, the next is Monday.
        f.clock = schedulerMoment(18, 12, 0);
        // From Friday the 18th at noon the weekend is passed over, which gives Monday the 21st.
        QCOMPARE(scheduler->nextRunDate(stored), schedulerMoment(21, 9, 0));
        scheduler->flushSaves();
        QVERIFY(QFile::exists(f.path()));
        auto reopened = f.make();
        QVERIFY(reopened->tasks().first().lastRunResult);
    }

    void aOneShotTaskMetByABusyRunnerRunsAtTheNextCheck()
    {
        SchedulerFixture f;
        auto scheduler = f.make();
        // An hour in the past at 8:00, so it is due at the first check. A one-shot task whose time
        // was missed is still run.
        scheduler->addTask(newTask(u"once"_s, TaskSchedule::onceAt(schedulerMoment(15, 7, 0))));
        f.runner.busy = true;
        scheduler->checkDueTasks();
        QTRY_VERIFY(!scheduler->runningTaskID());
        // A skip leaves no trace: the task stays enabled, without a stamp or a result, and that is
        // what makes it due again a minute later.
        QVERIFY(scheduler->tasks().first().isEnabled);
        QVERIFY(!scheduler->tasks().first().lastRunAt);
        QVERIFY(scheduler->tasks().first().lastRunResult == std::nullopt);

        f.runner.busy = false;
        f.clock = f.clock.addSecs(60);
        scheduler->checkDueTasks();
        QTRY_COMPARE(f.runner.ran, QList<QString>{u"once"_s});
        // Retried because the task is switched off when the result is handled, which comes after
        // its name has been added to ran.
        QTRY_VERIFY(!scheduler->tasks().first().isEnabled);
        scheduler->checkDueTasks();
        QCOMPARE(f.runner.ran.size(), 1);
    }

    void intervalsCountFromTheEndOfTheLastRun()
    {
        SchedulerFixture f;
        auto scheduler = f.make();
        scheduler->addTask(newTask(u"tick"_s, *TaskSchedule::parse(u"every 2 days"_s, f.clock)));
        // Two days of 86400 seconds. The value is a double, hence the 172800.0.
        QCOMPARE(scheduler->tasks().first().schedule.seconds, 172800.0);
        scheduler->checkDueTasks();
        QTRY_COMPARE(f.runner.ran.size(), 1);
        QTRY_VERIFY(!scheduler->runningTaskID());
        // The first run lasted from 8:00:00 to 8:00:05. Two days after its start the interval is
        // five seconds short, so the next check must not run it; the five seconds added afterwards
        // make it due.
        f.clock = f.clock.addSecs(172800);  // the run ended 5 s after it began
        scheduler->checkDueTasks();
        QCOMPARE(f.runner.ran.size(), 1);
        f.clock = f.clock.addSecs(5);
        scheduler->checkDueTasks();
        QTRY_COMPARE(f.runner.ran.size(), 2);
    }

    // The notice after a run goes to the desktop: the outcome as title, the
    // name and the first 200 characters of the summary as body; none when
    // the task asks for none or nothing ran, and still one when the task
    // was removed during its run (whose result is then not stored).
    void aRunEndsWithADesktopNotice()
    {
        FakeDesktopServices services(FakeDesktopServices::notifications);
        QVERIFY2(services.isReady(), "the tests run inside a D-Bus session (scripts/test)");
        DesktopNotificationManager notices(FakeDesktopServices::clientBus());
        SchedulerFixture f;
        auto scheduler = f.make();
        scheduler->setNotifier([&notices](const QString& title, const QString& body) { notices.post(title, body); });
        // 507 characters, longer than the 200 kept of the summary, so the test shows that the name
        // stays whole while the summary is cut.
        const QString longName = u"report "_s + QString(500, u'x');

        scheduler->addTask(newTask(longName, TaskSchedule::interval(3600)));
        scheduler->checkDueTasks();
        QTRY_COMPARE(services.notices.shown.size(), 1);
        QCOMPARE(services.notices.shown.first(),
                 u"Task completed | "_s + longName + u": "_s + (u"[done] "_s + longName).left(200));

        ScheduledTask quiet = newTask(u"quiet"_s, TaskSchedule::interval(3600));
        quiet.notifyOnComplete = false;
        scheduler->addTask(quiet);
        // The clock has not moved, so the hourly task with the long name is not due again and only
        // "quiet" runs.
        scheduler->checkDueTasks();
        QTRY_COMPARE(f.runner.ran.size(), 2);
        // Set once the second name is in ran, when "quiet" is past its own busy check, so only the
        // task added next is skipped.
        f.runner.busy = true;
        scheduler->addTask(newTask(u"skipped"_s, TaskSchedule::interval(3600)));
        // Waits until "quiet" has ended, so that the following check finds the scheduler free to
        // take up the next task.
        QTRY_VERIFY(!scheduler->runningTaskID());
        scheduler->checkDueTasks();
        QTRY_VERIFY(!scheduler->runningTaskID());

        // Removed while it runs: the notice still comes.
        f.runner.busy = false;
        f.runner.hold = true;
        // "skipped" is still due because the busy runner left it without a stamp. This time it
        // begins, and is held open so it can be removed.
        scheduler->checkDueTasks();
        QTRY_VERIFY(scheduler->runningTaskID());
        QVERIFY(scheduler->removeTask(*scheduler->runningTaskID()));
        f.runner.release();
        // Two in all: the long name and this one. The quiet task and the skipped attempt have
        // added none in between.
        QTRY_COMPARE(services.notices.shown.size(), 2);
        QCOMPARE(services.notices.shown.last(), u"Task completed | skipped: [done] skipped"_s);
        // The two hourly tasks remain. The late result must not bring the removed task back into
        // the list.
        QCOMPARE(scheduler->tasks().size(), 2);
        QVERIFY(!scheduler->findTask(u"skipped"_s));
    }

    // With the runner gone nothing runs: a one-shot task stays due, and
    // the result says why.
    void aMissingRunnerRunsNothing()
    {
        SchedulerFixture f;
        auto scheduler = f.make();
        // An empty handle stands for a runner that no longer exists. The executor still has to
        // answer with a result instead of reaching for it.
        scheduler->setExecutor(PhasedTaskRunner::scheduledRunsOf({}));
        scheduler->addTask(newTask(u"once"_s, TaskSchedule::onceAt(schedulerMoment(15, 7, 0))));
        // Connected before the check, so the signal cannot be missed. Its second argument is the
        // result that is read below.
        QSignalSpy finished(scheduler.get(), &TaskScheduler::taskFinished);
        scheduler->checkDueTasks();
        QTRY_COMPARE(finished.size(), 1);
        const auto result = finished.first().at(1).value<ScheduledTaskResult>();
        QCOMPARE(result.summary, u"Task runner unavailable"_s);
        QVERIFY(!result.ran);
        QVERIFY(scheduler->tasks().first().isEnabled);
        QVERIFY(scheduler->isDue(scheduler->tasks().first(), f.clock));
    }

    // Saves run behind the changes, on a worker: however quick the changes,
    // the file ends with the last list, written whole, and a change just
    // before the scheduler goes is in it.
    void quickChangesAllReachTheFile()
    {
        SchedulerFixture f;
        // Reads the file anew at each call, so it can be used in a retried comparison while the
        // worker is still saving.
        const auto storedIDs = [&f] {
            QStringList ids;
            const JsonReadResult read = readJsonFile(f.path());
            for (const QJsonValue& entry : read.value.toArray())
                ids.append(entry.toObject().value(u"id"_s).toString());
            return ids;
        };
        const auto idsOf = [](const QList<ScheduledTask>& tasks) {
            QStringList ids;
            for (const ScheduledTask& task : tasks)
                ids.append(task.id.toString(QUuid::WithoutBraces).toUpper());
            return ids;
        };
        QStringList expected;
        {
            auto scheduler = f.make();
            for (int i = 0; i < 300; ++i)
                scheduler->addTask(newTask(u"task %1"_s.arg(i), TaskSchedule::daily(i % 24, 0)));
            // The list shrinks by one each time, so index i * 2 in the current list is the task
            // first added at 3 * i: 0, 3, 6 and so on up to 297. This leaves 200 tasks, with gaps
            // throughout.
            for (int i = 0; i < 100; ++i)
                scheduler->removeTask(scheduler->tasks().at(i * 2).id);
            expected = idsOf(scheduler->tasks());
            QCOMPARE(expected.size(), 200);
            // Uses no flushSaves() on purpose: the worker has to arrive at the last list by
            // itself.
            QTRY_COMPARE(storedIDs(), expected);

            // Changes, and the scheduler goes at once.
            scheduler->addTask(newTask(u"last"_s, TaskSchedule::daily(7, 0)));
            // One added and one removed keeps the count at 200, so comparing the ids is what shows
            // whether both changes were saved.
            scheduler->removeTask(scheduler->tasks().first().id);
            expected = idsOf(scheduler->tasks());
        }
        // Compared at once and without retrying, because destroying the scheduler must not return
        // before its last save is in the file.
        QCOMPARE(storedIDs(), expected);
        QCOMPARE(f.make()->tasks().size(), 200);
        // Written whole, in place: no half-written file is left beside it.
        QCOMPARE(QDir(f.folder).entryList(QDir::Files | QDir::Hidden), QStringList{u"tasks.json"_s});
    }

    void findingTasks()
    {
        SchedulerFixture f;
        auto scheduler = f.make();
        const ScheduledTask backup = scheduler->addTask(newTask(u"Backup photos"_s, TaskSchedule::daily(1, 0)));
        scheduler->addTask(newTask(u"Backup"_s, TaskSchedule::daily(2, 0)));
        // An empty text is contained in every name, so it has to be turned away explicitly or it
        // would match the first task.
        QVERIFY(!scheduler->findTask(QString()));
        // Letter case is ignored and part of a name is enough. The first match in the list wins,
        // so "Backup photos" is found even though the later "Backup" fits exactly.
        QCOMPARE(scheduler->findTask(u"backup"_s)->id, backup.id);
        QCOMPARE(scheduler->findTask(backup.id.toString(QUuid::WithoutBraces))->id, backup.id);
        QVERIFY(!scheduler->findTask(QUuid::createUuid().toString(QUuid::WithoutBraces)));
        // Removing an unknown id reports false and changes nothing, as the final count confirms.
        QVERIFY(!scheduler->removeTask(QUuid::createUuid()));
        QVERIFY(scheduler->removeTask(backup.id));
        QCOMPARE(scheduler->tasks().size(), 1);
    }

    void durationText()
    {
        const QDateTime start(QDate(2026, 12, 15), QTime(9, 0));
        auto text = [&](qint64 ms) {
            return ScheduledTaskResult{true, {}, start, start.addMSecs(ms), std::nullopt}.durationText();
        };
        // At most the two largest units are shown: 45.4 s loses its fraction, and 3725 s, which is
        // 1 h 2 min 5 s, loses its seconds.
        QCOMPARE(text(45400), u"45s"_s);
        QCOMPARE(text(125000), u"2m 5s"_s);
        QCOMPARE(text(3725000), u"1h 2m"_s);
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file,
// where its generated code has to be compiled in the same unit.
TOVIMBLE_TEST(TaskSchedulerTest)
#include "TaskSchedulerTest.moc"

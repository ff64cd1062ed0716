/*
 * Drives the background engine through its public handlers and checks the mode it reports, the
 * advisories it keeps and the idle lock it holds. Most tests pass a dead bus, call the handlers by
 * hand and inject a power reader, whose answer counts once updatePowerState() has been awaited.
 * The lock and D-Bus tests put fake services on the session bus instead, so they wait for signals
 * or poll with a timeout. There the engine and the test share one ProcessKeepAlive, which lets the
 * test see the lock from both ends.
 */
#include "automation/BackgroundTaskEngine.h"
#include "platform/ProcessKeepAlive.h"
#include "platform/SleepWakeMonitor.h"

#include "AwaitTask.h"
#include "FakeDesktopServices.h"
#include "TestRegistry.h"

#include <QDBusConnection>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

using ExecutionMode = BackgroundTaskEngine::ExecutionMode;
using PowerReading = BackgroundTaskEngine::PowerReading;

namespace {

// A QDBusConnection made from a name that was never connected is a disconnected one. An engine
// given it hears nothing from the machine's own logind or UPower, so a laptop on battery cannot
// change a result.
QDBusConnection noBus()
{
    return QDBusConnection(u"tovimble-test-no-bus"_s);
}

// A coroutine, because the power reader hands back a task. The percentage is taken by value and so
// lives in the coroutine's frame, not in the caller's.
QCoro::Task<PowerReading> onBattery(qint64 percent)
{
    co_return PowerReading{true, false, percent};
}

} // namespace

// The background engine: its execution mode, the sleep notice it passes on
// once, battery warnings, and logind and UPower over D-Bus.
class BackgroundTaskEngineTest : public QObject {
    Q_OBJECT

private slots:
    // The rows fix the order of precedence. A scheduled task wins even on battery, battery wins
    // over the app being active, and only on mains does active or inactive choose between
    // foreground and background. Without a task the mode is foreground, even on battery with the
    // app inactive.
    void theModeFollowsTheTaskPowerAndApp_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("scheduled");
        QTest::addColumn<bool>("battery");
        QTest::addColumn<bool>("active");
        QTest::addColumn<int>("mode");

        QTest::newRow("no task, battery, inactive") << false << false << true << false << int(ExecutionMode::foreground);
        QTest::newRow("task on battery") << true << false << true << true << int(ExecutionMode::lowPower);
        QTest::newRow("task, mains, active") << true << false << false << true << int(ExecutionMode::foreground);
        QTest::newRow("task, mains, inactive") << true << false << false << false << int(ExecutionMode::background);
        QTest::newRow("scheduled on battery") << true << true << true << true << int(ExecutionMode::scheduled);
    }

    void theModeFollowsTheTaskPowerAndApp()
    {
        QFETCH(bool, running);
        QFETCH(bool, scheduled);
        QFETCH(bool, battery);
        QFETCH(bool, active);
        QFETCH(int, mode);

        BackgroundTaskEngine engine(nullptr, noBus());
        // The mains rows set no reader and rely on a new engine taking itself to be on mains
        // power.
        if (battery) {
            engine.setPowerReader([] { return onBattery(80); });
            awaitTask(engine.updatePowerState());
        }
        engine.handleAppActive(active);
        if (running)
            engine.taskStarted(u"work"_s, scheduled);
        QCOMPARE(int(engine.currentMode()), mode);
        // Ending the task falls back to the computed mode.
        engine.taskEnded();
        // In the row without a task this was an end with no start, which must change nothing. In
        // the battery rows the power reading still stands, yet the mode is foreground because low
        // power needs a running task.
        QVERIFY(engine.currentMode() == ExecutionMode::foreground);
    }

    // A sleep notice is recorded on any power, but it can be taken only on battery with a single
    // screen, and only once.
    void aSleepNoticePausesOnceAndOnlyOnBattery()
    {
        BackgroundTaskEngine engine(nullptr, noBus());
        engine.handleWillSleep();
        QVERIFY(!engine.takeSleepAdvisory());  // mains power: the notice stays
        // The refused take left the advisory in place; taking and recording are separate.
        QVERIFY(engine.lastAdvisory());
        // Waking replaces the notice that nobody took, so the second half starts without a pending
        // sleep.
        engine.handleDidWake();
        QVERIFY(engine.lastAdvisory()->kind == BackgroundTaskEngine::SystemAdvisory::Kind::didWake);

        engine.setPowerReader([] { return onBattery(80); });
        awaitTask(engine.updatePowerState());
        engine.handleWillSleep();
        engine.handleScreenCount(2);
        QVERIFY(!engine.takeSleepAdvisory());  // a second screen: not on the move
        engine.handleScreenCount(1);
        QVERIFY(engine.takeSleepAdvisory());
        QVERIFY(!engine.takeSleepAdvisory());
    }

    // The limit is exclusive: 19 warns, 20 does not.
    void unpluggingDuringATaskWarnsOfALowBattery_data()
    {
        QTest::addColumn<qint64>("percent");
        QTest::addColumn<bool>("warned");
        QTest::newRow("19 %") << qint64(19) << true;
        QTest::newRow("20 %") << qint64(20) << false;
    }

    void unpluggingDuringATaskWarnsOfALowBattery()
    {
        QFETCH(qint64, percent);
        QFETCH(bool, warned);
        BackgroundTaskEngine engine(nullptr, noBus());
        // The task starts while the engine still counts as on mains, so the reading below is a
        // change to battery during a task, which is the case under test.
        engine.taskStarted(u"work"_s, false);
        engine.setPowerReader([percent] { return onBattery(percent); });
        awaitTask(engine.updatePowerState());
        QVERIFY(engine.currentMode() == ExecutionMode::lowPower);
        QCOMPARE(engine.lastAdvisory().has_value(), warned);
        // The expected advisory carries a fixed 19, the percentage of the one row that warns.
        // Another warning row would need its own number here.
        if (warned)
            QVERIFY(*engine.lastAdvisory()
                    == (BackgroundTaskEngine::SystemAdvisory{BackgroundTaskEngine::SystemAdvisory::Kind::batteryLow, 19}));
    }

    // The real path: logind's signal and lock, UPower's properties, over a
    // bus where fakes own the services' names.
    void logindAndUPowerOverDBus()
    {
        FakeDesktopServices services(FakeDesktopServices::logind | FakeDesktopServices::upower);
        QVERIFY2(services.isReady(), "the tests run inside a D-Bus session (scripts/test)");
        QDBusConnection client = FakeDesktopServices::clientBus();

        auto keepAlive = std::make_shared<ProcessKeepAlive>(client);
        // The engine keeps a plain pointer to this monitor, so the monitor is declared outside the
        // inner block and outlives the engine.
        SleepWakeMonitor sleepWake(client);
        QVERIFY(sleepWake.start());
        {
            BackgroundTaskEngine engine(keepAlive, client, &sleepWake);
            // The power state arrives over the bus some time after construction, so it is polled.
            QTRY_VERIFY_WITH_TIMEOUT(!engine.isOnACPower(), 5000);

            // The spy exists before the task starts, so the signal cannot slip by before anyone
            // listens.
            QSignalSpy locked(keepAlive.get(), &ProcessKeepAlive::lockTaken);
            engine.taskStarted(u"Autonomous task: build"_s, false);
            QVERIFY(locked.wait(5000));
            // The fake joins the arguments of logind's Inhibit call: what, who, why and mode. The
            // task's label is passed on as the reason.
            QVERIFY(services.login.inhibitions.contains(u"idle|Tovimble|Autonomous task: build|block"_s));
            engine.taskEnded();
            // Our copy of the lock is closed: logind sees the lock end.
            QTRY_COMPARE_WITH_TIMEOUT(services.login.openLocks(u"idle"_s), 0, 5000);

            QSignalSpy woke(&engine, &BackgroundTaskEngine::systemDidWake);
            // logind sends true before the machine sleeps and false after it has woken.
            emit services.login.PrepareForSleep(true);
            QTRY_VERIFY_WITH_TIMEOUT(engine.lastAdvisory().has_value(), 5000);
            QVERIFY(engine.takeSleepAdvisory());
            emit services.login.PrepareForSleep(false);
            QVERIFY(woke.wait(5000));
        }
    }

    // Two tasks at once share one lock, which lasts until both have ended,
    // in either order; a scheduled task keeps its mode while it runs.
    void twoTasksHoldOneLockUntilBothEnd_data()
    {
        QTest::addColumn<bool>("scheduledEndsFirst");
        QTest::newRow("scheduled ends first") << true;
        QTest::newRow("scheduled ends last") << false;
    }

    void twoTasksHoldOneLockUntilBothEnd()
    {
        QFETCH(bool, scheduledEndsFirst);
        FakeDesktopServices services(FakeDesktopServices::logind);
        QVERIFY2(services.isReady(), "the tests run inside a D-Bus session (scripts/test)");
        auto keepAlive = std::make_shared<ProcessKeepAlive>(FakeDesktopServices::clientBus());
        // The engine itself needs no bus here: the lock goes through keepAlive, which has its own
        // connection to the fake logind.
        BackgroundTaskEngine engine(keepAlive, noBus());
        QSignalSpy locked(keepAlive.get(), &ProcessKeepAlive::lockTaken);

        engine.taskStarted(u"Autonomous task: build"_s, false);
        engine.taskStarted(u"Scheduled: nightly"_s, true);
        QVERIFY(locked.wait(5000));
        // The second start must join the lock already held, so logind has seen one request, not
        // two.
        QCOMPARE(services.login.inhibitions.size(), 1);
        QCOMPARE(services.login.openLocks(), 1);
        QVERIFY(engine.currentMode() == ExecutionMode::scheduled);

        // The argument tells which kind of task ended. With true the scheduled one goes and the
        // plain one leaves the mode at foreground; with false the plain one goes and the mode
        // stays scheduled.
        engine.taskEnded(scheduledEndsFirst);
        QVERIFY(engine.isTaskRunning());
        QVERIFY(keepAlive->isActive());
        QVERIFY(engine.currentMode() == (scheduledEndsFirst ? ExecutionMode::foreground : ExecutionMode::scheduled));
        QCOMPARE(services.login.openLocks(), 1);

        engine.taskEnded(!scheduledEndsFirst);
        QVERIFY(!engine.isTaskRunning());
        QVERIFY(!keepAlive->isActive());
        // keepAlive lets go at once, but logind notices the closed descriptor a little later,
        // hence the wait.
        QTRY_COMPARE_WITH_TIMEOUT(services.login.openLocks(), 0, 5000);
        QVERIFY(engine.currentMode() == ExecutionMode::foreground);
        // One end too many takes nothing from a later task.
        engine.taskEnded();
        // Were the extra end counted, the holders would stand at -1 and this start would bring
        // them to 0, with no lock taken.
        engine.taskStarted(u"Autonomous task: again"_s, false);
        QVERIFY(locked.wait(5000));
        QCOMPARE(services.login.openLocks(), 1);
        QCOMPARE(keepAlive->holders(), 1);
    }
};

TOVIMBLE_TEST(BackgroundTaskEngineTest)
#include "BackgroundTaskEngineTest.moc"

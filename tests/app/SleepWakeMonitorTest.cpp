#include "platform/SleepWakeMonitor.h"

#include "FakeDesktopServices.h"
#include "TestRegistry.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

// The sleep and wake monitor over a fake logind on the test session's bus:
// the delay lock it holds, how long a sleep waits for the listeners' saves,
// and the lock taken again after waking.
class SleepWakeMonitorTest : public QObject {
    Q_OBJECT

private slots:
    // When the lock is let go after PrepareForSleep(true): at once when no
    // listener holds it; when the last hold ends; at logind's limit when a
    // listener never finishes.
    void sleepWaitsForTheListenersSaves_data()
    {
        QTest::addColumn<int>("holds");
        QTest::addColumn<bool>("released");  // the holds end by themselves

        QTest::newRow("no listener saving") << 0 << true;
        QTest::newRow("two listeners saving") << 2 << true;
        QTest::newRow("a listener that never finishes") << 1 << false;
    }

    void sleepWaitsForTheListenersSaves()
    {
        QFETCH(int, holds);
        QFETCH(bool, released);
        FakeDesktopServices services(FakeDesktopServices::logind);
        QVERIFY2(services.isReady(), "the tests run inside a D-Bus session (scripts/test)");
        services.login.delayMaxUSec = 300'000;

        SleepWakeMonitor monitor(FakeDesktopServices::clientBus());
        QSignalSpy taken(&monitor, &SleepWakeMonitor::delayLockTaken);
        QVERIFY(monitor.start());
        QVERIFY(taken.wait(5000));
        QCOMPARE(services.login.inhibitions,
                 QStringList{u"sleep|Tovimble|Saving running work before sleep|delay"_s});
        QCOMPARE(services.login.openLocks(u"sleep"_s), 1);
        QTRY_COMPARE_WITH_TIMEOUT(monitor.maxDelayMilliseconds(), 300, 5000);

        std::vector<std::shared_ptr<SleepWakeMonitor::Hold>> saving;
        int wakes = 0;
        monitor.onWillSleep = [&] {
            for (int i = 0; i < holds; ++i)
                saving.push_back(monitor.holdSleep(u"listener %1"_s.arg(i)));
        };
        monitor.onDidWake = [&] { ++wakes; };
        QSignalSpy letGo(&monitor, &SleepWakeMonitor::delayLockReleased);
        emit services.login.PrepareForSleep(true);
        QTRY_VERIFY_WITH_TIMEOUT(monitor.isPreparingForSleep(), 5000);

        if (holds == 0) {
            QCOMPARE(letGo.size(), 1);
        } else {
            QVERIFY(monitor.holdsDelayLock());
            QCOMPARE(services.login.openLocks(u"sleep"_s), 1);
            if (released) {
                saving.pop_back();
                QVERIFY(monitor.holdsDelayLock());  // one listener still saving
                saving.clear();
                QCOMPARE(letGo.size(), 1);
            } else {
                QVERIFY(letGo.wait(5000));  // logind's limit, not the listener
            }
        }
        QVERIFY(!monitor.holdsDelayLock());
        QTRY_COMPARE_WITH_TIMEOUT(services.login.openLocks(u"sleep"_s), 0, 5000);
        emit services.login.PrepareForSleep(false);
        QVERIFY(taken.wait(5000));
        QCOMPARE(wakes, 1);
        QCOMPARE(services.login.openLocks(u"sleep"_s), 1);
        // A hold of the last notice that ends after the wake changes
        // nothing, and outside a notice there is nothing to hold.
        saving.clear();
        QVERIFY(monitor.holdsDelayLock());
        QVERIFY(!monitor.holdSleep(u"late"_s));
    }

    // Without logind nothing is delivered and nothing is held.
    void withoutLogindNothingHappens()
    {
        SleepWakeMonitor monitor(QDBusConnection(u"tovimble-test-no-bus"_s));
        bool called = false;
        monitor.onWillSleep = [&] { called = true; };
        QVERIFY(!monitor.start());
        QVERIFY(!monitor.holdsDelayLock());
        QVERIFY(!monitor.holdSleep(u"anyone"_s));
        QVERIFY(!called);
    }
};

TOVIMBLE_TEST(SleepWakeMonitorTest)
#include "SleepWakeMonitorTest.moc"

#include "automation/BackgroundTaskEngine.h"
#include "platform/ProcessKeepAlive.h"

#include "AwaitTask.h"
#include "TestRegistry.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QSignalSpy>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

using ExecutionMode = BackgroundTaskEngine::ExecutionMode;
using PowerReading = BackgroundTaskEngine::PowerReading;

// logind's manager as far as the engine uses it: the inhibitor locks it
// hands out, and the PrepareForSleep signal.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    QStringList inhibitions;
    int readEnd = -1;

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode)
    {
        inhibitions.append(QStringList{what, who, why, mode}.join(u'|'));
        int fds[2];
        if (::pipe(fds) != 0)
            return {};
        readEnd = fds[0];
        QDBusUnixFileDescriptor lock(fds[1]);
        ::close(fds[1]);
        return lock;
    }

signals:
    void PrepareForSleep(bool start);
};

// UPower's daemon and its display device, on battery.
class FakeUPower : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.UPower")
    Q_PROPERTY(bool OnBattery READ onBattery)

public:
    bool onBattery() const { return true; }
};

class FakeUPowerDevice : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.UPower.Device")
    Q_PROPERTY(double Percentage READ percentage)

public:
    double percentage() const { return 17.0; }
};

namespace {

QDBusConnection noBus()
{
    return QDBusConnection(u"tovimble-test-no-bus"_s);
}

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
        QVERIFY(engine.currentMode() == ExecutionMode::foreground);
    }

    void aSleepNoticePausesOnceAndOnlyOnBattery()
    {
        BackgroundTaskEngine engine(nullptr, noBus());
        engine.handleWillSleep();
        QVERIFY(!engine.takeSleepAdvisory());  // mains power: the notice stays
        QVERIFY(engine.lastAdvisory());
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
        engine.taskStarted(u"work"_s, false);
        engine.setPowerReader([percent] { return onBattery(percent); });
        awaitTask(engine.updatePowerState());
        QVERIFY(engine.currentMode() == ExecutionMode::lowPower);
        QCOMPARE(engine.lastAdvisory().has_value(), warned);
        if (warned)
            QVERIFY(*engine.lastAdvisory()
                    == (BackgroundTaskEngine::SystemAdvisory{BackgroundTaskEngine::SystemAdvisory::Kind::batteryLow, 19}));
    }

    // The real path: logind's signal and lock, UPower's properties, over a
    // bus where fakes own the services' names.
    void logindAndUPowerOverDBus()
    {
        QDBusConnection client = QDBusConnection::sessionBus();
        if (!client.isConnected())
            QFAIL("the tests run inside a D-Bus session (scripts/test)");
        QDBusConnection services = QDBusConnection::connectToBus(QDBusConnection::SessionBus, u"fake-system"_s);
        FakeLogind logind;
        FakeUPower upower;
        FakeUPowerDevice device;
        QVERIFY(services.registerObject(u"/org/freedesktop/login1"_s, &logind,
                                        QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        QVERIFY(services.registerObject(u"/org/freedesktop/UPower"_s, &upower, QDBusConnection::ExportAllProperties));
        QVERIFY(services.registerObject(u"/org/freedesktop/UPower/devices/DisplayDevice"_s, &device,
                                        QDBusConnection::ExportAllProperties));
        QVERIFY(services.registerService(u"org.freedesktop.login1"_s));
        QVERIFY(services.registerService(u"org.freedesktop.UPower"_s));

        auto keepAlive = std::make_shared<ProcessKeepAlive>(client);
        {
            BackgroundTaskEngine engine(keepAlive, client);
            QTRY_VERIFY_WITH_TIMEOUT(!engine.isOnACPower(), 5000);

            QSignalSpy locked(keepAlive.get(), &ProcessKeepAlive::lockTaken);
            engine.taskStarted(u"Autonomous task: build"_s, false);
            QVERIFY(locked.wait(5000));
            QCOMPARE(logind.inhibitions, QStringList{u"idle|Tovimble|Autonomous task: build|block"_s});
            engine.taskEnded();
            // Our copy of the lock is closed: logind sees the lock end.
            ::fcntl(logind.readEnd, F_SETFL, O_NONBLOCK);
            char byte = 0;
            QTRY_COMPARE_WITH_TIMEOUT(::read(logind.readEnd, &byte, 1), ssize_t(0), 5000);
            ::close(logind.readEnd);

            QSignalSpy woke(&engine, &BackgroundTaskEngine::systemDidWake);
            emit logind.PrepareForSleep(true);
            QTRY_VERIFY_WITH_TIMEOUT(engine.lastAdvisory().has_value(), 5000);
            QVERIFY(engine.takeSleepAdvisory());
            emit logind.PrepareForSleep(false);
            QVERIFY(woke.wait(5000));
        }
        services.unregisterService(u"org.freedesktop.login1"_s);
        services.unregisterService(u"org.freedesktop.UPower"_s);
        QDBusConnection::disconnectFromBus(u"fake-system"_s);
    }
};

TOVIMBLE_TEST(BackgroundTaskEngineTest)
#include "BackgroundTaskEngineTest.moc"

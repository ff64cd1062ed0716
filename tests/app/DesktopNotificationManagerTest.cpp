/*
 * Drives DesktopNotificationManager against a fake notification service on D-Bus and compares the
 * notices that service recorded. The service is renewed around each test, while the manager lives
 * inside it. Notices cross the bus, so the tests wait for noticesDelivered() before they read the
 * final list, which matters most where no notice is expected.
 */
#include "automation/DesktopNotificationManager.h"

#include "FakeDesktopServices.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <QDBusConnection>
#include <QTest>

using namespace Qt::StringLiterals;

// Long-running notices through the desktop's notification service: none
// for work that ends in time, "Still working…" past the threshold and a
// closing notice after it.
class DesktopNotificationManagerTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        // Qt Test calls init() before each data row as well, so no recorded notice carries over
        // from one row to the next.
        m_services = std::make_unique<FakeDesktopServices>(FakeDesktopServices::notifications);
        QVERIFY2(m_services->isReady(), "the tests run inside a D-Bus session (scripts/test)");
    }

    void cleanup() { m_services.reset(); }

    void noticesFollowTheThreshold_data()
    {
        QTest::addColumn<double>("threshold");
        QTest::addColumn<std::optional<QString>>("summary");
        QTest::addColumn<QStringList>("notices");

        // The task ends at once, far short of 30 seconds, so even the closing notice is left out.
        QTest::newRow("ends in time") << 30.0 << std::optional<QString>() << QStringList();
        // 0.05 is 50 milliseconds, which the notices show as whole seconds: 0s.
        QTest::newRow("ends after the threshold")
            << 0.05 << std::optional<QString>()
            << QStringList{u"Tovimble: build | Still working… (0s)"_s, u"Tovimble: build | Finished after 0s."_s};
        QTest::newRow("with a summary") << 0.05 << std::optional<QString>(u"Built"_s)
                                        << QStringList{u"Tovimble: build | Still working… (0s)"_s,
                                                       u"Tovimble: build | Built (0s total)"_s};
        // The optional is set but holds an empty string; it must read like no summary at all.
        QTest::newRow("with an empty summary")
            << 0.05 << std::optional<QString>(QString())
            << QStringList{u"Tovimble: build | Still working… (0s)"_s, u"Tovimble: build | Finished after 0s."_s};
    }

    void noticesFollowTheThreshold()
    {
        QFETCH(double, threshold);
        QFETCH(std::optional<QString>, summary);
        QFETCH(QStringList, notices);

        DesktopNotificationManager manager(QDBusConnection::sessionBus());
        manager.beginTask(u"chat-1"_s, u"Tovimble: build"_s, threshold);
        // Without this wait endTask() could come before the 50 milliseconds are over, and the task
        // would count as ended in time.
        if (!notices.isEmpty())
            QTRY_COMPARE(m_services->notices.shown.size(), 1);
        manager.endTask(u"chat-1"_s, summary);
        QVERIFY(FakeDesktopServices::noticesDelivered());
        QCOMPARE(m_services->notices.shown, notices);
        QVERIFY(!manager.isPending(u"chat-1"_s));
        manager.endTask(u"chat-1"_s, std::nullopt);  // not pending: nothing
        QVERIFY(FakeDesktopServices::noticesDelivered());
        QCOMPARE(m_services->notices.shown, notices);
    }

    void beginningAgainRestartsTheWatchdog()
    {
        DesktopNotificationManager manager(QDBusConnection::sessionBus());
        manager.beginTask(u"autoloop-1"_s, u"Tovimble task: a"_s, 0.05);
        // Due after the first watchdog would have fired.
        QTimer later;
        later.setSingleShot(true);
        QSignalSpy passed(&later, &QTimer::timeout);
        // Started before the second beginTask(), the 100 millisecond timer runs past the moment
        // the first 50 millisecond watchdog was due. A watchdog left alive would have posted by
        // then.
        later.start(100);
        manager.beginTask(u"autoloop-1"_s, u"Tovimble task: a"_s, 30);
        QVERIFY(passed.wait());
        QVERIFY(FakeDesktopServices::noticesDelivered());
        QVERIFY(m_services->notices.shown.isEmpty());
        manager.endTask(u"autoloop-1"_s, std::nullopt);
    }

    // A desktop without a notification service: one line, and no notice
    // is tried again for the rest of the run, also once a service appears.
    void withoutAServiceNothingIsTriedAgain()
    {
        m_services.reset();
        // Captures from before the first post, so the single line about the missing service is
        // counted.
        LogCapture log;
        DesktopNotificationManager manager(FakeDesktopServices::clientBus());
        manager.post(u"Task completed"_s, u"nightly: done"_s);
        // The failure becomes known only after post() has returned, so the test waits for it
        // before posting again. The second post must add no second log line.
        QTRY_VERIFY(!manager.canDeliver());
        manager.post(u"Task completed"_s, u"nightly: done"_s);
        QCOMPARE(log.count(u"com.tovimble.app.assistant"_s, u"Notifications are not shown: no notification service"_s), 1);

        m_services = std::make_unique<FakeDesktopServices>(FakeDesktopServices::notifications);
        // Posting gives up before any call while the manager knows no service.
        QVERIFY(!manager.canDeliver());
        manager.post(u"Task completed"_s, u"nightly: done"_s);
        QVERIFY(!manager.canDeliver());
        QVERIFY(FakeDesktopServices::noticesDelivered());
        QVERIFY(m_services->notices.shown.isEmpty());
    }

private:
    // Made in init() and dropped in cleanup(); withoutAServiceNothingIsTriedAgain() drops it early
    // and makes it anew to let a service appear late.
    std::unique_ptr<FakeDesktopServices> m_services;
};

TOVIMBLE_TEST(DesktopNotificationManagerTest)
#include "DesktopNotificationManagerTest.moc"

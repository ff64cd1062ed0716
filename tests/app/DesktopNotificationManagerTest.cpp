#include "automation/DesktopNotificationManager.h"

#include "TestRegistry.h"

#include <QDBusConnection>
#include <QTest>

using namespace Qt::StringLiterals;

// The desktop's notification service as far as notices use it.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QStringList shown;  // "title | body"

public slots:
    uint Notify(const QString& appName, uint replacesID, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout)
    {
        Q_UNUSED(appName) Q_UNUSED(replacesID) Q_UNUSED(icon) Q_UNUSED(actions) Q_UNUSED(hints) Q_UNUSED(timeout)
        shown.append(summary + u" | "_s + body);
        return uint(shown.size());
    }
};

// Long-running notices through the desktop's notification service: none
// for work that ends in time, "Still working…" past the threshold and a
// closing notice after it.
class DesktopNotificationManagerTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_services = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, u"fake-notifications"_s));
        QVERIFY(m_services->isConnected());
        QVERIFY(m_services->registerObject(u"/org/freedesktop/Notifications"_s, &m_fake,
                                           QDBusConnection::ExportAllSlots));
        QVERIFY(m_services->registerService(u"org.freedesktop.Notifications"_s));
        m_fake.shown.clear();
    }

    void cleanup()
    {
        m_services->unregisterService(u"org.freedesktop.Notifications"_s);
        m_services->unregisterObject(u"/org/freedesktop/Notifications"_s);
        m_services.reset();
        QDBusConnection::disconnectFromBus(u"fake-notifications"_s);
    }

    void noticesFollowTheThreshold_data()
    {
        QTest::addColumn<double>("threshold");
        QTest::addColumn<std::optional<QString>>("summary");
        QTest::addColumn<QStringList>("notices");

        QTest::newRow("ends in time") << 30.0 << std::optional<QString>() << QStringList();
        QTest::newRow("ends after the threshold")
            << 0.05 << std::optional<QString>()
            << QStringList{u"Tovimble: build | Still working… (0s)"_s, u"Tovimble: build | Finished after 0s."_s};
        QTest::newRow("with a summary") << 0.05 << std::optional<QString>(u"Built"_s)
                                        << QStringList{u"Tovimble: build | Still working… (0s)"_s,
                                                       u"Tovimble: build | Built (0s total)"_s};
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
        if (!notices.isEmpty())
            QTRY_COMPARE(m_fake.shown.size(), 1);
        else
            QTest::qWait(150);
        manager.endTask(u"chat-1"_s, summary);
        QTRY_COMPARE(m_fake.shown, notices);
        QVERIFY(!manager.isPending(u"chat-1"_s));
        manager.endTask(u"chat-1"_s, std::nullopt);  // not pending: nothing
        QTest::qWait(50);
        QCOMPARE(m_fake.shown, notices);
    }

    void beginningAgainRestartsTheWatchdog()
    {
        DesktopNotificationManager manager(QDBusConnection::sessionBus());
        manager.beginTask(u"autoloop-1"_s, u"Tovimble task: a"_s, 0.05);
        manager.beginTask(u"autoloop-1"_s, u"Tovimble task: a"_s, 30);
        QTest::qWait(200);
        QVERIFY(m_fake.shown.isEmpty());
        manager.endTask(u"autoloop-1"_s, std::nullopt);
    }

private:
    FakeNotifications m_fake;
    std::unique_ptr<QDBusConnection> m_services;
};

TOVIMBLE_TEST(DesktopNotificationManagerTest)
#include "DesktopNotificationManagerTest.moc"

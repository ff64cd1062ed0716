#include "app/AppCoordinator.h"
#include "app/TovimbleApp.h"
#include "storage/AgentDatabase.h"

#include "LogCapture.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QTest>

class AppCoordinatorTest : public QObject {
    Q_OBJECT

private slots:
    void opensTheAgentDatabaseAndItsEventLog()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        QVERIFY(coordinator.agentDatabase());
        QVERIFY(coordinator.eventStore());
        QCOMPARE(coordinator.eventStore()->db(), coordinator.agentDatabase());
        QCOMPARE(coordinator.agentDatabase()->dbPool().path(), data.appRoot() + QStringLiteral("/v2/AgentBrain/agent.db"));
        QVERIFY(QFile::exists(data.appRoot() + QStringLiteral("/v2/AgentBrain/agent.db")));
        QCOMPARE(coordinator.property("eventStore").value<AgentEventStore*>(), coordinator.eventStore().get());
    }

    void appStartsWithoutAnAgentDatabase()
    {
        TestDataFolder data;
        // A folder where the database file belongs: it cannot be opened.
        QVERIFY(QDir().mkpath(data.appRoot() + QStringLiteral("/v2/AgentBrain/agent.db")));
        LogCapture log;
        AppCoordinator coordinator;
        QVERIFY(!coordinator.agentDatabase());
        QVERIFY(!coordinator.eventStore());
        QCOMPARE(coordinator.property("eventStore").value<AgentEventStore*>(), nullptr);
        QCOMPARE(log.count(QStringLiteral("com.tovimble.app.storage"), QStringLiteral("Failed to initialize agent database: ")), 1);

        QQmlApplicationEngine engine;
        QVERIFY(TovimbleApp::loadMainWindow(engine, coordinator));
    }
};

TOVIMBLE_TEST(AppCoordinatorTest)
#include "AppCoordinatorTest.moc"

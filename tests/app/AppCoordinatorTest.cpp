#include "app/AppCoordinator.h"
#include "app/TovimbleApp.h"
#include "automation/TaskScheduler.h"
#include "automation/triggers/TriggerEngine.h"
#include "automation/workflows/WorkflowOrchestrator.h"
#include "chat/ChatViewModel.h"
#include "memory/MemoryServices.h"
#include "skills/SkillEngine.h"
#include "skills/SkillGapDetector.h"
#include "storage/AgentDatabase.h"
#include "storage/SqliteDatabase.h"

#include "FakeDesktopServices.h"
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

        // The skill engine's gap detector holds the app's own event log,
        // memory graph and router, not copies of them.
        QVERIFY(coordinator.skillEngine());
        const std::shared_ptr<SkillGapDetector> gaps = coordinator.skillEngine()->gapDetector;
        QVERIFY(gaps);
        QCOMPARE(gaps->eventStore, coordinator.eventStore());
        QCOMPARE(gaps->router, coordinator.toolRouter());
        QVERIFY(coordinator.memory());
        QCOMPARE(gaps->memoryGraph, coordinator.memory()->graph());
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
        QVERIFY(!coordinator.triggerEngine());
        QCOMPARE(log.count(QStringLiteral("com.tovimble.app.storage"), QStringLiteral("Failed to initialize agent database: ")), 1);

        QQmlApplicationEngine engine;
        QVERIFY(TovimbleApp::loadMainWindow(engine, coordinator));
    }

    // One scheduler, on "v2/ScheduledTasks" of the data folder, with the
    // tasks an earlier run stored; the chat's commands reach it.
    void theSchedulerKeepsItsTasksInTheDataFolder()
    {
        TestDataFolder data;
        const QString folder = data.appRoot() + QStringLiteral("/v2/ScheduledTasks");
        {
            TaskScheduler earlier(folder);
            ScheduledTask task;
            task.id = QUuid::createUuid();
            task.name = task.prompt = QStringLiteral("water the plants");
            task.schedule = TaskSchedule::daily(8, 0);
            task.createdAt = QDateTime::currentDateTimeUtc();
            earlier.addTask(task);
        }
        AppCoordinator coordinator;
        QVERIFY(coordinator.taskScheduler());
        QCOMPARE(coordinator.taskScheduler()->storagePath(), folder + QStringLiteral("/tasks.json"));
        QCOMPARE(coordinator.taskScheduler()->tasks().size(), 1);

        ChatViewModel* chat = coordinator.chatViewModel();
        chat->setInputText(QStringLiteral("/schedules"));
        chat->send();
        QVERIFY(!chat->errorMessage());
        QVERIFY(chat->activeConversation()->messages.last().text.contains(QStringLiteral("water the plants — Daily at 8:00")));
    }

    // One trigger engine over the agent database, started with the app; a
    // notify rule a person stored reaches the desktop.
    void storedTriggerRulesReachTheDesktop()
    {
        TestDataFolder data;
        FakeDesktopServices services(FakeDesktopServices::notifications);
        QVERIFY2(services.isReady(), "the tests run inside a D-Bus session (scripts/test)");
        {
            AgentDatabase database;
            database.dbPool().write([](SqliteDatabase& db) {
                SqliteStatement insert = db.prepare(QStringLiteral(
                    "INSERT INTO triggers (id, name, sourceType, conditionJSON, actionJSON, createdAt) "
                    "VALUES ('r1', 'Tea', 'kitchen', ?, ?, ?)"));
                insert.bindAll(QStringLiteral("{\"type\":\"schedule\",\"value\":\"* * * * *\"}"),
                               QStringLiteral("{\"type\":\"notify\",\"messageTemplate\":\"Time for tea in "
                                              "the {{trigger.source}}\"}"),
                               sqlDateText(QDateTime::currentDateTimeUtc()));
                insert.run();
            });
        }
        AppCoordinator coordinator;
        QVERIFY(coordinator.workflowOrchestrator());
        QVERIFY(coordinator.triggerEngine() && coordinator.triggerEngine()->isRunning());
        QTRY_COMPARE_WITH_TIMEOUT(services.notices.shown, QStringList{QStringLiteral("Tea | Time for tea in the kitchen")},
                                  10000);
    }
};

TOVIMBLE_TEST(AppCoordinatorTest)
#include "AppCoordinatorTest.moc"

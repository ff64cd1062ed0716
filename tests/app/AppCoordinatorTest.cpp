/*
 * Builds a real AppCoordinator over a test data folder in each test and checks what it opened,
 * shared or left out. Tests that need earlier state write it first, such as settings, tasks, a
 * trigger rule or an obstacle on a path, because the coordinator meets it during construction. The
 * failure tests then follow a notice from the coordinator, some of them into the recovery sheet of
 * a loaded main window. The sharing tests compare pointers, so an equal second instance would
 * fail.
 */
#include "app/AppCoordinator.h"
#include "app/TovimbleApp.h"
#include "agent/autonomous/AutonomousAgentLoop.h"
#include "agent/bootstrap/DifferentiatorsCoordinator.h"
#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "collab/CollaborationHandoffTool.h"
#include "collab/CollaborationSessionManager.h"
#include "skills/healing/ToolCallHealer.h"
#include "integrations/tools/SimulatedBridges.h"
#include "memory/MemoryExtractor.h"
#include "automation/WorkflowTracker.h"
#include "automation/BackgroundTaskEngine.h"
#include "automation/TaskScheduler.h"
#include "automation/triggers/TriggerEngine.h"
#include "automation/workflows/WorkflowOrchestrator.h"
#include "platform/SleepWakeMonitor.h"
#include "chat/ChatViewModel.h"
#include "memory/MemoryServices.h"
#include "memory/MemoryRetrievalEngine.h"
#include "memory/UserProfileFileStore.h"
#include "skills/SkillEngine.h"
#include "skills/SkillGapDetector.h"
#include "core/AppSupportDirectory.h"
#include "health/AppNotifications.h"
#include "health/RecoveryError.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "tools/custom/CustomToolManager.h"
#include "app/ContentViewModel.h"
#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "integrations/tools/CalendarToolProvider.h"
#include "plugins/MCPConnectionTool.h"
#include "settingswindow/SettingsViewModel.h"
#include "storage/AgentDatabase.h"
#include "storage/SqliteDatabase.h"

#include "localserver/LocalServer.h"
#include "localserver/TLSIdentity.h"

#include "FakeDesktopServices.h"
#include "LocalServerTurnedOn.h"
#include "LockedKeyring.h"
#include "LogCapture.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>

#include <QTest>

// Qt Test runs a slot ending in _data before its namesake, once per test function, and then the
// test once for each row. Within a test the order of declarations matters: the data folder comes
// before the coordinator, and windows and engines come after it, so they are destroyed in the
// reverse order.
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
        // The property hands out a raw pointer while the getter returns a shared one, hence the
        // get().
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
        // mkpath makes "agent.db" itself a directory, parents included, so the path exists but
        // SQLite cannot open it as a file.
        TestDataFolder data;
        // A folder where the database file belongs: it cannot be opened.
        QVERIFY(QDir().mkpath(data.appRoot() + QStringLiteral("/v2/AgentBrain/agent.db")));
        // The capture must be in place before the coordinator, since the failure is logged while
        // it is constructed.
        LogCapture log;
        AppCoordinator coordinator;
        QVERIFY(!coordinator.agentDatabase());
        QVERIFY(!coordinator.eventStore());
        QCOMPARE(coordinator.property("eventStore").value<AgentEventStore*>(), nullptr);
        // The trigger engine keeps its rules in the agent database, so without one there is no
        // engine either.
        QVERIFY(!coordinator.triggerEngine());
        QCOMPARE(log.count(QStringLiteral("com.tovimble.app.storage"), QStringLiteral("Failed to initialize agent database: ")), 1);
        // No chat platforms; the local server and the other integrations as usual.
        QVERIFY(!coordinator.chatPlatformGateway());
        QVERIFY(coordinator.localServer() && coordinator.pairingManager() && coordinator.pluginManager());
        QObject owner;
        SettingsViewModel* settings = coordinator.newSettingsWindow(&owner);
        QVERIFY(!settings->platformGateway());
        QVERIFY(settings->localServer());

        QQmlApplicationEngine engine;
        // The main window must load even though several of the services it can be given are null
        // here.
        QVERIFY(TovimbleApp::loadMainWindow(engine, coordinator));
    }

    // The window's process has one sleep and wake watcher, the one its
    // background engine (and so the task runner) listens to.
    void oneSleepWakeMonitorServesTheWindow()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        QVERIFY(coordinator.sleepWakeMonitor());
        QVERIFY(coordinator.backgroundTaskEngine());
        QCOMPARE(coordinator.backgroundTaskEngine()->sleepWakeMonitor(), coordinator.sleepWakeMonitor());
        // findChildren searches the whole object tree below its object. The shared monitor is not
        // a child of the engine or of the coordinator, so a hit in either search would be a second
        // watcher.
        QVERIFY(coordinator.backgroundTaskEngine()->findChildren<SleepWakeMonitor*>().isEmpty());
        QVERIFY(coordinator.findChildren<SleepWakeMonitor*>().isEmpty());
    }

    // A service that cannot start stops only its own feature: a log line,
    // a notice that opens the recovery sheet with a way out that fits, and
    // the rest of the app as usual.
    void aServiceThatCannotStartStopsOnlyItsFeature_data()
    {
        QTest::addColumn<bool>("asFile");
        QTest::newRow("a file where the folder belongs") << true;
        // A link to itself: no process, root included, can list it.
        QTest::newRow("a link that loops on itself") << false;
    }

    void aServiceThatCannotStartStopsOnlyItsFeature()
    {
        QFETCH(bool, asFile);
        TestDataFolder data;
        const QString folder = data.appRoot() + QStringLiteral("/v2/CustomTools");
        {
            // The store lives in this block only, so the settings are saved and the store is gone
            // before the coordinator opens the same folder.
            TovimbleSettingsStore store(appSupportDirectory(QStringLiteral("v2")), KeychainHelper::shared());
            store.editSettings([](TovimbleSettings& settings) { settings.hasCompletedSetup = true; });
            QVERIFY(store.save());
            if (asFile) {
                // Opening for writing is enough to create an empty file, and the file closes at
                // the end of the branch. A plain file under that name cannot be used as a
                // directory.
                QFile blocker(folder);
                QVERIFY(blocker.open(QIODevice::WriteOnly));
            } else {
                // Target and link name are the same path, so resolving it leads back to itself
                // until the system gives up with an error.
                QVERIFY(QFile::link(folder, folder));
            }
        }
        LogCapture log;
        AppCoordinator coordinator;
        // Here the service is missing altogether, so both the getter and the turn engine's
        // collaborator must be null; a stale pointer in either would keep the feature half alive.
        QVERIFY(!coordinator.customToolManager());
        QVERIFY(!coordinator.assistantService()->collaborators().customToolManager);
        QCOMPARE(log.count(QStringLiteral("com.tovimble.app.assistant"),
                           QStringLiteral("IntegrationsBootstrap: Custom tools could not start: their folder ")),
                 1);

        // The other integrations are there and on the router.
        QVERIFY(coordinator.emailTool() && coordinator.calendarTool() && coordinator.pluginManager()
                && coordinator.mcpConnectionTool() && coordinator.chatViewModel());
        QStringList apps;
        for (const auto& provider : coordinator.toolRouter()->providers())
            apps.append(provider->appID());
        // Counting, and not merely searching, also catches a provider that was put on the router
        // twice.
        for (const QString& app : {QStringLiteral("email"), QStringLiteral("calendar"), QStringLiteral("mcp_connections")})
            QCOMPARE(apps.count(app), 1);

        // The spy must exist before the window is loaded, or a notice posted while loading would
        // be missed. QTRY_COMPARE then runs the event loop until the notice arrives or its timeout
        // ends.
        QSignalSpy posted(coordinator.notifications(), &AppNotifications::posted);
        QQmlApplicationEngine engine;
        QVERIFY(TovimbleApp::loadMainWindow(engine, coordinator));
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        QVERIFY(window);
        QTRY_COMPARE(posted.size(), 1);
        // Each recorded signal is a list of its arguments: the first is the notice's name, the
        // second the payload from which errorOf takes the error.
        QCOMPARE(posted.at(0).at(0).toString(), AppNotifications::kShowRecovery);
        const std::optional<NotifiedError> error = AppNotifications::errorOf(posted.at(0).at(1));
        QVERIFY(error && error->description.startsWith(QStringLiteral("Custom tools could not start")));
        QObject* sheet = window->findChild<QObject*>(QStringLiteral("recoverySheet"));
        QVERIFY(sheet);
        // This is polled because the sheet may still be opening when the notice has already been
        // recorded.
        QTRY_VERIFY(sheet->property("opened").toBool());
        auto* content = window->findChild<ContentViewModel*>(QStringLiteral("contentState"));
        QVERIFY(content);
        QCOMPARE(content->property("recoveryTitle").toString(), QStringLiteral("Feature Unavailable"));
        QStringList actions;
        for (const QVariant& action : content->recoveryActions())
            actions.append(action.toMap().value(QStringLiteral("action")).toString());
        // The list is compared whole and in order, so an extra action fails as well. There is no
        // "retry" here, unlike for a locked keyring: trying again cannot help while something else
        // occupies the path.
        QCOMPARE(actions, (QStringList{QStringLiteral("openSettings"), QStringLiteral("copyDebugReport")}));
        content->handleRecoveryAction(QStringLiteral("openSettings"));
        QVERIFY(content->property("showSettings").toBool());

        // The settings window opens without the custom tools' screen.
        QObject owner;
        SettingsViewModel* settings = coordinator.newSettingsWindow(&owner);
        QVERIFY(settings && !settings->customTools());
    }

    // A locked keyring keeps the local server from starting, and only it:
    // the identity paired phones trust is kept, one notice offers to try
    // again, and once the keyring is unlocked that starts the same server.
    void aServiceTheKeyringRefusesStartsAgainWithItsKeys()
    {
        TestDataFolder data;
        // The identity is made before the keyring is locked, and its fingerprint is kept to
        // compare with the server's at the end.
        const std::optional<QString> turnedOn = localServerTurnedOn();
        QVERIFY(turnedOn);
        const QString trusted = *turnedOn;
        // The lock has to be in place before the coordinator is built, because that is when the
        // server first asks for its keys.
        LockedKeyring keyring;
        QVERIFY(keyring.isLocked());
        LogCapture log;
        AppCoordinator coordinator;
        LocalServer* server = coordinator.localServer();
        // The server object exists but is stopped, unlike the custom tools manager, which is null
        // after its failure. The same pointer is used to the end, so the test also shows that
        // retrying starts this object and not a replacement.
        QVERIFY(server && !server->isRunning());
        QVERIFY(coordinator.keyringRefusedServices().localServer);
        QCOMPARE(log.count(QStringLiteral("com.tovimble.app.assistant"),
                           QStringLiteral("IntegrationsBootstrap: The local server could not start: the keyring "
                                          "refused its keys. The keyring is unavailable or locked")),
                 1);
        // The rest of the app is there.
        QVERIFY(coordinator.pairingManager() && coordinator.chatPlatformGateway() && coordinator.pluginManager()
                && coordinator.customToolManager() && coordinator.emailTool() && coordinator.chatViewModel()
                && coordinator.taskScheduler());

        QSignalSpy posted(coordinator.notifications(), &AppNotifications::posted);
        QQmlApplicationEngine engine;
        QVERIFY(TovimbleApp::loadMainWindow(engine, coordinator));
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        QVERIFY(window);
        QTRY_COMPARE(posted.size(), 1);
        QCOMPARE(posted.at(0).at(0).toString(), AppNotifications::kShowRecovery);
        QObject* sheet = window->findChild<QObject*>(QStringLiteral("recoverySheet"));
        QVERIFY(sheet);
        QTRY_VERIFY(sheet->property("opened").toBool());
        auto* content = window->findChild<ContentViewModel*>(QStringLiteral("contentState"));
        QVERIFY(content);
        QCOMPARE(content->property("recoveryTitle").toString(), QStringLiteral("Keyring Unavailable"));
        QVERIFY(content->property("recoveryMessage").toString().startsWith(QStringLiteral("The local server could not start")));
        QStringList actions;
        for (const QVariant& action : content->recoveryActions())
            actions.append(action.toMap().value(QStringLiteral("action")).toString());
        // A refusal by the keyring can pass, so "retry" takes the place of "openSettings" among
        // the actions.
        QCOMPARE(actions, (QStringList{QStringLiteral("retry"), QStringLiteral("copyDebugReport")}));

        // Still locked: refused again and said again.
        content->handleRecoveryAction(QStringLiteral("retry"));
        // The spy counts from the start, so 2 means one notice at launch and one from this
        // attempt. Waiting for it also makes sure the attempt has been answered before the server
        // is checked.
        QTRY_COMPARE(posted.size(), 2);
        QVERIFY(!server->isRunning());

        QVERIFY(keyring.unlock());
        content->handleRecoveryAction(QStringLiteral("retry"));
        // There is no waiting here: the server must be running by the time the recovery action
        // returns.
        QVERIFY(server->isRunning());
        // A newly made certificate would have another fingerprint and phones paired earlier would
        // not recognise it, so running again is not enough. The check of the stored identity below
        // makes sure the keyring's copy was not replaced either.
        QCOMPARE(server->certFingerprint(), trusted);
        QVERIFY(!coordinator.keyringRefusedServices().any());
        const std::optional<TLSIdentity> stored = TLSIdentity::loadExisting(KeychainHelper::shared());
        QVERIFY(stored && stored->fingerprint == trusted);
    }

    // The memory's stores stop alone when their files cannot be used: the
    // app starts, the profile tools are offered, and the person is told.
    void memoryThatCannotOpenStopsOnlyItsPart_data()
    {
        // "blocked" is a path relative to the data folder, and "notice" is only the beginning of
        // the expected description, because the rest depends on the path or on the error's
        // wording.
        QTest::addColumn<QString>("blocked");
        QTest::addColumn<QString>("notice");
        QTest::newRow("agent database") << QStringLiteral("v2/AgentBrain/agent.db")
                                        << QStringLiteral("The agent's memory could not start: its database cannot be read or written (");
        QTest::newRow("user profile") << QStringLiteral("v2/UserProfile")
                                      << QStringLiteral("The user profile could not start: its folder ");
    }

    void memoryThatCannotOpenStopsOnlyItsPart()
    {
        QFETCH(QString, blocked);
        QFETCH(QString, notice);
        TestDataFolder data;
        // A folder where the database file belongs; a file where the
        // profile's folder belongs.
        const QString path = data.appRoot() + u'/' + blocked;
        // The ending of the path picks the obstacle. "v2/AgentBrain/agent.db" gets a folder, since
        // a file is expected there; "v2/UserProfile" gets a file, since a folder is expected.
        const bool database = blocked.endsWith(QStringLiteral(".db"));
        if (database) {
            QVERIFY(QDir().mkpath(path));
        } else {
            // QFile does not create missing folders. For ".../v2/UserProfile", QFileInfo::path()
            // is ".../v2", which must exist before the blocking file can be opened.
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QFile blocker(path);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        AppCoordinator coordinator;
        // The spy needs the coordinator's notifications object, so it can only be made after
        // construction. The test therefore also relies on the notice being posted later, from the
        // event loop and without a main window.
        QSignalSpy posted(coordinator.notifications(), &AppNotifications::posted);
        // These exist in both rows: the profile store and the memory object are built even when
        // what lies beneath them cannot be used.
        QVERIFY(coordinator.chatViewModel() && coordinator.userProfileStore() && coordinator.memory());
        const QStringList offered = coordinator.toolRouter()->availableToolNames();
        for (const QString& tool : {QStringLiteral("user_profile_remember"), QStringLiteral("user_profile_forget"),
                                    QStringLiteral("user_profile_read")})
            QVERIFY2(offered.contains(tool), qPrintable(tool));
        MemoryServices* memory = coordinator.memory();
        // The five stores over the database are there together or not at all.
        const QList<bool> stores{bool(memory->graph()), bool(memory->vectorStore()), bool(memory->kvStore()),
                                 bool(memory->ingestion()), bool(memory->retrievalEngine())};
        // One comparison covers all five: the database row expects five times false, the profile
        // row five times true, so a partly built set fails in either.
        QCOMPARE(stores, QList<bool>(5, !database));
        QCOMPARE(bool(coordinator.assistantService()->collaborators().retrievalEngine), !database);
        // The extractor does not depend on the database and must be there in both rows.
        QVERIFY(memory->extractor());

        QTRY_COMPARE(posted.size(), 1);
        QCOMPARE(posted.at(0).at(0).toString(), AppNotifications::kShowRecovery);
        const std::optional<NotifiedError> error = AppNotifications::errorOf(posted.at(0).at(1));
        QVERIFY(error);
        QVERIFY2(error->description.startsWith(notice), qPrintable(error->description));
        // No window is loaded in this test, so the error is classified directly to see which
        // advice a person would get. Both rows must come out as a storage error with the same two
        // actions.
        const RecoveryError advice = RecoveryError::classify(error->description, error->technical, QString());
        QCOMPARE(advice.kind, RecoveryError::Kind::storageError);
        QStringList actions;
        for (RecoveryAction action : advice.availableActions)
            actions.append(toString(action));
        QCOMPARE(actions, (QStringList{QStringLiteral("openSettings"), QStringLiteral("copyDebugReport")}));
    }

    // One scheduler, on "v2/ScheduledTasks" of the data folder, with the
    // tasks an earlier run stored; the chat's commands reach it.
    void theSchedulerKeepsItsTasksInTheDataFolder()
    {
        TestDataFolder data;
        const QString folder = data.appRoot() + QStringLiteral("/v2/ScheduledTasks");
        {
            // This scheduler plays the earlier run. It is destroyed at the end of the block, so
            // the coordinator can only know the task from the file.
            TaskScheduler earlier(folder);
            ScheduledTask task;
            task.id = QUuid::createUuid();
            task.name = task.prompt = QStringLiteral("water the plants");
            // The arguments are hour and minute; the chat shows them below as "Daily at 8:00",
            // with the minutes padded and the hour not.
            task.schedule = TaskSchedule::daily(8, 0);
            task.createdAt = QDateTime::currentDateTimeUtc();
            earlier.addTask(task);
        }
        AppCoordinator coordinator;
        QVERIFY(coordinator.taskScheduler());
        QCOMPARE(coordinator.taskScheduler()->storagePath(), folder + QStringLiteral("/tasks.json"));
        QCOMPARE(coordinator.taskScheduler()->tasks().size(), 1);

        ChatViewModel* chat = coordinator.chatViewModel();
        // The command is sent like any message. Its reply is read straight after send(), without
        // running the event loop, so it has to be answered within that call.
        chat->setInputText(QStringLiteral("/schedules"));
        chat->send();
        QVERIFY(!chat->errorMessage());
        QVERIFY(chat->activeConversation()->messages.last().text.contains(QStringLiteral("water the plants — Daily at 8:00")));
    }

    // Tasks that a damaged tasks file lost reach the window's start-up
    // notice: how many, and where the copy of the file is.
    void aDamagedTasksFileIsToldInTheStartupNotice()
    {
        TestDataFolder data;
        const QString folder = data.appRoot() + QStringLiteral("/v2/ScheduledTasks");
        // The folder must be made first, because QFile will not create it when it opens the tasks
        // file.
        QVERIFY(QDir().mkpath(folder));
        QFile file(folder + QStringLiteral("/tasks.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The JSON is well formed but neither element is a task: the object has a name and no
        // "createdAt", and 7 is not an object. That gives the count of 2 and the two reasons, in
        // the array's order, that the notice must contain.
        file.write(R"([{"name": "half a task"}, 7])");
        // The QFile lives until the test ends, so without this close the text could still be in
        // its buffer when the coordinator reads the file.
        file.close();
        AppCoordinator coordinator;
        // The copy's name ends in a part that is not known beforehand, hence the pattern. The
        // check for exactly one match makes first() valid below.
        const QStringList copies = QDir(folder).entryList({QStringLiteral("tasks.json.undecodable-*")}, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QVERIFY2(coordinator.startupNotice().contains(
                     QStringLiteral("2 scheduled tasks could not be read and were set aside (task: missing "
                                    "\"createdAt\"; task: not an object); a copy of the file as it was is at ")
                     + folder + QLatin1Char('/') + copies.first()),
                 qPrintable(coordinator.startupNotice()));
        // Dismissing clears the text itself, so a window that asks afterwards gets an empty
        // notice.
        coordinator.dismissStartupNotice();
        QVERIFY(coordinator.startupNotice().isEmpty());
    }

    // One trigger engine over the agent database, started with the app; a
    // notify rule a person stored reaches the desktop.
    void storedTriggerRulesReachTheDesktop()
    {
        TestDataFolder data;
        FakeDesktopServices services(FakeDesktopServices::notifications);
        QVERIFY2(services.isReady(), "the tests run inside a D-Bus session (scripts/test)");
        {
            // The rule is written through a database object of its own, which is closed at the end
            // of the block, before the coordinator opens the database. Columns the INSERT does not
            // name take the table's defaults.
            AgentDatabase database;
            database.dbPool().write([](SqliteDatabase& db) {
                SqliteStatement insert = db.prepare(QStringLiteral(
                    "INSERT INTO triggers (id, name, sourceType, conditionJSON, actionJSON, createdAt) "
                    "VALUES ('r1', 'Tea', 'kitchen', ?, ?, ?)"));
                // The three values fill the question marks in order: condition, action, creation
                // time. The schedule "* * * * *" matches every minute, so the rule is due whenever
                // the test happens to run.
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
        // The expected text joins the rule's name and the filled-in template, where
        // {{trigger.source}} has become the row's sourceType, "kitchen". The whole list is
        // compared, so a second notice already shown at that moment would fail. Ten seconds are
        // allowed, as the rule fires from the event loop.
        QTRY_COMPARE_WITH_TIMEOUT(services.notices.shown, QStringList{QStringLiteral("Tea | Time for tea in the kitchen")},
                                  10000);
    }

    // The services that choose, plan and learn exist once: what the chat,
    // its turn engine, its loop and the router's providers hold is the
    // coordinator's instance.
    void theIntelligenceServicesAreBuiltOnceAndShared()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        ChatViewModel* chat = coordinator.chatViewModel();
        AssistantService* service = coordinator.assistantService();
        const AssistantServiceCollaborators& collaborators = service->collaborators();
        DifferentiatorsCoordinator* differentiators = coordinator.differentiators();
        QVERIFY(differentiators);

        QVERIFY(coordinator.intelligentRouter());
        QCOMPARE(collaborators.intelligentRouter.lock(), coordinator.intelligentRouter());
        QVERIFY(coordinator.healingExecutor());
        QCOMPARE(coordinator.healingExecutor(), differentiators->healingExecutor());
        // The collaborators are typed by their base classes, so the coordinator's pointer is cast
        // for QCOMPARE; the object compared is the same one.
        QCOMPARE(collaborators.healingExecutor, std::static_pointer_cast<SelfHealingExecutor>(coordinator.healingExecutor()));
        QCOMPARE(coordinator.personaManager(), differentiators->personaManager());
        QCOMPARE(collaborators.personaManager, coordinator.personaManager());
        QCOMPARE(coordinator.triggerEngine(), differentiators->triggerEngine());
        QCOMPARE(coordinator.workflowOrchestrator(), differentiators->workflowOrchestrator());

        QVERIFY(coordinator.workflowMatcher());
        QCOMPARE(chat->workflowMatcher(), coordinator.workflowMatcher());
        QVERIFY(coordinator.collaborationManager());
        QCOMPARE(chat->collaboration(), coordinator.collaborationManager());
        QCOMPARE(collaborators.collaborationManager,
                 std::static_pointer_cast<CollaborationManager>(coordinator.collaborationManager()));
        // The manager has to choose from the coordinator's own agent catalog, or changes to one
        // would not show in the other.
        QCOMPARE(coordinator.collaborationManager()->catalog(), coordinator.agentCatalog());
        QVERIFY(coordinator.taskPlanner());
        QCOMPARE(chat->autonomousLoop()->taskPlanner(), coordinator.taskPlanner());

        // One skill engine and one collaboration tool among the router's
        // providers, each over the coordinator's instances.
        int skillEngines = 0;
        int collaborationTools = 0;
        for (const std::shared_ptr<VMAppToolProvider>& provider : coordinator.toolRouter()->providers()) {
            // The skill engine is recognised by its app ID and the collaboration tool by its type,
            // which also gives access to the tool's manager().
            if (provider->appID() == QLatin1String("skill_engine")) {
                ++skillEngines;
                // The router stores providers as VMAppToolProvider, so the engine's pointer is
                // converted to that base before the addresses are compared.
                QCOMPARE(provider.get(), static_cast<VMAppToolProvider*>(coordinator.skillEngine().get()));
            }
            if (auto tool = std::dynamic_pointer_cast<CollaborationHandoffTool>(provider)) {
                ++collaborationTools;
                QCOMPARE(tool->manager(), coordinator.collaborationManager());
            }
        }
        QCOMPARE(skillEngines, 1);
        QCOMPARE(collaborationTools, 1);

        // The turn engine tells the memory extractor, then the workflow
        // tracker, of each finished turn; each is listed once.
        QList<AssistantServiceDelegate*> listeners;
        // invoke() calls the lambda for the registered listeners in turn, so the list ends up in
        // the order in which they are told.
        service->delegates().invoke([&](AssistantServiceDelegate* listener) { listeners.append(listener); });
        QCOMPARE(listeners.count(coordinator.workflowTracker()), 1);
        QCOMPARE(listeners.count(coordinator.memory()->extractor()), 1);
        // indexOf gives -1 for a listener that is absent, which would pass as "earlier"; the two
        // counts above rule that out first.
        QVERIFY(listeners.indexOf(coordinator.memory()->extractor()) < listeners.indexOf(coordinator.workflowTracker()));

        // The memory's: the turn engine's retrieval and profile are the
        // coordinator's, and one user-profile tool is on the router.
        QCOMPARE(collaborators.retrievalEngine,
                 std::static_pointer_cast<MemoryRetrievalSource>(coordinator.memory()->retrievalEngine()));
        QCOMPARE(collaborators.userProfileStore, std::static_pointer_cast<UserProfileStore>(coordinator.userProfileStore()));
        int profileTools = 0;
        for (const std::shared_ptr<VMAppToolProvider>& provider : coordinator.toolRouter()->providers())
            profileTools += provider->appID() == QLatin1String("user_profile");
        QCOMPARE(profileTools, 1);
    }

    // The simulated shopping, booking, smart-home and paper-mail services
    // are built and kept, but the model is never offered their tools.
    void noSimulatedServiceReachesTheRouter()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        const SimulatedBridges& bridges = coordinator.differentiators()->simulatedBridges();
        // The order in this list is the order in which the app IDs are collected and compared
        // below.
        const QList<std::shared_ptr<SimulatedBridge>> all{bridges.ecommerceBridge, bridges.bookingBridge,
                                                          bridges.smartHomeBridge, bridges.mailBridge};
        QStringList appIDs;
        for (const std::shared_ptr<SimulatedBridge>& bridge : all) {
            // The null check comes before appID(), and it also shows that the simulated services
            // are built, so the checks below do not pass merely because nothing exists.
            QVERIFY(bridge);
            appIDs.append(bridge->appID());
        }
        QCOMPARE(appIDs, (QStringList{QStringLiteral("bridge_ecommerce"), QStringLiteral("bridge_bookings"),
                                      QStringLiteral("bridge_smarthome"), QStringLiteral("bridge_mail")}));
        const QStringList offered = coordinator.toolRouter()->availableToolNames();
        // The absence is checked in three places: the tool names the router offers, the app IDs of
        // its providers, and the descriptions the intelligent router holds. A bridge could be
        // missing from one and still show up in another.
        for (const std::shared_ptr<SimulatedBridge>& bridge : all) {
            for (const QString& tool : bridge->providedToolNames())
                QVERIFY2(!offered.contains(tool), qPrintable(tool));
        }
        // This also catches a simulated provider that is registered while its tools are left out
        // of the offered names.
        for (const std::shared_ptr<VMAppToolProvider>& provider : coordinator.toolRouter()->providers())
            QVERIFY2(!appIDs.contains(provider->appID()), qPrintable(provider->appID()));
        QVERIFY(!coordinator.intelligentRouter()->toolDescriptions().contains(QStringLiteral("place_order")));
    }
};

TOVIMBLE_TEST(AppCoordinatorTest)
#include "AppCoordinatorTest.moc"

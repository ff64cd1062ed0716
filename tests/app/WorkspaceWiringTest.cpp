#include "app/AppCoordinator.h"
#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "chat/ChatViewModel.h"
#include "replay/TestHarness.h"
#include "vm/apps/VMHistoryApp.h"
#include "vm/apps/VMPackageManagerApp.h"
#include "vm/apps/database/VMDatabaseApp.h"
#include "vm/clitools/VMToolRegistry.h"
#include "vm/desktop/VMAppStore.h"
#include "vm/desktop/VMLinuxApp.h"
#include "vm/desktop/VMState.h"
#include "vm/terminal/VMTerminalApp.h"

#include "AwaitTask.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

using namespace Qt::StringLiterals;

// What the coordinator builds of the workspace: the Terminal and Linux apps
// linked to each other and the guest, the Terminal's tools on the chat's
// router, skills for the command-line tools the guest newly has, and the
// test harness.
class WorkspaceWiringTest : public QObject {
    Q_OBJECT

private slots:
    void theWorkspaceAppsAreBuiltAndLinked()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        VMTerminalApp* terminal = coordinator.terminalApp();
        VMLinuxApp* linux = coordinator.linuxApp();
        QVERIFY(terminal);
        QVERIFY(linux);
        QCOMPARE(linux->terminalApp(), terminal);
        QCOMPARE(linux->vmState(), coordinator.vmState());
        QVERIFY(linux->linuxVM());
        QCOMPARE(terminal->bridge(), coordinator.linuxBridge());
        QCOMPARE(terminal->toolRegistry(), coordinator.vmToolRegistry());
        QVERIFY(!linux->isBooted());
        bool terminalTools = false;
        for (const auto& provider : coordinator.toolRouter()->providers())
            terminalTools = terminalTools || provider.get() == terminal;
        QVERIFY(terminalTools);
        QVERIFY(coordinator.workspaceOrganizer());
        QVERIFY(coordinator.chatAutoSaver());
        QVERIFY(!coordinator.vmState()->isTerminalFullscreen());
        // One test harness over the bridge: for the prompt and the chat's pill.
        const std::shared_ptr<TestHarness>& harness = coordinator.testHarness();
        QVERIFY(harness);
        QCOMPARE(coordinator.chatViewModel()->testHarness(), harness.get());
        QCOMPARE(coordinator.assistantService()->collaborators().testHarness.lock(),
                 std::static_pointer_cast<TestHarnessPromptSource>(harness));
    }

    // The database app: its tools on the router, its changes in the edit
    // history, which restores them through it; the app's own databases are
    // never opened by it.
    void theDatabaseAppIsWired()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        VMDatabaseApp* database = coordinator.databaseApp();
        QVERIFY(database);
        QCOMPARE(coordinator.toolRouter()->providerForTool(u"db_exec"_s).get(), static_cast<VMAppToolProvider*>(database));
        VMHistoryApp* history = coordinator.historyApp();
        QVERIFY(history);
        QVERIFY(awaitTask(coordinator.toolRouter()->execute(
                              {u"c1"_s, u"db_open"_s, {{u"path"_s, ToolValue::string(u"wired"_s)}}}))
                    .content.startsWith(u"Opened database 'wired'"_s));
        // db_exec asks the person first on the router: run it on the app.
        const ToolResultPayload changed = awaitTask(database->execute(
            {u"c2"_s, u"db_exec"_s, {{u"sql"_s, ToolValue::string(u"CREATE TABLE t(a); INSERT INTO t VALUES (1)"_s)}}},
            CancelToken()));
        QCOMPARE(changed.content, u"Executed. 1 row(s) affected."_s);
        QTRY_COMPARE(history->count(), 1);
        QCOMPARE(history->snapshots().first().appID, u"database"_s);
        for (const QString& own : database->pathGuard().ownDatabases()) {
            const ToolResultPayload refused = awaitTask(coordinator.toolRouter()->execute(
                {u"c3"_s, u"db_open"_s, {{u"path"_s, ToolValue::string(own)}}}));
            QVERIFY2(refused.isError && refused.content.contains(u"Refused to open"_s), qPrintable(refused.content));
        }
        QCOMPARE(database->pathGuard().ownDatabases().size(), 2);
    }

    void aNewlyFoundToolGetsItsSkill()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        VMToolRegistry* registry = coordinator.vmToolRegistry();
        QVERIFY(registry->onToolDetected);
        for (const VMCLITool& tool : registry->catalogTools()) {
            if (tool.id == QLatin1String("gh"))
                registry->onToolDetected(tool);
        }
        // "dev" is no category of the store's: the skill goes under "general",
        // and is the chat's tool at once.
        const QDir folder(data.appRoot() + QStringLiteral("/v2/Skills/general"));
        QTRY_COMPARE(folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
        const QString skill = folder.filePath(folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot).front());
        QTRY_VERIFY(QFileInfo::exists(skill + QStringLiteral("/SKILL.md")));
        QVERIFY(QFileInfo::exists(skill + QStringLiteral("/manifest.json")));
        QTRY_VERIFY(coordinator.toolRouter()->availableToolNames().contains(QStringLiteral("skill_use_gh")));
    }
    // The desktop's model: the Packages app on the router with the tool
    // registry, the install states the desktop reads, and files opened from
    // the desktop reaching the right window.
    void theDesktopModelIsWired()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        VMPackageManagerApp* packages = coordinator.packageManagerApp();
        QVERIFY(packages);
        bool onRouter = false;
        for (const auto& provider : coordinator.toolRouter()->providers())
            onRouter = onRouter || provider.get() == packages;
        QVERIFY(onRouter);
        const ToolResultPayload listed = awaitTask(packages->execute({u"c1"_s, u"packages_list"_s, {}}, CancelToken()));
        QCOMPARE(listed.content, u"No installed tools."_s);  // the registry is there

        QVERIFY(QFileInfo::exists(coordinator.vmAppStore()->stateFilePath()));
        coordinator.vmAppStore()->setInstalled(false, u"notes"_s);
        QVERIFY(!coordinator.vmState()->dockAppIDs().contains(u"notes"_s));

        coordinator.openWorkspaceFile(u"/root/Workspace/Images/chart.png"_s);
        QTRY_VERIFY(!coordinator.vmState()->session().openWindows.isEmpty());
        const VMWindow window = coordinator.vmState()->session().openWindows.last();
        QCOMPARE(window.appID, u"preview"_s);
        QCOMPARE(coordinator.vmState()->windowFilePath(window.id), u"/root/Workspace/Images/chart.png"_s);
    }
};

TOVIMBLE_TEST(WorkspaceWiringTest)
#include "WorkspaceWiringTest.moc"

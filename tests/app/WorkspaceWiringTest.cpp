#include "app/AppCoordinator.h"
#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "chat/ChatViewModel.h"
#include "replay/TestHarness.h"
#include "vm/clitools/VMToolRegistry.h"
#include "vm/desktop/VMLinuxApp.h"
#include "vm/desktop/VMState.h"
#include "vm/terminal/VMTerminalApp.h"

#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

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
        const QDir folder(data.appRoot() + QStringLiteral("/v2/Skills/dev"));
        QTRY_COMPARE(folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
        const QString skill = folder.filePath(folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot).front());
        QTRY_VERIFY(QFileInfo::exists(skill + QStringLiteral("/SKILL.md")));
        QVERIFY(QFileInfo::exists(skill + QStringLiteral("/manifest.json")));
    }
};

TOVIMBLE_TEST(WorkspaceWiringTest)
#include "WorkspaceWiringTest.moc"

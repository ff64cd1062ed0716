/*
 * Checks how the coordinator wires the chat's turn engine and what it does with an autonomous run
 * that was cut short. The first test compares the service's collaborators with the coordinator's
 * own getters, by pointer, so a second instance with equal contents would fail. The other writes a
 * snapshot to the data folder before the coordinator exists, because the saved run is picked up
 * while the app's objects are built. Both also check that the files lie below the test's data
 * folder.
 */
#include "app/AppCoordinator.h"
#include "replay/ReplayFileStore.h"

#include "agent/WorkspaceGroundingChecker.h"
#include "agent/runner/AutonomousStatePersistence.h"
#include "agent/autonomous/AutonomousAgentLoop.h"
#include "agent/runner/GoalStack.h"
#include "chat/ChatViewModel.h"
#include "core/AppSupportDirectory.h"
#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "assistant/IntelligentToolRouter.h"
#include "assistant/PersonaManager.h"
#include "cost/CostGovernorService.h"
#include "cost/TaskTokenBudgetService.h"

#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QFile>
#include <QTest>

// The chat's turn engine as the coordinator builds it.
class AppCoordinatorAssistantTest : public QObject {
    Q_OBJECT

private slots:
    void buildsTheAssistantServiceWithItsCollaborators()
    {
        // Declared before the coordinator, so it is destroyed after it and the folder object
        // outlives the services that use its paths.
        TestDataFolder data;
        AppCoordinator coordinator;
        AssistantService* service = coordinator.assistantService();
        QVERIFY(service);
        QCOMPARE(&service->settingsStore(), coordinator.settingsStore());
        QCOMPARE(&service->toolRouter(), coordinator.toolRouter());
        QCOMPARE(service->oauthManager(), coordinator.oauthManager());
        const AssistantServiceCollaborators& collaborators = service->collaborators();
        QCOMPARE(collaborators.apiGateway.data(), coordinator.apiGateway());
        QCOMPARE(collaborators.eventStore, coordinator.eventStore());
        QCOMPARE(collaborators.personaManager, coordinator.personaManager());
        // This collaborator is held weakly, so lock() has to give back the instance the
        // coordinator keeps alive.
        QCOMPARE(collaborators.intelligentRouter.lock(), coordinator.intelligentRouter());
        // The chat's turns are recorded in "v2/Replays".
        QVERIFY(coordinator.replayStore());
        // The cast to the base type is there because QCOMPARE wants both sides to have the same
        // type; the shared pointers still compare by address.
        QCOMPARE(collaborators.replayStore, std::static_pointer_cast<ReplayStore>(coordinator.replayStore()));
        QCOMPARE(coordinator.replayStore()->directory(), data.appRoot() + QStringLiteral("/v2/Replays"));
        // Replies are grounded against the workspace and the event log.
        QVERIFY(std::dynamic_pointer_cast<WorkspaceGroundingChecker>(collaborators.groundingChecker));
        // Prices, caps and token limits over the data folder's "v2".
        QVERIFY(coordinator.costGovernor() && coordinator.taskTokenBudget());
        QCOMPARE(collaborators.costGovernor, std::static_pointer_cast<CostGovernor>(coordinator.costGovernor()));
        QCOMPARE(collaborators.taskTokenBudget,
                 std::static_pointer_cast<TaskTokenBudget>(coordinator.taskTokenBudget()));
        QCOMPARE(coordinator.costGovernor()->ledgerPath(), data.appRoot() + QStringLiteral("/v2/cost_ledger.json"));
        QCOMPARE(coordinator.taskTokenBudget()->monthlyLedger().path(),
                 data.appRoot() + QStringLiteral("/v2/monthly_token_usage.json"));
        // The budget views' models, for the settings window and the chat pane.
        QVERIFY(coordinator.budgetDashboard() && coordinator.budgetPauseBanner() && coordinator.streamingMetrics());
        // Building the service must not start a turn by itself.
        QVERIFY(!service->isProcessing());

        // The router has broken tool arguments repaired by the repair service.
        QVERIFY(coordinator.toolRouter()->repairService());
    }

    // An interrupted run saved in "v2" is offered once, at launch; a
    // corrupt one is dropped.
    void anInterruptedRunIsOfferedAtLaunch_data()
    {
        QTest::addColumn<bool>("corrupt");
        QTest::newRow("saved run") << false;
        QTest::newRow("corrupt file") << true;
    }

    void anInterruptedRunIsOfferedAtLaunch()
    {
        QFETCH(bool, corrupt);
        TestDataFolder data;
        // This store writes to the same "v2" folder the coordinator will use, and the snapshot has
        // to be on disk before the coordinator is built.
        AutonomousStatePersistence saved(appSupportDirectory(QStringLiteral("v2")));
        AutonomousLoopSnapshot snapshot;
        snapshot.conversationID = snapshot.id = QUuid::createUuid();
        snapshot.conversationTitle = QStringLiteral("Quarterly report");
        // The time has no fraction of a second (it is 2027-01-15 08:00 UTC), so the comparison of
        // the whole snapshot below does not hinge on how finely times are stored.
        snapshot.createdAt = snapshot.updatedAt = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
        saved.save(snapshot);
        if (corrupt) {
            // WriteOnly empties the file first, so only "{}" remains: valid JSON with none of the
            // snapshot's fields. The QFile ends with this block, which flushes and closes it
            // before the coordinator reads the path.
            QFile file(saved.filePath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("{}");
        }
        AppCoordinator coordinator;
        QVERIFY(coordinator.goalStack() && coordinator.autonomousState());
        QCOMPARE(coordinator.autonomousState()->baseDirectory(), data.appRoot() + QStringLiteral("/v2"));
        ChatViewModel* chat = coordinator.chatViewModel();
        // The chat holds the one loop, over the app's goal tree.
        QVERIFY(chat->autonomousLoop());
        QCOMPARE(&chat->autonomousLoop()->goalStack(), coordinator.goalStack().get());
        // The two rows expect opposite results: the saved run is waiting to be resumed, the
        // corrupt one is not offered at all.
        QCOMPARE(chat->hasPendingResume(), !corrupt);
        if (!corrupt)
            QCOMPARE(chat->pendingResumeSnapshot(), snapshot);
        // Offering a run leaves its file in place, while the corrupt file must be gone by the time
        // the coordinator is built.
        QCOMPARE(QFile::exists(saved.filePath()), !corrupt);
    }
};

TOVIMBLE_TEST(AppCoordinatorAssistantTest)
#include "AppCoordinatorAssistantTest.moc"

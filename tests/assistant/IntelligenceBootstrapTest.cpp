/*
 * Runs IntelligenceBootstrap::build over collaborators made on the stack and inspects the bundle
 * it returns: which parts exist, which objects they share with the caller and which folders they
 * point at. The tool router and the privacy registry are passed by address, so they are declared
 * before the bundle and outlive it. Tools must be registered before the build, because the scoring
 * router takes its descriptions then, while the build adds further tools to the same router. One
 * test varies the database, the other the folder the agents come from.
 */
#include "agent/PlanExecutionEngine.h"
#include "agent/bootstrap/DifferentiatorsCoordinator.h"
#include "agent/bootstrap/IntelligenceBootstrap.h"
#include "assistant/AssistantToolRouter.h"
#include "assistant/IntelligentToolRouter.h"
#include "assistant/PersonaManager.h"
#include "automation/WorkflowMatcher.h"
#include "automation/WorkflowPatternStore.h"
#include "automation/WorkflowTracker.h"
#include "automation/triggers/TriggerEngine.h"
#include "automation/workflows/WorkflowOrchestrator.h"
#include "collab/AgentCatalog.h"
#include "collab/CollaborationSessionManager.h"
#include "skills/SkillEngine.h"
#include "skills/SkillGapDetector.h"
#include "skills/SkillStore.h"
#include "skills/healing/ToolCallHealer.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"
#include "storage/PrivacyRegistry.h"

#include "../tools/ToolTestSupport.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// The handler returns an empty output, because these tests look at registered names and do not
// depend on a result.
std::shared_ptr<FakeAgentTool> bootstrapTool(const QString& appID, const QStringList& names)
{
    return std::make_shared<FakeAgentTool>(appID, names, [](const AgentToolInput&) { return AgentToolOutput{}; });
}

}  // namespace

// The intelligence bootstrap on its own, with and without the agent
// database.
class IntelligenceBootstrapTest : public QObject {
    Q_OBJECT

private slots:
    void buildsOnTheDatabaseWhenThereIsOne_data()
    {
        QTest::addColumn<bool>("withDatabase");
        QTest::newRow("agent database") << true;
        QTest::newRow("no agent database") << false;
    }

    void buildsOnTheDatabaseWhenThereIsOne()
    {
        QFETCH(bool, withDatabase);
        TestDataFolder data;
        PrivacyRegistry privacy;
        AssistantToolRouter router(nullptr);
        router.register_(bootstrapTool(u"first"_s, {u"web_search"_s, u"summarize"_s}));
        // "summarize" is offered by both tools, so four registered names come down to the three
        // distinct ones expected below.
        router.register_(bootstrapTool(u"second"_s, {u"summarize"_s, u"goal_push"_s}));
        IntelligenceBootstrap::Collaborators collaborators;
        collaborators.toolRouter = &router;
        collaborators.privacyRegistry = &privacy;
        // The event store is built on the same shared database object. In the other row both
        // pointers stay null, which is how the build learns that there is no database.
        if (withDatabase) {
            collaborators.database = std::make_shared<AgentDatabase>();
            collaborators.eventStore = std::make_shared<AgentEventStore>(collaborators.database);
        }
        IntelligenceBundle bundle = IntelligenceBootstrap::build(collaborators);

        // The scoring router knows the tools registered before it, each
        // once; not the tools the bootstrap itself registers.
        QVERIFY(bundle.intelligentRouter);
        QCOMPARE(bundle.intelligentRouter->toolRouter(), &router);
        // The comparison is sensitive to order, so the expected names stand in alphabetical order
        // and not in the order of registration.
        QCOMPARE(bundle.intelligentRouter->toolDescriptions().keys(),
                 (QStringList{u"goal_push"_s, u"summarize"_s, u"web_search"_s}));
        // The handoff tool is in the shared router after the build but absent from the three
        // descriptions above, which shows that the descriptions were taken first.
        QVERIFY(router.availableToolNames().contains(u"collaboration_handoff"_s));

        // Nothing to plan with without settings; the plan engine exists.
        QVERIFY(!bundle.taskPlanner);
        QVERIFY(!bundle.skillAuthor);
        QVERIFY(bundle.planEngine);
        QCOMPARE(bundle.planEngine->toolRouter(), &router);

        QVERIFY(bundle.skillStore && bundle.skillEngine);
        // The path lies under the test data folder although that folder is not passed to the
        // build, so `data` has to exist before the build runs.
        QCOMPARE(bundle.skillStore->baseDir(), data.appRoot() + u"/v2/Skills"_s);
        QCOMPARE(bundle.skillEngine->gapDetector->router, &router);
        QVERIFY(bundle.workflowMatcher && bundle.workflowTracker && bundle.workflowPatternStore);

        // Self-healing and the personas always; triggers and workflows only
        // over the database.
        DifferentiatorsCoordinator& differentiators = *bundle.differentiators;
        QVERIFY(differentiators.healingExecutor() && differentiators.personaManager());
        // Comparing the pointer as a bool checks both directions: present with the database,
        // absent without it.
        QCOMPARE(bool(differentiators.triggerEngine()), withDatabase);
        QCOMPARE(bool(differentiators.workflowOrchestrator()), withDatabase);
        // The guard keeps the row without a database from dereferencing a null trigger engine.
        if (withDatabase)
            QVERIFY(differentiators.triggerEngine()->isRunning());

        QVERIFY(bundle.collaborationManager);
        QCOMPARE(bundle.collaborationManager->catalog(), bundle.agentCatalog);
    }

    // The catalogue copies its first agents from the app's resources, or,
    // when that folder is missing, reads its own folder.
    void theAgentsComeFromTheResourcesWhenThereAreAny()
    {
        TestDataFolder data;
        QTemporaryDir bundled;
        const QString agentsFolder = data.appRoot() + u"/v2/Agents"_s;
        // Each pair is the folder handed in and the source expected back: an existing folder is
        // kept as it is, a missing one is replaced by the agents folder.
        const QList<std::pair<QString, QString>> cases{
            {bundled.path(), bundled.path()},
            {bundled.filePath(u"missing"_s), agentsFolder},
        };
        // Router and registry are made anew for each case, so tools registered by the first build
        // cannot reach the second.
        for (const auto& [source, expected] : cases) {
            PrivacyRegistry privacy;
            AssistantToolRouter router(nullptr);
            IntelligenceBootstrap::Collaborators collaborators;
            collaborators.toolRouter = &router;
            collaborators.privacyRegistry = &privacy;
            collaborators.agentsSourceDirectory = source;
            IntelligenceBundle bundle = IntelligenceBootstrap::build(collaborators);
            // The catalogue's own folder is the same in both cases; the choice affects just the
            // source.
            QCOMPARE(bundle.agentCatalog->agentsDirectory(), agentsFolder);
            QCOMPARE(bundle.agentCatalog->sourceDirectory(), std::optional<QString>(expected));
        }
    }
};

TOVIMBLE_TEST(IntelligenceBootstrapTest)
#include "IntelligenceBootstrapTest.moc"

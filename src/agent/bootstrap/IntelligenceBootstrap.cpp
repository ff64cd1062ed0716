/*
 * Wires the services that choose tools, plan, learn and collaborate into one bundle, and hands
 * several of them to the chat's assistant service and the tool router. The order in build()
 * matters: the scoring router comes first because the skill engine and the differentiators take
 * it, and skills come before workflows because promotion needs the skill services. Skill loading,
 * the agent catalogue and trigger polling carry on after build() has set them going, so their
 * callbacks hold weak references.
 */
#include "agent/bootstrap/IntelligenceBootstrap.h"

#include "agent/ModelTaskPlanner.h"
#include "agent/PlanExecutionEngine.h"
#include "agent/bootstrap/DifferentiatorsCoordinator.h"
#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "assistant/IntelligentToolRouter.h"
#include "assistant/PersonaManager.h"
#include "automation/DesktopNotificationManager.h"
#include "automation/WorkflowMatcher.h"
#include "automation/WorkflowPatternStore.h"
#include "automation/WorkflowSkillPromoter.h"
#include "automation/WorkflowTracker.h"
#include "automation/triggers/TriggerEngine.h"
#include "collab/AgentCatalog.h"
#include "collab/CollaborationHandoffTool.h"
#include "collab/CollaborationSessionManager.h"
#include "core/AppSupportDirectory.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "memory/MemoryGraphStore.h"
#include "memory/MemoryVectorStore.h"
#include "providers/StructuredOutputRepair.h"
#include "settings/TovimbleSettingsStore.h"
#include "skills/SkillAuthor.h"
#include "skills/SkillEngine.h"
#include "skills/SkillGapDetector.h"
#include "skills/SkillRetriever.h"
#include "skills/SkillStore.h"
#include "skills/SkillValidator.h"
#include "skills/healing/ToolCallHealer.h"

#include <QDir>
#include <QPointer>
#include <QTimer>

// These four are defined here because the header only forward-declares the types held by
// unique_ptr, and destroying those members needs the complete types included above.
IntelligenceBundle::IntelligenceBundle() = default;
IntelligenceBundle::~IntelligenceBundle() = default;
IntelligenceBundle::IntelligenceBundle(IntelligenceBundle&&) noexcept = default;
IntelligenceBundle& IntelligenceBundle::operator=(IntelligenceBundle&&) noexcept = default;

namespace IntelligenceBootstrap {

namespace {

// The task planner over the tools the router offers when it plans, those
// registered after start-up (the workspace's, the plan tools) among them.
std::shared_ptr<TaskPlanner> makePlanner(const Collaborators& collaborators)
{
    // The planner needs the settings, the network session and the credentials together; with any
    // one missing there is no planner, and the bundle's field stays null.
    if (!collaborators.settingsStore || !collaborators.session || !collaborators.credentials)
        return nullptr;
    // Guarded, because the planner keeps the lambda below and may outlive the router.
    const QPointer<AssistantToolRouter> offered = collaborators.toolRouter;
    auto planner = std::make_shared<ModelTaskPlanner>(
        *collaborators.settingsStore, *collaborators.session, *collaborators.credentials,
        collaborators.permissionMatrix,
        [offered] {
            QList<ToolSummary> tools;
            // A router that is gone yields an empty list. The names are read on each call, so a
            // tool registered after build() shows up in the next plan.
            for (const QString& name : offered ? offered->availableToolNames() : QStringList()) {
                const ToolRouteEntry entry = IntelligentToolRouter::entryForToolName(name);
                // The last field is true when the entry names no entity types.
                tools.append(ToolSummary{entry.name, entry.description, entry.entityTypes.isEmpty()});
            }
            return tools;
        },
        collaborators.apiGateway);
    planner->setRepairService(collaborators.outputRepair);
    planner->setModelCallMeter(collaborators.meter);
    return planner;
}

// Learned skills ("v2/Skills"): each offered as a tool "skill_<name>" on
// the router, run through the user's model, listed in the system prompt's
// catalogue while self-learning is on.
void buildSkills(const Collaborators& collaborators, IntelligenceBundle& bundle)
{
    bundle.skillStore = std::make_shared<SkillStore>();
    // Same three conditions as the planner. Without them the author stays null, and that null is
    // passed on to the engine and the validator below.
    if (collaborators.settingsStore && collaborators.session && collaborators.credentials) {
        bundle.skillAuthor = std::make_shared<SkillAuthor>(*collaborators.settingsStore, *collaborators.session,
                                                           *collaborators.credentials, collaborators.apiGateway);
        bundle.skillAuthor->setModelCallMeter(collaborators.meter);
    }
    bundle.skillEngine = std::make_shared<SkillEngine>(bundle.skillStore, bundle.skillAuthor,
                                                       collaborators.settingsStore, collaborators.database,
                                                       bundle.intelligentRouter);
    bundle.skillEngine->setVectorStore(collaborators.vectorStore);
    bundle.skillEngine->gapDetector = std::make_shared<SkillGapDetector>(
        collaborators.eventStore, collaborators.memoryGraph, collaborators.toolRouter);
    bundle.skillRetriever = std::make_shared<SkillRetriever>(bundle.skillStore);
    // The prompt lists what the engine offers: a skill it refused is not one.
    bundle.skillRetriever->setOffered([engine = std::weak_ptr<SkillEngine>(bundle.skillEngine)](const QString& id) {
        // Held weakly: the engine's onSkillsChanged below refers back to the retriever, and strong
        // references both ways would keep the two alive for good. Once the engine is gone, no
        // skill counts as offered.
        const std::shared_ptr<SkillEngine> live = engine.lock();
        return live && live->loadedSkill(id).has_value();
    });
    bundle.skillValidator = std::make_shared<SkillValidator>(bundle.skillEngine, bundle.skillAuthor);
    bundle.skillEngine->attachToRouter(collaborators.toolRouter);
    const std::weak_ptr<SkillRetriever> retriever = bundle.skillRetriever;
    // A load that finishes after the app is gone still calls this.
    const QPointer<TovimbleSettingsStore> settings = collaborators.settingsStore;
    // Captures the two guarded pointers rather than `collaborators` or `bundle`, which are
    // references into build() and are no longer valid when a later load calls this.
    bundle.skillEngine->onSkillsChanged = [retriever, settings] {
        const std::shared_ptr<SkillRetriever> catalogue = retriever.lock();
        // An absent settings store counts as self-learning on. For example, with a live retriever
        // and a null `settings` the catalogue is published, while a live store with
        // selfLearningEnabled false skips it.
        if (catalogue && (!settings || settings->settings().selfLearningEnabled))
            runDetached(publishSkillCatalog(catalogue, true), lcLearning, QStringLiteral("SkillRetriever: catalogue"));
    };
    // Started last, so that the router, the gap detector and the change callback are in place
    // however soon the load reports its skills.
    runDetached(bundle.skillEngine->loadSkills(), lcAssistant, QStringLiteral("SkillEngine: loading"));
}

// Learned workflows: finished turns' tool sequences become patterns,
// offered again for similar messages and, after three uses, promoted to
// validated skills.
void buildWorkflows(const Collaborators& collaborators, IntelligenceBundle& bundle)
{
    bundle.workflowPatternStore =
        std::make_shared<WorkflowPatternStore>(appSupportDirectory(QStringLiteral("v2/Workflows")));
    bundle.workflowMatcher = std::make_shared<WorkflowMatcher>(bundle.workflowPatternStore, collaborators.vectorStore);
    bundle.workflowTracker = std::make_unique<WorkflowTracker>(bundle.workflowPatternStore, collaborators.vectorStore);
    // Promotion writes skills through the author, so without one the tracker gets no promoter.
    // This is why buildSkills must have run first: it fills the four skill members used here.
    if (bundle.skillAuthor)
        bundle.workflowTracker->setPromoter(std::make_shared<WorkflowSkillPromoter>(
            bundle.skillAuthor, bundle.skillStore, bundle.skillValidator, bundle.skillEngine,
            bundle.workflowPatternStore));
    // The raw pointer stays valid when the bundle is moved, since moving a unique_ptr hands over
    // ownership without relocating the tracker.
    if (AssistantService* service = collaborators.assistantService)
        service->delegates().add(bundle.workflowTracker.get());
    if (collaborators.useWorkflowMatcher)
        collaborators.useWorkflowMatcher(bundle.workflowMatcher);
}

// The specialist agents: the catalogue, the sessions and their tools.
void buildCollaboration(const Collaborators& collaborators, IntelligenceBundle& bundle)
{
    const QString agentsFolder = appSupportDirectory(QStringLiteral("v2/Agents"));
    QString source = collaborators.agentsSourceDirectory;
    if (source.isEmpty())
        source = QString::fromLatin1(AgentCatalog::kBundledAgentsDirectory);
    // Checks whichever folder was chosen above, so a given directory that does not exist falls
    // back straight to agentsFolder, not to the bundled one. In that case the catalogue gets the
    // same path for both arguments.
    if (!QDir(source).exists())
        source = agentsFolder;
    bundle.agentCatalog = std::make_shared<AgentCatalog>(agentsFolder, source);
    // The registry is dereferenced without a check, so it must not be null even when there is no
    // chat.
    bundle.collaborationManager = std::make_shared<CollaborationSessionManager>(
        bundle.agentCatalog, collaborators.eventStore, *collaborators.privacyRegistry);
    if (AssistantService* service = collaborators.assistantService)
        service->collaborators().collaborationManager = bundle.collaborationManager;
    if (collaborators.useCollaboration)
        collaborators.useCollaboration(bundle.collaborationManager);
    collaborators.toolRouter->register_(std::make_shared<CollaborationHandoffTool>(bundle.collaborationManager));
    // The zero timer defers the load to the event loop, so the catalogue is not yet loaded when
    // build() returns. With the catalogue as context object, the call is dropped if it is
    // destroyed first.
    QTimer::singleShot(0, bundle.agentCatalog.get(), &AgentCatalog::load);
}

}  // namespace

IntelligenceBundle build(const Collaborators& collaborators)
{
    AssistantToolRouter* router = collaborators.toolRouter;
    IntelligenceBundle bundle;

    // The tool scoring router knows the tools registered up to here.
    bundle.intelligentRouter = std::make_shared<IntelligentToolRouter>(router, collaborators.eventStore);
    // Runs before the collaboration handoff tool is registered further down, so that tool is not
    // among these entries. The planner differs: it asks the router again each time it plans.
    bundle.intelligentRouter->addEntriesForAvailableTools();

    bundle.taskPlanner = makePlanner(collaborators);
    bundle.planEngine = std::make_unique<PlanExecutionEngine>(router, collaborators.permissionMatrix,
                                                              collaborators.eventStore);

    // Needs bundle.intelligentRouter, and must come before buildWorkflows, which reads the skill
    // author, store, validator and engine from the bundle.
    buildSkills(collaborators, bundle);
    buildWorkflows(collaborators, bundle);

    // Self-healing of failed calls, the personas, the trigger rules and the
    // simulated services (on no router).
    bundle.differentiators = std::make_unique<DifferentiatorsCoordinator>(
        collaborators.database, router, collaborators.eventStore, bundle.intelligentRouter);
    if (AssistantService* service = collaborators.assistantService) {
        // A reference into the service, so the assignments below take effect there directly. The
        // service shares ownership of these three with the bundle.
        AssistantServiceCollaborators& assistant = service->collaborators();
        assistant.intelligentRouter = bundle.intelligentRouter;
        assistant.healingExecutor = bundle.differentiators->healingExecutor();
        assistant.personaManager = bundle.differentiators->personaManager();
    }

    buildCollaboration(collaborators, bundle);

    // Stored trigger rules, checked every minute on the engine's worker;
    // the workflows and tool calls they start run unattended on the router,
    // and their notices reach the desktop.
    if (TriggerEngine* triggers = bundle.differentiators->triggerEngine()) {
        // Without a notification manager the triggers still start, only with no notifier. The
        // manager is captured weakly, so the engine does not prolong its life and a notice that
        // arrives after it is gone is dropped.
        if (const std::shared_ptr<DesktopNotificationManager> notices = collaborators.notificationManager) {
            triggers->setNotifier([weakNotices = std::weak_ptr(notices)](const QString& title, const QString& body) {
                if (const std::shared_ptr<DesktopNotificationManager> still = weakNotices.lock())
                    still->post(title, body);
            });
        }
        // Comes after setNotifier, so the first check already finds the notifier in place.
        triggers->start(triggerPollingSeconds);
    }
    // Pointers handed out above stay valid through this return, because the bundle owns its
    // services by smart pointer and only the pointers move.
    return bundle;
}

}  // namespace IntelligenceBootstrap

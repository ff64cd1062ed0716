#include "agent/bootstrap/VerificationBootstrap.h"

#include "agent/PlanFileToolProvider.h"
#include "agent/VerificationGate.h"
#include "agent/VerifyCompletionTool.h"
#include "agent/WorkspaceGroundingChecker.h"
#include "agent/WorkspacePlanFileManager.h"
#include "agent/runner/PhasedTaskRunner.h"
#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "core/Logging.h"
#include "providers/ModelCallMeter.h"
#include "replay/TestHarness.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/AgentEventStore.h"
#include "vm/apps/ide/IDEWorkspace.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/codeact/CodeActExecutor.h"
#include "vm/codeact/CodeActTool.h"
#include "workspace/WorkspaceOrganizer.h"

VerificationBundle::VerificationBundle() = default;
VerificationBundle::~VerificationBundle() = default;
VerificationBundle::VerificationBundle(VerificationBundle&&) noexcept = default;
VerificationBundle& VerificationBundle::operator=(VerificationBundle&&) noexcept = default;

namespace VerificationBootstrap {

namespace {

// The harness's project: the code editor's, or one of its own; until a
// folder is opened there, the workspace root of the settings.
std::shared_ptr<IDEWorkspace> testProject(const Collaborators& collaborators)
{
    TovimbleSettingsStore* settings = collaborators.settingsStore;
    IDEWorkspace::RootSource settingsRoot = [settings] {
        // A refused root (an older settings file may hold one) is never
        // a project: git would init and commit there.
        const QString root = settings ? settings->settings().workspaceRoot.trimmed() : QString();
        return root.isEmpty() || !WorkspaceOrganizer::rootProblem(root).isEmpty() ? QString() : root;
    };
    if (std::shared_ptr<IDEWorkspace> project = collaborators.codeProject) {
        project->setFallbackRoot(std::move(settingsRoot));
        return project;
    }
    return std::make_shared<IDEWorkspace>(collaborators.linuxBridge, std::move(settingsRoot));
}

}  // namespace

VerificationBundle build(const Collaborators& collaborators)
{
    VerificationBundle bundle;
    LinuxBridge* bridge = collaborators.linuxBridge;
    AssistantToolRouter* router = collaborators.toolRouter;

    // The chat's replies are checked against the workspace and the event log.
    if (AssistantService* service = collaborators.assistantService) {
        auto checker = std::make_shared<WorkspaceGroundingChecker>(*collaborators.settingsStore, *collaborators.session,
                                                                   *collaborators.credentials,
                                                                   collaborators.groundingLessonsFile);
        checker->setEventStore(collaborators.eventStore);
        checker->setModelCallMeter(collaborators.meter);
        if (bridge)
            checker->setLinuxBridge(bridge);
        else
            qCCritical(lcVm, "linuxBridge is nil — grounding checker will not be able to verify file claims");
        service->collaborators().groundingChecker = std::move(checker);
    }

    // The plan file goes into the workspace; the model reads and updates
    // it through the plan tools.
    if (bridge)
        collaborators.planFileManager->setLinuxBridge(bridge);
    router->register_(std::make_shared<PlanFileToolProvider>(collaborators.planFileManager));

    // The "/auto" runner splits its requests into phases with the same planner.
    if (collaborators.taskRunner && collaborators.taskPlanner)
        collaborators.taskRunner->setPlanner(PhasedTaskRunner::plannerOver(collaborators.taskPlanner));
    // The workspace project's test suite, measured against the session's
    // baseline: for the autonomous loop, the system prompt and the pill.
    if (bridge) {
        bundle.testHarness = std::make_shared<TestHarness>(testProject(collaborators), bridge);
        bundle.testHarness->setEventStore(collaborators.eventStore);
        if (AssistantService* service = collaborators.assistantService)
            service->collaborators().testHarness = bundle.testHarness;
        if (collaborators.useTestHarness)
            collaborators.useTestHarness(bundle.testHarness);
    } else {
        qCCritical(lcVm, "Linux bridge not available — test harness disabled. WorkspaceBootstrap may have failed.");
    }

    // CodeAct: Python blocks in the guest that call the router's tools.
    if (bridge) {
        bundle.codeActExecutor = std::make_unique<CodeActExecutor>(bridge, router, collaborators.eventStore);
        router->register_(std::make_shared<CodeActTool>(bundle.codeActExecutor.get(), collaborators.vmState));
        if (collaborators.useCodeActExecutor)
            collaborators.useCodeActExecutor(bundle.codeActExecutor.get());
    } else {
        qCCritical(lcVm, "Linux bridge not available — CodeAct executor disabled.");
    }

    // Completion claims are checked in the guest and over HTTP before an
    // autonomous task counts as done; the model submits them through
    // verify_completion, registered also without a guest.
    bundle.verificationGate = std::make_shared<VerificationGate>();
    bundle.verificationGate->setURLSession(collaborators.session);
    bundle.verificationGate->setLinuxBridge(bridge);
    bundle.verificationGate->setVMState(collaborators.vmState);
    bundle.verificationGate->setEventStore(collaborators.eventStore);
    router->register_(std::make_shared<VerifyCompletionTool>(bundle.verificationGate.get()));
    return bundle;
}

}  // namespace VerificationBootstrap

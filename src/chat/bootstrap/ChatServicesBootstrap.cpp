/*
 * Builds the services around the chat and hands them by setter to the tool router, the chat view
 * model and the chat's turn engine. Two optional collaborators decide how much is built: the
 * settings store gates whatever needs the user's model, and the chat gates the judges and the turn
 * engine's wiring. The bundle shares ownership of the main services with their users. The tool
 * router is needed in every case, since tools are registered on it first.
 */
#include "chat/bootstrap/ChatServicesBootstrap.h"

#include "agent/CalibratorLessonsStore.h"
#include "agent/ModelSelfCritique.h"
#include "agent/ModelUncertaintyCalibrator.h"
#include "agent/WorkspacePlanFileManager.h"
#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "automation/DesktopNotificationManager.h"
#include "chat/ChatViewModel.h"
#include "core/AppSupportDirectory.h"
#include "core/Logging.h"
#include "cost/CostGovernorService.h"
#include "cost/TaskTokenBudgetService.h"
#include "providers/APIGateway.h"
#include "providers/ModelCallMeter.h"
#include "providers/StructuredOutputArgumentRepair.h"
#include "providers/StructuredOutputRepair.h"
#include "replay/ReplayFileStore.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/AgentEventStore.h"
#include "tools/ContentGenerationTool.h"
#include "tools/SummarizationTool.h"
#include "tools/ToolCacheInvalidateTool.h"
#include "tools/WebSearchTool.h"
#include "vm/desktop/VMState.h"

#include <QDBusConnection>

// The special members are defaulted in this file, as the header only forward-declares the services
// the bundle holds.
ChatServicesBundle::ChatServicesBundle() = default;
ChatServicesBundle::~ChatServicesBundle() = default;
ChatServicesBundle::ChatServicesBundle(ChatServicesBundle&&) noexcept = default;
ChatServicesBundle& ChatServicesBundle::operator=(ChatServicesBundle&&) noexcept = default;

namespace ChatServicesBootstrap {

namespace {

// Gives each consumer its own credentials object, all built over the same shared keychain helper
// and OAuth manager. A null manager is passed on as it is.
ProviderCredentials credentialsOf(const Collaborators& collaborators)
{
    return ProviderCredentials(KeychainHelper::shared(), collaborators.oauthManager);
}

// Web search reads DuckDuckGo unless the user keeps a search service's key
// in the keyring; writing and summarising call the user's model with the
// credentials a turn uses.
void registerCallingTools(const Collaborators& collaborators)
{
    AssistantToolRouter* router = collaborators.toolRouter;
    router->register_(collaborators.webSearch);
    // Without settings these two tools are left out, while web search and cache invalidation are
    // still registered. With settings, the session must not be null, as it is dereferenced for
    // both tools.
    if (TovimbleSettingsStore* store = collaborators.settingsStore) {
        auto contentGeneration = std::make_shared<ContentGenerationTool>(
            *store, *collaborators.session, credentialsOf(collaborators), collaborators.apiGateway);
        auto summarization = std::make_shared<SummarizationTool>(*store, *collaborators.session,
                                                                 credentialsOf(collaborators), collaborators.apiGateway);
        // The meter is set before registration because registering moves the local pointers away,
        // and they must not be used after that.
        contentGeneration->setModelCallMeter(collaborators.meter);
        summarization->setModelCallMeter(collaborators.meter);
        router->register_(std::move(contentGeneration));
        router->register_(std::move(summarization));
    }
    // This tool is handed the very router it is registered on, as a raw pointer.
    router->register_(std::make_shared<ToolCacheInvalidateTool>(router));
}

// The chat rates its replies with the user's model, repairing unreadable
// ratings; clarifying questions at the end of a reply are judged, and the
// needless ones answered by an assumption.
std::shared_ptr<ModelUncertaintyCalibrator> buildJudges(const Collaborators& collaborators,
                                                        const std::shared_ptr<StructuredOutputRepair>& repair)
{
    // Store and chat are dereferenced unchecked, so build calls this only after testing both. The
    // session must be present too.
    TovimbleSettingsStore& store = *collaborators.settingsStore;
    ChatViewModel& chat = *collaborators.chat;
    auto critic = std::make_shared<ModelSelfCritique>(store, *collaborators.session, credentialsOf(collaborators),
                                                      collaborators.apiGateway);
    critic->setRepairService(repair);
    critic->setModelCallMeter(collaborators.meter);
    // The critic is moved into the chat and is not kept in the bundle, unlike the calibrator,
    // which is returned for it.
    chat.setCritiqueService(std::move(critic));
    auto lessons = std::make_shared<CalibratorLessonsStore>(appSupportDirectory(QStringLiteral("v2/Uncertainty")));
    auto calibrator = std::make_shared<ModelUncertaintyCalibrator>(
        store, *collaborators.session, credentialsOf(collaborators), lessons, collaborators.apiGateway);
    calibrator->setRepairService(repair);
    calibrator->setModelCallMeter(collaborators.meter);
    chat.setUncertaintyCalibrator(calibrator);
    // The calibrator and the chat get the same lessons store, not one each over the same folder.
    // The move comes last because the calibrator's construction above still needed the pointer.
    chat.setLessonsStore(std::move(lessons));
    return calibrator;
}

}  // namespace

ChatServicesBundle build(const Collaborators& collaborators)
{
    ChatServicesBundle bundle;
    ChatViewModel* chat = collaborators.chat;
    registerCallingTools(collaborators);

    bundle.planFileManager = std::make_shared<WorkspacePlanFileManager>();
    // The plan manager is built either way; without a chat it is reachable only through the
    // bundle.
    if (chat)
        chat->setPlanFileManager(bundle.planFileManager);

    if (TovimbleSettingsStore* store = collaborators.settingsStore) {
        bundle.outputRepair = std::make_shared<StructuredOutputRepair>(
            *store, *collaborators.session, collaborators.eventStore, credentialsOf(collaborators), 2);
        bundle.outputRepair->setModelCallMeter(collaborators.meter);
        // The router gets an adapter around the bundle's own repair service, so repaired tool
        // arguments and repaired ratings go through one instance with one meter.
        collaborators.toolRouter->setRepairService(
            std::make_shared<StructuredOutputArgumentRepair>(bundle.outputRepair));
        // A chat alone is not enough, since the judges need the settings store as well; in either
        // other case the bundle's calibrator stays null.
        if (chat)
            bundle.uncertaintyCalibrator = buildJudges(collaborators, bundle.outputRepair);
    } else {
        qCWarning(lcAssistant, "AppCoordinator: no output repair without a settings store");
    }

    // The service is null exactly when the chat is. The early return then leaves the notification
    // manager and the replay store null, so users of the bundle must check them.
    AssistantService* service = chat ? &chat->assistantService() : nullptr;
    if (!service)
        return bundle;
    service->setOAuthManager(collaborators.oauthManager);
    // A reference to the service's own collaborators, so each assignment below changes the live
    // service. A copy here would lose them all.
    AssistantServiceCollaborators& turn = service->collaborators();
    turn.apiGateway = collaborators.apiGateway;
    turn.eventStore = collaborators.eventStore;
    turn.vmState = collaborators.vmState;
    turn.costGovernor = collaborators.costGovernor;
    turn.taskTokenBudget = collaborators.taskTokenBudget;
    turn.editSnapshotStore = collaborators.editSnapshotStore;
    // Turns that run long tell the desktop once past their threshold.
    bundle.notificationManager = std::make_shared<DesktopNotificationManager>(QDBusConnection::sessionBus());
    turn.notificationManager = bundle.notificationManager;
    // Only the chat's own turns are recorded: the services of sub-agents,
    // research slots, team roles and mocked replays get no store.
    bundle.replayStore = std::make_shared<ReplayFileStore>(appSupportDirectory(QStringLiteral("v2/Replays")));
    turn.replayStore = bundle.replayStore;
    // The chat and its turn engine must share one store object, the one the bundle also keeps.
    chat->setReplayStore(bundle.replayStore);
    return bundle;
}

}  // namespace ChatServicesBootstrap

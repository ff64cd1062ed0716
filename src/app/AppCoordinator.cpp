#include "app/AppCoordinator.h"

#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "assistant/IntelligentToolRouter.h"
#include "assistant/PermissionMatrix.h"
#include "assistant/PersonaManager.h"
#include "chat/ChatViewModel.h"
#include "conversation/ConversationSearchIndex.h"
#include "conversation/ConversationStore.h"
#include "conversation/PrivacyRegistry.h"
#include "core/AppSupportDirectory.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "providers/StructuredOutputArgumentRepair.h"
#include "settings/SetupViewModel.h"
#include "storage/AgentDatabase.h"
#include "tools/ToolCacheInvalidateTool.h"
#include "vm/bootstrap/VMFirewall.h"
#include "vm/bootstrap/WorkspaceBootstrap.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "vm/views/VMReadinessViewModel.h"

#include <QNetworkAccessManager>

AppCoordinator::AppCoordinator(QObject* parent)
    : QObject(parent), m_session(std::make_unique<QNetworkAccessManager>()), m_privacyRegistry(PrivacyRegistry::shared())
{
    // Settings and profiles come first: every later service reads them.
    try {
        m_settingsStore = std::make_unique<TovimbleSettingsStore>(appSupportDirectory(QStringLiteral("v2")),
                                                                  KeychainHelper::shared());
    } catch (const std::exception& error) {
        qCCritical(lcStorage) << "AppCoordinator: the settings store could not be built —" << error.what();
    }

    // Conversations: the folder, its search index and the store over both.
    const QString conversationsDir = appSupportDirectory(QStringLiteral("v2/Conversations"));
    m_conversationSearchIndex = std::make_unique<ConversationSearchIndex>(conversationsDir);
    // Rows of files changed since the last run are redone off this thread.
    m_conversationSearchIndex->enqueueCatchUp();
    m_conversationStore =
        std::make_unique<ConversationStore>(conversationsDir, *m_conversationSearchIndex, m_privacyRegistry);

    // The workspace desktop's state; the guest and its bridge come later.
    m_vmState = std::make_shared<VMState>();

    // Sign-in with OAuth; tokens come from the keyring.
    m_oauthManager = std::make_unique<OAuthManager>(*m_session, KeychainHelper::shared());
    m_oauthManager->setSettingsStore(m_settingsStore.get());

    // The agent database and its event log. Without them the app still
    // runs; every service that takes them then works without.
    try {
        m_agentDatabase = std::make_shared<AgentDatabase>();
        m_eventStore = std::make_shared<AgentEventStore>(m_agentDatabase);
    } catch (const std::exception& error) {
        qCWarning(lcStorage, "Failed to initialize agent database: %s", error.what());
        m_agentDatabase.reset();
        m_eventStore.reset();
    }

    // The permission rules, shared by every tool router.
    m_permissionMatrix = std::make_shared<PermissionMatrix>();
    m_permissionMatrix->setShadowModeSource(m_vmState);

    // The guard of whole-answer service calls, with its rate-limited services.
    m_apiGateway = std::make_unique<APIGateway>(*m_session, m_eventStore);
    m_apiGateway->registerService(QStringLiteral("llm"), 30);
    for (const char* search : {"brave_search", "tavily", "serper"})
        m_apiGateway->registerService(QString::fromLatin1(search), 20);

    // The chat view model, which builds the chat's tool router and
    // assistant service. Without someone to approve calls, confirm and
    // restricted tools are refused.
    if (m_settingsStore) {
        m_chatViewModel = std::make_unique<ChatViewModel>(*m_settingsStore, *m_conversationStore, m_eventStore,
                                                          m_permissionMatrix, *m_session, KeychainHelper::shared(),
                                                          m_privacyRegistry);
        // The first-run setup moves the root view to the chat once.
        connect(m_settingsStore.get(), &TovimbleSettingsStore::settingsChanged, m_chatViewModel.get(), [this] {
            if (m_settingsStore->settings().hasCompletedSetup)
                m_chatViewModel->setPhase(ChatViewModel::AppPhase::chat);
        });
        m_setupViewModel = std::make_unique<SetupViewModel>(
            *m_settingsStore, m_oauthManager.get(), KeychainHelper::shared(), *m_session,
            [this] { m_chatViewModel->setPhase(ChatViewModel::AppPhase::chat); });
    } else {
        qCWarning(lcAssistant, "AppCoordinator: no chat view model without a settings store");
        m_bareToolRouter = std::make_unique<AssistantToolRouter>(nullptr);
        m_bareToolRouter->setPermissionMatrix(m_permissionMatrix);
        m_bareToolRouter->setEventStore(m_eventStore);
    }
    AssistantToolRouter* router = toolRouter();
    router->setShadowModeSource(m_vmState);
    router->register_(std::make_shared<ToolCacheInvalidateTool>(router));

    // The services that choose: the tool scoring router, which knows the
    // tools registered up to here, and the expert personas.
    m_intelligentRouter = std::make_shared<IntelligentToolRouter>(router, m_eventStore);
    m_intelligentRouter->addEntriesForAvailableTools();
    m_personaManager = std::make_shared<PersonaManager>();

    // Repair of model output that should be JSON, with the credentials a turn uses.
    if (m_settingsStore) {
        m_outputRepair = std::make_shared<StructuredOutputRepair>(
            *m_settingsStore, *m_session, m_eventStore, ProviderCredentials(KeychainHelper::shared(), m_oauthManager.get()),
            2);
        router->setRepairService(std::make_shared<StructuredOutputArgumentRepair>(m_outputRepair));
    } else {
        qCWarning(lcAssistant, "AppCoordinator: no output repair without a settings store");
    }

    // The chat's turn engine and the services around it.
    if (AssistantService* service = assistantService()) {
        service->setOAuthManager(m_oauthManager.get());
        AssistantServiceCollaborators& collaborators = service->collaborators();
        collaborators.apiGateway = m_apiGateway.get();
        collaborators.eventStore = m_eventStore;
        collaborators.personaManager = m_personaManager;
        collaborators.intelligentRouter = m_intelligentRouter;
        collaborators.vmState = m_vmState;
    }

    // Workspace: the guest, its boot images and the bridge; nothing boots
    // here.
    try {
        m_linuxBridge = WorkspaceBootstrap::makeBundle(*m_vmState).linuxBridge;
    } catch (const std::exception& error) {
        qCCritical(lcVm) << "AppCoordinator: Linux bridge not available —" << error.what();
    }
    if (m_linuxBridge)
        m_vmFirewall = std::make_unique<VMFirewall>(m_linuxBridge.get());

    // View models of the root view.
    m_vmReadiness = std::make_unique<VMReadinessViewModel>(m_vmState.get());

    // Background work once everything is built. The firewall's first run
    // boots the guest.
    if (m_vmFirewall)
        runDetached(m_vmFirewall->applyDefaultRules(), lcVm, QStringLiteral("VMFirewall: start-up rules"));
}

AppCoordinator::~AppCoordinator() = default;

AssistantToolRouter* AppCoordinator::toolRouter() const
{
    return m_chatViewModel ? &m_chatViewModel->toolRouter() : m_bareToolRouter.get();
}

AssistantService* AppCoordinator::assistantService() const
{
    return m_chatViewModel ? &m_chatViewModel->assistantService() : nullptr;
}

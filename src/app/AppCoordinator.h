#pragma once

#include "providers/APIGateway.h"
#include "providers/OAuthManager.h"
#include "providers/StructuredOutputRepair.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/AgentEventStore.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>

class AgentDatabase;
class AssistantService;
class AssistantToolRouter;
class ChatViewModel;
class ConversationSearchIndex;
class ConversationStore;
class IntelligentToolRouter;
class LinuxBridge;
class PermissionMatrix;
class PersonaManager;
class PrivacyRegistry;
class SetupViewModel;
class QNetworkAccessManager;
class VMFirewall;
class VMReadinessViewModel;
class VMState;
Q_MOC_INCLUDE("chat/ChatViewModel.h")
Q_MOC_INCLUDE("settings/SetupViewModel.h")
Q_MOC_INCLUDE("vm/desktop/VMState.h")
Q_MOC_INCLUDE("vm/views/VMReadinessViewModel.h")

// The composition root of the windowed app: builds every service once, in a
// fixed order, hands each the services built before it, and owns them all
// for the life of the app.
class AppCoordinator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built once by the app")
    Q_PROPERTY(TovimbleSettingsStore* settingsStore READ settingsStore CONSTANT)
    // Null when the agent database could not be opened.
    Q_PROPERTY(AgentEventStore* eventStore READ eventStoreObject CONSTANT)
    Q_PROPERTY(OAuthManager* oauthManager READ oauthManager CONSTANT)
    Q_PROPERTY(APIGateway* apiGateway READ apiGateway CONSTANT)
    Q_PROPERTY(VMState* vmState READ vmState CONSTANT)
    Q_PROPERTY(VMReadinessViewModel* vmReadiness READ vmReadiness CONSTANT)
    // Null only when there is no settings store.
    Q_PROPERTY(ChatViewModel* chatViewModel READ chatViewModel CONSTANT)
    // The first-run setup; null only when there is no settings store.
    Q_PROPERTY(SetupViewModel* setupViewModel READ setupViewModel CONSTANT)

public:
    explicit AppCoordinator(QObject* parent = nullptr);
    ~AppCoordinator() override;

    // Null only when it could not be built (logged).
    TovimbleSettingsStore* settingsStore() const { return m_settingsStore.get(); }

    VMState* vmState() const { return m_vmState.get(); }
    // The same state, for the services that hold it weakly.
    const std::shared_ptr<VMState>& sharedVMState() const { return m_vmState; }
    // Empty when the workspace could not be built.
    LinuxBridge* linuxBridge() const { return m_linuxBridge.get(); }
    // The readiness panel's model over the workspace state.
    VMReadinessViewModel* vmReadiness() const { return m_vmReadiness.get(); }

    // The one conversation store every component shares.
    ConversationStore* conversationStore() const { return m_conversationStore.get(); }
    PrivacyRegistry& privacyRegistry() const { return m_privacyRegistry; }

    // Both empty when the agent database could not be opened.
    const std::shared_ptr<AgentDatabase>& agentDatabase() const { return m_agentDatabase; }
    const std::shared_ptr<AgentEventStore>& eventStore() const { return m_eventStore; }
    AgentEventStore* eventStoreObject() const { return m_eventStore.get(); }

    // The app's HTTP client, shared by every service that calls out.
    QNetworkAccessManager& session() const { return *m_session; }
    OAuthManager* oauthManager() const { return m_oauthManager.get(); }
    APIGateway* apiGateway() const { return m_apiGateway.get(); }
    // Null when there is no settings store to read the provider from.
    StructuredOutputRepair* outputRepair() const { return m_outputRepair.get(); }

    const std::shared_ptr<PermissionMatrix>& permissionMatrix() const { return m_permissionMatrix; }
    // The chat's controller; it owns the chat's tool router and assistant
    // service. Null only when there is no settings store.
    ChatViewModel* chatViewModel() const { return m_chatViewModel.get(); }
    SetupViewModel* setupViewModel() const { return m_setupViewModel.get(); }
    // The chat view model's tool router (a bare one without a settings store).
    AssistantToolRouter* toolRouter() const;

    // Scores the tools the chat's router held at start-up; the assistant
    // service holds it weakly.
    const std::shared_ptr<IntelligentToolRouter>& intelligentRouter() const { return m_intelligentRouter; }
    // The expert personas, handed to the assistant service.
    const std::shared_ptr<PersonaManager>& personaManager() const { return m_personaManager; }

    // The chat view model's turn engine. Null when there is no settings store.
    AssistantService* assistantService() const;

private:
    std::unique_ptr<QNetworkAccessManager> m_session;
    std::unique_ptr<TovimbleSettingsStore> m_settingsStore;
    PrivacyRegistry& m_privacyRegistry;
    std::shared_ptr<VMState> m_vmState;
    std::unique_ptr<OAuthManager> m_oauthManager;
    std::unique_ptr<ConversationSearchIndex> m_conversationSearchIndex;
    std::unique_ptr<ConversationStore> m_conversationStore;  // uses the index: declared after it
    std::shared_ptr<AgentDatabase> m_agentDatabase;
    std::shared_ptr<AgentEventStore> m_eventStore;
    std::shared_ptr<PermissionMatrix> m_permissionMatrix;
    std::unique_ptr<APIGateway> m_apiGateway;
    std::unique_ptr<ChatViewModel> m_chatViewModel;
    std::unique_ptr<SetupViewModel> m_setupViewModel;
    std::unique_ptr<AssistantToolRouter> m_bareToolRouter;  // only without a chat view model
    std::shared_ptr<IntelligentToolRouter> m_intelligentRouter;  // refers to the router: declared after it
    std::shared_ptr<PersonaManager> m_personaManager;
    std::shared_ptr<StructuredOutputRepair> m_outputRepair;
    std::unique_ptr<LinuxBridge> m_linuxBridge;  // VMState refers to it without owning it
    std::unique_ptr<VMFirewall> m_vmFirewall;
    std::unique_ptr<VMReadinessViewModel> m_vmReadiness;
};

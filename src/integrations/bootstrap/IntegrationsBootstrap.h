#pragma once

#include <memory>

class AgentDatabase;
class AppNotifications;
class AssistantService;
class AssistantToolRouter;
class CalendarToolProvider;
class ChatPlatformGateway;
class ConversationStore;
class CustomToolManager;
class DevicePairingManager;
class EmailToolProvider;
class LocalServer;
class LocalServerChat;
class PlatformSessionStore;
class PlatformTurnRunner;
class KeychainHelper;
class MCPApprovalDelegate;
class MCPConnectionTool;
class PluginManager;
class QNetworkAccessManager;
class QObject;
class TovimbleSettingsStore;
class VMAppStore;

// What the integrations bootstrap builds: the services that reach the world
// outside the workspace. Each is one instance, which the router, the chat's
// turn engine and the views share.
struct IntegrationsBundle {
    IntegrationsBundle();
    ~IntegrationsBundle();
    IntegrationsBundle(IntegrationsBundle&&) noexcept;
    IntegrationsBundle& operator=(IntegrationsBundle&&) noexcept;

    // Both only with a settings store.
    std::shared_ptr<CalendarToolProvider> calendarTool;
    std::shared_ptr<EmailToolProvider> emailTool;
    std::shared_ptr<PluginManager> pluginManager;
    std::shared_ptr<MCPConnectionTool> mcpConnectionTool;
    // None when its folder cannot be used (said at start-up).
    std::shared_ptr<CustomToolManager> customToolManager;
    // Both only with the chat and the conversation store. The server
    // listens only when the settings turn it on.
    std::unique_ptr<DevicePairingManager> pairingManager;
    std::unique_ptr<LocalServer> localServer;
    // Chat platforms: only with the agent database as well.
    std::shared_ptr<PlatformSessionStore> platformSessions;
    std::unique_ptr<ChatPlatformGateway> chatPlatformGateway;
};

// Builds the calendar and e-mail tools, the MCP plug-ins and the tool that
// connects them, the person's own HTTP tools, the local server for paired
// devices and the chat-platform gateway, once per process; each tool
// provider offers its tools on the router given. Starts no plug-in; starts
// the server and the gateway when the settings turn them on. A service that
// cannot start is left out with a log line and a notice; the rest is built.
namespace IntegrationsBootstrap {

struct Collaborators {
    TovimbleSettingsStore* settingsStore = nullptr;  // no calendar or e-mail without it
    AssistantToolRouter* toolRouter = nullptr;        // required
    QNetworkAccessManager* network = nullptr;
    const KeychainHelper* keychain = nullptr;         // the shared one when absent
    VMAppStore* appStore = nullptr;                   // where plug-ins are listed as apps
    // Approves new MCP connections (the chat), living as long as `approvalOwner`.
    MCPApprovalDelegate* approvalDelegate = nullptr;
    QObject* approvalOwner = nullptr;
    // The chat's turn engine: told of the plug-ins and the custom tools.
    AssistantService* assistantService = nullptr;
    // The chat, as the platforms' turn runner and the local server's chat,
    // living as long as `approvalOwner`; the conversations it keeps.
    PlatformTurnRunner* turnRunner = nullptr;
    LocalServerChat* localServerChat = nullptr;
    ConversationStore* conversationStore = nullptr;
    // Without it no chat platforms.
    std::shared_ptr<AgentDatabase> agentDatabase;
    // Where a service that cannot start is reported ("ShowRecovery").
    AppNotifications* notifications = nullptr;
};

IntegrationsBundle build(const Collaborators& collaborators);

}  // namespace IntegrationsBootstrap

#pragma once

#include <memory>

class AppNotifications;
class AssistantService;
class AssistantToolRouter;
class CalendarToolProvider;
class CustomToolManager;
class EmailToolProvider;
class KeychainHelper;
class MCPApprovalDelegate;
class MCPConnectionTool;
class PluginManager;
class QNetworkAccessManager;
class QObject;
class QString;
class TovimbleSettingsStore;
class VMAppStore;

// What the integrations bootstrap builds: the services that reach the world
// outside the workspace. Each is one instance, which the router, the chat's
// turn engine and the views share.
struct IntegrationsBundle {
    // Both only with a settings store.
    std::shared_ptr<CalendarToolProvider> calendarTool;
    std::shared_ptr<EmailToolProvider> emailTool;
    std::shared_ptr<PluginManager> pluginManager;
    std::shared_ptr<MCPConnectionTool> mcpConnectionTool;
    // None when its folder cannot be used (said at start-up).
    std::shared_ptr<CustomToolManager> customToolManager;
};

// Builds the calendar and e-mail tools, the MCP plug-ins and the tool that
// connects them, and the person's own HTTP tools, once per process; each
// offers its tools on the router given. Starts no plug-in. A service that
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
    // Where a service that cannot start is reported ("ShowRecovery").
    AppNotifications* notifications = nullptr;
};

IntegrationsBundle build(const Collaborators& collaborators);

// The folder of the person's HTTP tools ("v2/CustomTools").
QString customToolsFolder();

}  // namespace IntegrationsBootstrap

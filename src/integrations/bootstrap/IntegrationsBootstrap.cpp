#include "integrations/bootstrap/IntegrationsBootstrap.h"

#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "core/AppSupportDirectory.h"
#include "core/ComponentError.h"
#include "core/Logging.h"
#include "gateway/ChatPlatformGateway.h"
#include "gateway/GatewayApprovalDelegate.h"
#include "gateway/PlatformSessionStore.h"
#include "health/AppNotifications.h"
#include "integrations/calendar/CalendarStore.h"
#include "integrations/tools/CalendarToolProvider.h"
#include "integrations/tools/EmailToolProvider.h"
#include "localserver/DevicePairingManager.h"
#include "localserver/LocalServer.h"
#include "storage/AgentDatabase.h"
#include "plugins/MCPConnectionTool.h"
#include "plugins/PluginManager.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettings.h"
#include "settings/TovimbleSettingsStore.h"
#include "tools/custom/CustomToolManager.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QPointer>

using namespace Qt::StringLiterals;

namespace {

enum class IntegrationsStartCode { folderUnusable, keyringRefused };

// A service of the bootstrap that could not start.
class IntegrationsStartError : public ComponentError<IntegrationsStartCode> {
public:
    using ComponentError::ComponentError;
};

// The calendar: the CalDAV server named in the settings, else our own
// iCalendar files; offered to the model only while "calendar" is an enabled
// app, and usable only with the person's consent.
std::shared_ptr<CalendarToolProvider> makeCalendarTool(TovimbleSettingsStore* settingsStore,
                                                       QNetworkAccessManager* network, const KeychainHelper& keychain)
{
    auto calendarStore = std::make_shared<LocalCalendarStore>(appSupportDirectory(u"v2/Calendars"_s));
    return std::make_shared<CalendarToolProvider>(
        [calendarStore, store = QPointer<TovimbleSettingsStore>(settingsStore),
         session = QPointer<QNetworkAccessManager>(network), keychain = &keychain,
         server = std::make_shared<std::pair<QStringList, std::shared_ptr<CalendarStore>>>()]()
            -> std::shared_ptr<CalendarStore> {
            if (!store || !session || store->settings().calendarServerURL.isEmpty())
                return calendarStore;
            const TovimbleSettings& settings = store->settings();
            const QString password =
                keychain->readAPIKey(QString::fromLatin1(TovimbleSettings::calendarPasswordName)).value_or(QString());
            // One store per server and account: it remembers where its events live.
            const QStringList key{settings.calendarServerURL, settings.calendarUsername, password};
            if (server->first != key || !server->second) {
                server->first = key;
                server->second = std::make_shared<CalDAVCalendarStore>(session.data(), QUrl(settings.calendarServerURL),
                                                                       settings.calendarUsername, password);
            }
            return server->second;
        },
        [store = QPointer<TovimbleSettingsStore>(settingsStore)] {
            return store && store->settings().calendarEnabled;
        });
}

// MCP servers run from an npm prefix when it holds them
// (TOVIMBLE_MCP_PREFIX, else "v2/PluginPackages"), through npx otherwise.
PluginManagerOptions pluginOptions()
{
    PluginManagerOptions options;
    options.executor.packagePrefix = qEnvironmentVariable("TOVIMBLE_MCP_PREFIX");
    if (options.executor.packagePrefix.isEmpty())
        options.executor.packagePrefix = QDir(appSupportRoot()).filePath(u"v2/PluginPackages"_s);
    // Each server's own files, and the workspace's shared folder for the file-system server.
    options.executor.dataFolder = appSupportDirectory(u"v2/PluginData"_s);
    options.executor.sharedFolder = appSupportDirectory(u"v2/LinuxTransfer"_s);
    return options;
}

// Logged now; the notice goes out once the event loop runs, when the
// window that shows it is there to hear it.
void reportUnstarted(AppNotifications* notifications, const IntegrationsStartError& error)
{
    qCWarning(lcAssistant).noquote() << u"IntegrationsBootstrap: %1"_s.arg(error.message());
    if (notifications)
        notifications->postErrorLater(AppNotifications::kShowRecovery, error);
}

// Paired phones and browsers reach the chat through the local server,
// started with the gateway below.
void buildLocalServer(const IntegrationsBootstrap::Collaborators& collaborators, const KeychainHelper& keychain,
                      IntegrationsBundle& bundle)
{
    TovimbleSettingsStore* store = collaborators.settingsStore;
    if (!store || !collaborators.localServerChat || !collaborators.conversationStore)
        return;
    bundle.pairingManager = std::make_unique<DevicePairingManager>();
    bundle.localServer = std::make_unique<LocalServer>(*store, keychain);
    LocalServer& server = *bundle.localServer;
    server.setConversationStore(collaborators.conversationStore);
    server.setChat(collaborators.localServerChat, collaborators.approvalOwner);
    server.setPairingManager(bundle.pairingManager.get());
    server.setChatPlatformGateway(bundle.chatPlatformGateway.get());
}

// Chat platforms keep their sessions in the agent database; without it the
// app runs without them.
void buildGateway(const IntegrationsBootstrap::Collaborators& collaborators, const KeychainHelper& keychain,
                  IntegrationsBundle& bundle)
{
    TovimbleSettingsStore* store = collaborators.settingsStore;
    if (!store || !collaborators.agentDatabase || !collaborators.turnRunner || !collaborators.conversationStore)
        return;
    bundle.platformSessions = std::make_shared<PlatformSessionStore>(collaborators.agentDatabase);
    bundle.chatPlatformGateway = std::make_unique<ChatPlatformGateway>(
        collaborators.turnRunner, collaborators.approvalOwner, *collaborators.conversationStore, *store,
        bundle.platformSessions, collaborators.network, keychain);
    bundle.chatPlatformGateway->setApprovalDelegate(
        std::make_shared<GatewayApprovalDelegate>(bundle.pluginManager.get(), bundle.emailTool));
}

// "The local server and the chat platforms": what a notice names.
QString refusedNames(const KeyringRefusedServices& refused)
{
    QStringList names;
    if (refused.localServer)
        names.append(u"the local server"_s);
    if (refused.chatPlatforms)
        names.append(u"the chat platforms"_s);
    QString text = names.join(u" and "_s);
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

}  // namespace

IntegrationsBundle::IntegrationsBundle() = default;
IntegrationsBundle::~IntegrationsBundle() = default;
IntegrationsBundle::IntegrationsBundle(IntegrationsBundle&&) noexcept = default;
IntegrationsBundle& IntegrationsBundle::operator=(IntegrationsBundle&&) noexcept = default;

namespace IntegrationsBootstrap {

IntegrationsBundle build(const Collaborators& collaborators)
{
    IntegrationsBundle bundle;
    AssistantToolRouter* router = collaborators.toolRouter;
    const KeychainHelper& keychain = collaborators.keychain ? *collaborators.keychain : KeychainHelper::shared();

    // The person's calendar and mail account: the agent's tools, which the
    // workspace's e-mail app and the settings window use as well.
    if (TovimbleSettingsStore* store = collaborators.settingsStore) {
        bundle.calendarTool = makeCalendarTool(store, collaborators.network, keychain);
        bundle.emailTool = std::make_shared<EmailToolProvider>(store->settings().emailConfig, store, keychain);
        router->register_(bundle.calendarTool);
        router->register_(bundle.emailTool);
    }

    bundle.pluginManager = std::make_shared<PluginManager>(collaborators.appStore, router, keychain, pluginOptions());

    // The person's own HTTP tools; without a usable folder the feature is
    // off and the rest of the app goes on.
    const QString folder = appSupportDirectory(u"v2/CustomTools"_s);
    const QFileInfo folderInfo(folder);
    // Listing a folder takes both its read and its search permission.
    if (folderInfo.isDir() && folderInfo.isReadable() && folderInfo.isExecutable()) {
        CustomToolManager::Services services;
        services.router = router;
        services.network = collaborators.network;
        services.keychain = &keychain;
        bundle.customToolManager = std::make_shared<CustomToolManager>(folder, std::move(services));
    } else {
        reportUnstarted(collaborators.notifications,
                        IntegrationsStartError(IntegrationsStartCode::folderUnusable,
                                               u"Custom tools could not start: their folder %1 cannot be read."_s.arg(
                                                   QDir::toNativeSeparators(folder))));
    }

    // An approved "email" connection writes through the e-mail tools.
    bundle.mcpConnectionTool = std::make_shared<MCPConnectionTool>(bundle.pluginManager.get());
    if (collaborators.approvalDelegate)
        bundle.mcpConnectionTool->setApprovalDelegate(collaborators.approvalDelegate, collaborators.approvalOwner);
    bundle.mcpConnectionTool->setEmailProvider(bundle.emailTool);
    router->register_(bundle.mcpConnectionTool);

    if (AssistantService* service = collaborators.assistantService) {
        service->collaborators().pluginManager = bundle.pluginManager;
        service->collaborators().customToolManager = bundle.customToolManager;
    }

    // The gateway first: the local server hands it the platforms' webhooks.
    buildGateway(collaborators, keychain, bundle);
    buildLocalServer(collaborators, keychain, bundle);
    if (TovimbleSettingsStore* store = collaborators.settingsStore) {
        bundle.keyringRefused = startKeyringServices({true, true}, bundle.localServer.get(),
                                                     bundle.chatPlatformGateway.get(), store->settings(),
                                                     collaborators.notifications);
    }
    return bundle;
}

KeyringRefusedServices startKeyringServices(KeyringRefusedServices which, LocalServer* localServer,
                                            ChatPlatformGateway* gateway, const TovimbleSettings& settings,
                                            AppNotifications* notifications)
{
    KeyringRefusedServices refused;
    std::optional<QString> reason;
    // The settings are read at each start: a change of them takes effect
    // at the next one.
    const PlatformGatewaySettings& platforms = settings.platformGateway;
    if (which.chatPlatforms && gateway && platforms.isEnabled) {
        try {
            gateway->start(platforms.enabledPlatforms);
        } catch (const KeychainError& error) {
            refused.chatPlatforms = true;
            reason = error.message();
        }
    }
    if (which.localServer && localServer && settings.localServerEnabled) {
        try {
            localServer->start(settings.localServerPort, settings.localServerAllowsNetwork);
        } catch (const KeychainError& error) {
            refused.localServer = true;
            reason = reason.value_or(error.message());
        } catch (const std::exception& error) {
            // A busy port: the server's section in the settings shows why.
            qCWarning(lcAssistant).noquote() << "LocalServer: could not start:" << QString::fromUtf8(error.what());
        }
    }
    // One notice for all: the keyring refuses them for one reason.
    if (reason) {
        reportUnstarted(notifications,
                        IntegrationsStartError(IntegrationsStartCode::keyringRefused,
                                               u"%1 could not start: the keyring refused %2 keys. %3"_s.arg(
                                                   refusedNames(refused),
                                                   refused.localServer && refused.chatPlatforms ? u"their"_s
                                                                                                : u"its"_s,
                                                   *reason)));
    }
    return refused;
}

}  // namespace IntegrationsBootstrap

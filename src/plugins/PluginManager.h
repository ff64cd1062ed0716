#pragma once

#include "assistant/SystemPromptSources.h"
#include "core/ComponentError.h"
#include "tools/mcp/MCPApproval.h"
#include "tools/mcp/PluginExecutor.h"
#include "tools/mcp/PluginRecords.h"
#include "tools/mcp/PluginToolBridge.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>

class AssistantToolRouter;
class KeychainHelper;
class VMAppStore;

enum class PluginManagerErrorCode { notInstalled, noPackageID, manifestWriteFailed };

class PluginManagerError : public ComponentError<PluginManagerErrorCode> {
public:
    using ComponentError::ComponentError;
    static PluginManagerError notInstalled(const QString& id);
    static PluginManagerError noPackageID();
    static PluginManagerError manifestWriteFailed(const QString& reason);
};

struct PluginManagerOptions {
    QString manifestDir;  // empty: "v2/Plugins" of the data folder
    PluginExecutorOptions executor;
};

// Owns the app's MCP plug-ins: the manifests of installed plug-ins in
// "v2/Plugins", the plug-ins that run now with their tool bridges, and the
// connection state of each service asked for. Plug-ins are filed with the
// tool router and the app store under "mcp__" + their id, so a service id
// never replaces a built-in app. Main thread.
class PluginManager : public QObject, public PluginServiceSource {
    Q_OBJECT

public:
    using Options = PluginManagerOptions;

    // The running plug-in of a service: its display name and agent-visible
    // tool names.
    struct ConnectedService {
        QString id;
        QString name;
        QStringList toolNames;
    };

    PluginManager(VMAppStore* appStore, AssistantToolRouter* toolRouter, const KeychainHelper& keychain,
                  Options options = {}, QObject* parent = nullptr);
    ~PluginManager() override;

    // "mcp__" + id: the key of a plug-in with the router and the app store.
    static QString pluginAppID(const QString& pluginID);
    // The keyring name of one credential ("plugin_" + id + "_" + name).
    static QString credentialName(const QString& pluginID, const QString& variable);

    const QMap<QString, std::shared_ptr<PluginToolBridge>>& runningPlugins() const { return m_runningPlugins; }
    const QMap<QString, PluginManifest>& installedManifests() const { return m_installedManifests; }
    const QMap<QString, MCPConnectionState>& connectionStates() const { return m_connectionStates; }
    std::optional<MCPConnectionState> connectionState(const QString& serviceID) const;
    PluginExecutor& executor() const { return *m_executor; }
    const QString& manifestDir() const { return m_manifestDir; }

    // Stores the credentials, installs and starts the service's server and
    // offers its tools. Throws PluginManagerError, PluginError, or the
    // manifest write's failure.
    QCoro::Task<void> connectService(MCPServiceEntry entry, QHash<QString, QString> credentials);
    // Starts an installed plug-in with its stored credentials.
    QCoro::Task<void> startPlugin(QString id);
    // Starts, one after another, the installed plug-ins the person approved:
    // a catalogue service with the catalogue's package, marked installed in
    // the app store. Never fails.
    QCoro::Task<void> autoStartInstalledPlugins();

    QList<ConnectedService> connectedServices() const;
    QList<MCPServiceEntry> availableServices() const;
    bool isServiceAvailable(const QString& serviceID) const;
    QList<RemoteMCPServer> remoteMCPServers() const override;

    // PluginServiceSource
    QList<ConnectedServiceSummary> connectedServiceSummaries() const override;
    QList<UnconnectedServiceSummary> unconnectedServices() const override;

signals:
    // Any of the three maps changed.
    void pluginsChanged();

private:
    void loadManifests();
    // Reads, off this thread, the stored credentials of `keys` (those the
    // keyring holds).
    QCoro::Task<QHash<QString, QString>> storedCredentials(QString id, QStringList keys) const;
    // Starts the manifest's server with its stored credentials (`typed`
    // fills in what the keyring lacks) and offers its tools; notes the
    // declared keys it started without. Throws PluginError.
    QCoro::Task<PluginSession> launchWithCredentials(PluginManifest manifest, QHash<QString, QString> typed);
    // After the keyring's unlock: each running plug-in that started without
    // a credential the keyring now holds starts again with it.
    QCoro::Task<void> restartWithUnlockedCredentials();
    void offer(const QString& id, const QString& name, const PluginSession& session);
    void withdraw(const QString& id);
    void setState(MCPConnectionState state);
    std::optional<RemoteMCPServer> remoteServer(const QString& id) const;
    QString keyringValue(const QString& id, const QString& variable) const;

    QPointer<VMAppStore> m_appStore;
    QPointer<AssistantToolRouter> m_toolRouter;
    const KeychainHelper& m_keychain;
    QString m_manifestDir;
    PluginExecutor* m_executor;  // a child of this object
    QMap<QString, std::shared_ptr<PluginToolBridge>> m_runningPlugins;
    QMap<QString, PluginManifest> m_installedManifests;
    QMap<QString, MCPConnectionState> m_connectionStates;
    // A running plug-in that started without some of its declared keys:
    // those keys, and what the person typed for the others (not in the
    // keyring when it was locked), for its restart.
    struct MissingCredentials {
        QStringList keys;
        QHash<QString, QString> typed;
    };
    QHash<QString, MissingCredentials> m_missingCredentials;
    QSet<QString> m_restarting;
    quint64 m_keyringUnlocks = 0;
};

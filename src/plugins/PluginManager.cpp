/*
 * Installs, starts and withdraws plug-in servers and offers their tools to the assistant's tool
 * router. connectService() stores credentials, manifest and app entry before it starts a server;
 * startPlugin() starts one from what was stored. Both go through launchWithCredentials(), which
 * gathers the environment, launches through the executor and calls offer(). Keys that were missing
 * at a launch are remembered, and an unlocked keyring leads to a restart with them. The coroutines
 * can outlive the manager, so they hold a weak pointer to it and test that after a wait before
 * touching members.
 */
#include "plugins/PluginManager.h"

#include "assistant/AssistantToolRouter.h"
#include "core/AppSupportDirectory.h"
#include "core/DetachedTask.h"
#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/WorkerTask.h"
#include "settings/KeychainHelper.h"
#include "settings/StoredSecretsReading.h"
#include "vm/desktop/VMAppStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

using namespace Qt::StringLiterals;

PluginManagerError PluginManagerError::notInstalled(const QString& id)
{
    return PluginManagerError(Code::notInstalled, u"Plugin '"_s + id + u"' is not installed"_s);
}

// Thrown by connectService() before anything is stored or any state is set.
PluginManagerError PluginManagerError::noPackageID()
{
    return PluginManagerError(Code::noPackageID, u"Gallery entry has no MCP package ID"_s);
}

PluginManagerError PluginManagerError::manifestWriteFailed(const QString& reason)
{
    return PluginManagerError(Code::manifestWriteFailed, u"Could not write the plug-in manifest: "_s + reason);
}

PluginManager::PluginManager(VMAppStore* appStore, AssistantToolRouter* toolRouter, const KeychainHelper& keychain,
                             Options options, QObject* parent)
    : QObject(parent),
      m_appStore(appStore),
      m_toolRouter(toolRouter),
      m_keychain(keychain),
      m_manifestDir(options.manifestDir.isEmpty() ? appSupportDirectory(u"v2/Plugins"_s) : options.manifestDir),
      m_executor(new PluginExecutor(options.executor, this))
{
    // The folder must exist before connectService() writes a manifest into it.
    QDir().mkpath(m_manifestDir);
    // A server that ends on its own takes its tools with it; the service
    // can be asked for again.
    connect(m_executor, &PluginExecutor::sessionEnded, this, [this](const QString& id, const QString& reason) {
        // A plug-in that was withdrawn on purpose, or never got as far as offer(), is not in the
        // map. Its end is no news, and reporting it would overwrite the current state with an
        // error.
        if (!m_runningPlugins.contains(id))
            return;
        // The tools go first, so that listeners told of the error state no longer find the plug-in
        // among the running ones.
        withdraw(id);
        MCPConnectionState state{id, MCPConnectionStatus::error, std::nullopt, 0,
                                 u"Plugin '"_s + id + u"' exited ("_s + reason + u')', {}};
        setState(std::move(state));
    });
    // A plug-in started while the keyring was locked lacks the keys it
    // holds: it gets them once the keyring is unlocked. Queued: the word
    // comes from the keyring reading's thread.
    connect(&StoredSecretsReading::shared(), &StoredSecretsReading::keyringUnlocked, this, [this] {
        // Launches under way compare this count with the one they began with, so it has to change
        // before the restart is begun.
        ++m_keyringUnlocks;
        runDetached(restartWithUnlockedCredentials(), lcPlugin, u"PluginManager: restart after the keyring's unlock"_s);
    }, Qt::QueuedConnection);
    // This only fills m_installedManifests; servers start later, through
    // autoStartInstalledPlugins() or startPlugin().
    loadManifests();
}

PluginManager::~PluginManager()
{
    // The bridges in the router were given m_executor, which as a child object is deleted after
    // this body. They are therefore taken out of the router while the executor still exists.
    if (m_toolRouter) {
        for (const QString& id : m_runningPlugins.keys()) {
            m_toolRouter->unregister(pluginAppID(id));
            m_toolRouter->setAppAlwaysEnabled(pluginAppID(id), false);
        }
    }
}

// offer() registers under the bridge's own appID(), while withdraw() and the app store use this
// function. Both must yield the same ID, or tools would stay registered after a plug-in is gone.
QString PluginManager::pluginAppID(const QString& pluginID) { return PluginToolBridge::appIDFor(pluginID); }

QString PluginManager::credentialName(const QString& pluginID, const QString& variable)
{
    // Plug-in "github" with variable "API_KEY" gives "plugin_github_API_KEY". Entries already in
    // the keyring are found by this form, so changing it would orphan them.
    return u"plugin_"_s + pluginID + u'_' + variable;
}

std::optional<MCPConnectionState> PluginManager::connectionState(const QString& serviceID) const
{
    // Nothing is returned for a service without a recorded state, which includes a plug-in that
    // was merely auto-started, since startPlugin() records none.
    const auto it = m_connectionStates.constFind(serviceID);
    return it == m_connectionStates.cend() ? std::nullopt : std::optional(*it);
}

// One bad file does not stop the others from loading. Entries are keyed by the ID inside the
// manifest, so of two files with the same ID the later one by name wins.
void PluginManager::loadManifests()
{
    const QDir folder(m_manifestDir);
    const QStringList names = folder.entryList({u"*.json"_s}, QDir::Files, QDir::Name);
    for (const QString& name : names) {
        const JsonReadResult read = readJsonFile(folder.filePath(name));
        if (!read.ok())
            continue;
        try {
            const PluginManifest manifest = PluginManifest::fromJson(read.value);
            m_installedManifests.insert(manifest.id, manifest);
        } catch (const JsonDecodeError& error) {
            qCWarning(lcPlugin).noquote() << "PluginManager: skipping manifest" << name << "—" << error.message();
        }
    }
}

QString PluginManager::keyringValue(const QString& id, const QString& variable) const
{
    // Reads on the calling thread, unlike storedCredentials(). A missing entry becomes an empty
    // string.
    return m_keychain.readAPIKey(credentialName(id, variable)).value_or(QString());
}

void PluginManager::setState(MCPConnectionState state)
{
    // The ID is copied out first because the state that holds it is moved in the next statement.
    const QString id = state.serviceID;
    m_connectionStates.insert(id, std::move(state));
    emit pluginsChanged();
}

void PluginManager::offer(const QString& id, const QString& name, const PluginSession& session)
{
    // The bridge is shared between m_runningPlugins and the router, so withdraw() has to remove it
    // from both.
    auto bridge = std::make_shared<PluginToolBridge>(id, name, m_executor, session.tools);
    m_runningPlugins.insert(id, bridge);
    if (m_toolRouter) {
        // Approved by the person: offered whatever the settings' app list says.
        m_toolRouter->setAppAlwaysEnabled(bridge->appID(), true);
        m_toolRouter->register_(bridge);
    }
    emit pluginsChanged();
}

// Ends the offer of the tools but neither stops the server nor changes the manifest or the
// connection state; callers do that. A second call for the same ID returns early and emits no
// signal.
void PluginManager::withdraw(const QString& id)
{
    // Dropped even when the plug-in is not running: restartWithUnlockedCredentials() takes a
    // vanished record as the sign that its restart is no longer wanted.
    m_missingCredentials.remove(id);
    if (!m_runningPlugins.remove(id))
        return;
    if (m_toolRouter) {
        m_toolRouter->unregister(pluginAppID(id));
        m_toolRouter->setAppAlwaysEnabled(pluginAppID(id), false);
    }
    emit pluginsChanged();
}

QCoro::Task<void> PluginManager::connectService(MCPServiceEntry entry, QHash<QString, QString> credentials)
{
    if (!entry.mcpPackageID)
        throw PluginManagerError::noPackageID();
    QPointer<PluginManager> self(this);
    const QString id = entry.id;
    // Announced before the slow work so that listeners can show the attempt at once.
    setState(MCPConnectionState{id, MCPConnectionStatus::connecting, std::nullopt, 0, std::nullopt, {}});

    // Saving has to come before the launch. launchWithCredentials() prefers stored values to typed
    // ones, so an old key left in the keyring would otherwise win over the one just typed.
    for (auto it = credentials.cbegin(); it != credentials.cend(); ++it)
        m_keychain.saveAPIKey(it.value(), credentialName(id, it.key()));

    // The manifest holds the names of the variables and not their values; a later start reads the
    // values from the keyring.
    const PluginManifest manifest{id,         entry.name, u"1.0.0"_s, *entry.mcpPackageID, PluginTransportType::stdio,
                                  entry.envVarKeys, {},   entry.transportMode};
    QString writeError;
    // The file is named after the service, so connecting it again replaces its manifest instead of
    // adding another.
    if (!writeJsonFile(QDir(m_manifestDir).filePath(id + u".json"_s), manifest.toJson(), &writeError))
        throw PluginManagerError::manifestWriteFailed(writeError);
    m_installedManifests.insert(id, manifest);

    // Manifest and app entry are in place before the launch, so a service whose first start fails
    // still counts as installed and can be tried again at the next auto-start.
    if (m_appStore) {
        VMAppDescriptor descriptor;
        descriptor.id = pluginAppID(id);
        descriptor.name = entry.name;
        descriptor.systemImage = entry.systemImage;
        descriptor.colorHex = u"#6B7280"_s;
        // A category the app store does not know is filed under utility.
        descriptor.category = vmAppCategoryFromString(entry.category).value_or(VMAppCategory::utility);
        descriptor.isBuiltIn = false;
        descriptor.isInstalled = true;
        descriptor.defaultWindowSize = VMWindowFrame{100, 100, 500, 400};
        m_appStore->registerApp(descriptor);
        // autoStartInstalledPlugins() looks at this flag and passes over apps that are not
        // installed.
        m_appStore->setInstalled(true, descriptor.id);
    }

    PluginSession session;
    try {
        auto launching = launchWithCredentials(manifest, std::move(credentials));
        session = co_await launching;
    } catch (const PluginError& error) {
        // The state records the failure for listeners, and the exception still goes on to the
        // caller, which words its own answer.
        if (self)
            setState(MCPConnectionState{id, MCPConnectionStatus::error, std::nullopt, 0, error.message(), {}});
        throw;
    }
    if (!self)
        co_return;
    // By now launchWithCredentials() has offered the tools, so "connected" is not announced before
    // they can be used.
    setState(MCPConnectionState{id, MCPConnectionStatus::connected, QDateTime::currentDateTimeUtc(),
                                session.tools.size(), std::nullopt, {}});
    qCInfo(lcPlugin).noquote() << u"Connected MCP service '%1' with %2 tools"_s.arg(entry.name).arg(session.tools.size());
}

QCoro::Task<void> PluginManager::startPlugin(QString id)
{
    const auto it = m_installedManifests.constFind(id);
    if (it == m_installedManifests.cend())
        throw PluginManagerError::notInstalled(id);
    // Copied, because the map may change while the launch is awaited and the iterator would not
    // survive that.
    const PluginManifest manifest = *it;
    // Nothing was typed here, so the environment comes from the keyring alone.
    auto launching = launchWithCredentials(manifest, {});
    const PluginSession session = co_await launching;
    qCInfo(lcPlugin).noquote() << u"Started plugin '%1' with %2 tools"_s.arg(manifest.name).arg(session.tools.size());
}

// Returns the keys that were found; a missing one is left out rather than set to an empty string,
// which lets the caller fill it from what was typed.
QCoro::Task<QHash<QString, QString>> PluginManager::storedCredentials(QString id, QStringList keys) const
{
    // The keyring answers over D-Bus, and a locked one may wait for its prompt.
    auto found = std::make_shared<QHash<QString, QString>>();
    // The worker gets its own copies of the ID and the names and shares the result map, which is
    // read here only after the wait has ended.
    auto reading = runOnWorker(QThreadPool::globalInstance(), [keychain = &m_keychain, id, keys, found] {
        for (const QString& name : keys) {
            if (const std::optional<QString> stored = keychain->readAPIKey(credentialName(id, name)))
                found->insert(name, *stored);
        }
    });
    co_await reading;
    QHash<QString, QString> credentials = *found;
    co_return credentials;
}

// The common way to a running plug-in: read the keys, fill gaps with typed values, launch, offer
// the tools, and note which keys were still missing. A failed launch leaves by exception before
// offer(), so no tools are registered for it.
QCoro::Task<PluginSession> PluginManager::launchWithCredentials(PluginManifest manifest, QHash<QString, QString> typed)
{
    QPointer<PluginManager> self(this);
    const QString id = manifest.id;
    // Taken before the keyring is read, so that an unlock at any later point of this launch shows
    // up as a difference.
    const quint64 unlocks = m_keyringUnlocks;
    // Only this plug-in's own keys reach its server.
    auto reading = storedCredentials(id, manifest.envVarKeys);
    QHash<QString, QString> environment = co_await reading;
    // Stored values take precedence. With keys TOKEN and TEAM, TOKEN in the keyring and TEAM
    // typed, the server gets both; a typed TOKEN would be ignored.
    for (const QString& name : std::as_const(manifest.envVarKeys)) {
        if (!environment.contains(name) && typed.contains(name))
            environment.insert(name, typed.value(name));
    }
    // The executor belongs to the manager, so without the manager there is nothing left to launch
    // with.
    if (!self)
        throw PluginError::notRunning(id);
    auto launching = m_executor->launch(manifest, environment);
    PluginSession session = co_await launching;
    if (!self)
        co_return session;
    offer(id, manifest.name, session);
    MissingCredentials missing;
    for (const QString& name : std::as_const(manifest.envVarKeys)) {
        // value() gives an empty string for an absent name, so absent and empty keys both count as
        // missing. Typed values of the other keys are kept for a restart, since the keyring may
        // not hold them.
        if (environment.value(name).isEmpty())
            missing.keys.append(name);
        else if (typed.contains(name))
            missing.typed.insert(name, typed.value(name));
    }
    if (!missing.keys.isEmpty()) {
        m_missingCredentials.insert(id, std::move(missing));
        // Unlocked while it started: its keys may be there now.
        if (unlocks != m_keyringUnlocks)
            runDetached(restartWithUnlockedCredentials(), lcPlugin, u"PluginManager: restart after the keyring's unlock"_s);
    }
    co_return session;
}

// Goes through the plug-ins that lack keys, one after the other, and restarts those for which the
// keyring now has at least one. A plug-in for which nothing is found keeps running untouched.
QCoro::Task<void> PluginManager::restartWithUnlockedCredentials()
{
    QPointer<PluginManager> self(this);
    // A snapshot of the IDs, because records come and go during the waits below.
    const QStringList ids = m_missingCredentials.keys();
    for (const QString& id : ids) {
        if (!self)
            co_return;
        const MissingCredentials missing = m_missingCredentials.value(id);
        // A record removed since the snapshot reads as empty and is skipped. m_restarting keeps
        // overlapping runs from restarting the same plug-in twice at once.
        if (missing.keys.isEmpty() || m_restarting.contains(id))
            continue;
        auto reading = storedCredentials(id, missing.keys);
        const QHash<QString, QString> found = co_await reading;
        if (!self)
            co_return;
        // Looked up after the wait, since the plug-in may have been withdrawn or its manifest
        // replaced while the keyring was answering.
        const auto manifest = m_installedManifests.constFind(id);
        if (found.isEmpty() || !m_missingCredentials.contains(id) || manifest == m_installedManifests.cend())
            continue;
        qCInfo(lcPlugin).noquote() << u"Restarting plugin '%1' with %2 credential(s) of the unlocked keyring"_s.arg(id).arg(found.size());
        m_restarting.insert(id);
        // Withdrawn before it is stopped, so that the sessionEnded handler finds no running
        // plug-in and does not report this planned end as an error.
        withdraw(id);
        m_executor->stop(id);
        try {
            // The launch reads all the manifest's keys anew; the typed values fill in for those
            // the keyring still lacks.
            auto launching = launchWithCredentials(*manifest, missing.typed);
            const PluginSession session = co_await launching;
            // Only a service that already had a state gets a new one; an auto-started plug-in
            // stays without.
            if (self && m_connectionStates.contains(id))
                setState(MCPConnectionState{id, MCPConnectionStatus::connected, QDateTime::currentDateTimeUtc(),
                                            session.tools.size(), std::nullopt, {}});
        } catch (const std::exception& error) {
            qCWarning(lcPlugin).noquote() << u"Could not restart plugin '%1': %2"_s.arg(id, QString::fromUtf8(error.what()));
            if (self)
                setState(MCPConnectionState{id, MCPConnectionStatus::error, std::nullopt, 0,
                                            u"Plugin '"_s + id + u"' did not start again: "_s + QString::fromUtf8(error.what()), {}});
        }
        // Reached after success and failure alike, so a later unlock can try this plug-in again.
        if (self)
            m_restarting.remove(id);
    }
}

QCoro::Task<void> PluginManager::autoStartInstalledPlugins()
{
    QPointer<PluginManager> self(this);
    // Works on a copy, since the installed manifests may change while the plug-ins start.
    const QList<PluginManifest> manifests = m_installedManifests.values();
    for (const PluginManifest& manifest : manifests) {
        if (!self)
            co_return;
        // Only what the person approved from the catalogue: a manifest
        // dropped into the folder, or one whose package was changed, is not
        // run.
        const std::optional<MCPServiceEntry> entry = MCPServiceEntry::find(manifest.id);
        if (!entry || entry->mcpPackageID != manifest.mcpPackageID) {
            qCWarning(lcPlugin).noquote() << u"Not auto-starting plugin '%1': not a catalogue service"_s.arg(manifest.id);
            continue;
        }
        // A plug-in whose app was marked as not installed stays off even though its manifest
        // remains. Without an app store nothing is started.
        if (!m_appStore || !m_appStore->isInstalled(pluginAppID(manifest.id)))
            continue;
        // Plug-ins start one at a time, and a failure is logged so that the rest still get their
        // turn.
        try {
            auto starting = startPlugin(manifest.id);
            co_await starting;
        } catch (const std::exception& error) {
            qCWarning(lcPlugin).noquote()
                    << u"Failed to auto-start plugin '%1': %2"_s.arg(manifest.id, QString::fromUtf8(error.what()));
        }
    }
}

QList<PluginManager::ConnectedService> PluginManager::connectedServices() const
{
    QList<ConnectedService> services;
    for (auto it = m_runningPlugins.cbegin(); it != m_runningPlugins.cend(); ++it) {
        const std::optional<MCPServiceEntry> entry = MCPServiceEntry::find(it.key());
        // The catalogue's name is preferred; a plug-in that is not in the catalogue goes by the
        // name it was launched with.
        services.append({it.key(), entry ? entry->name : (*it)->pluginName(), (*it)->providedToolNames()});
    }
    return services;
}

// Both sources are needed: an auto-started plug-in is in the running map but has no state. A
// service in the error state that no longer runs counts as available, so it can be requested
// again.
bool PluginManager::isServiceAvailable(const QString& serviceID) const
{
    const std::optional<MCPConnectionState> state = connectionState(serviceID);
    if (state && state->status == MCPConnectionStatus::connected)
        return false;
    return !m_runningPlugins.contains(serviceID);
}

QList<MCPServiceEntry> PluginManager::availableServices() const
{
    QList<MCPServiceEntry> available;
    for (const MCPServiceEntry& entry : MCPServiceEntry::catalog()) {
        if (isServiceAvailable(entry.id))
            available.append(entry);
    }
    return available;
}

// Gives a result only for catalogue entries reached over HTTP that have a URL; other services
// yield nothing.
std::optional<RemoteMCPServer> PluginManager::remoteServer(const QString& id) const
{
    const std::optional<MCPServiceEntry> entry = MCPServiceEntry::find(id);
    if (!entry || entry->transportMode != MCPTransportMode::remoteHTTP || !entry->remoteURL)
        return std::nullopt;
    QString token;
    // The first variable name of the entry is taken as the one that holds the token. Without one,
    // or without a stored value, the token stays empty.
    if (!entry->envVarKeys.isEmpty() && !entry->envVarKeys.first().isEmpty())
        token = keyringValue(id, entry->envVarKeys.first());
    return RemoteMCPServer{entry->name, *entry->remoteURL, token};
}

QList<RemoteMCPServer> PluginManager::remoteMCPServers() const
{
    QList<RemoteMCPServer> servers;
    // Limited to running plug-ins, so a remote service that is merely in the catalogue is not
    // included.
    for (const QString& id : m_runningPlugins.keys()) {
        if (std::optional<RemoteMCPServer> server = remoteServer(id))
            servers.append(*server);
    }
    return servers;
}

QList<ConnectedServiceSummary> PluginManager::connectedServiceSummaries() const
{
    QList<ConnectedServiceSummary> summaries;
    for (const ConnectedService& service : connectedServices())
        summaries.append({service.id, service.name, service.toolNames});
    return summaries;
}

QList<UnconnectedServiceSummary> PluginManager::unconnectedServices() const
{
    QList<UnconnectedServiceSummary> summaries;
    for (const MCPServiceEntry& entry : availableServices())
        summaries.append({entry.id, entry.name, entry.summary});
    return summaries;
}

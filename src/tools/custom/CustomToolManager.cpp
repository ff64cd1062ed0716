/*
 * Keeps the installed custom tools as three things that must agree: the manifest list, the
 * "<id>.json" files behind it, and a map of bridges shared with the router. Construction reads the
 * folder into the list, then starts a bridge for each entry. A new tool normally comes through
 * fetchManifest(), which only returns a manifest, and then install(), which writes the file before
 * it touches the list or the bridges. uninstall() takes the bridge, key, file and list entry away
 * in that order. Changes to the list and to the bridges are announced by separate signals.
 */
#include "tools/custom/CustomToolManager.h"

#include "assistant/AssistantToolRouter.h"
#include "core/HttpRequest.h"
#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "settings/KeychainHelper.h"
#include "tools/web/BrowserSession.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

using namespace Qt::StringLiterals;

CustomToolManager::CustomToolManager(QString manifestDir, Services services, QObject* parent)
    : QObject(parent), m_manifestDir(std::move(manifestDir)), m_services(std::move(services))
{
    // The folder has to exist before loadInstalled() looks at it and before install() writes to
    // it. If it cannot be made, loading returns early, the list stays empty and startAll() has
    // nothing to start.
    QDir().mkpath(m_manifestDir);
    loadInstalled();
    startAll();
}

CustomToolManager::~CustomToolManager() = default;

// Puts the id into the file name unchecked, so callers that write or remove a file check it with
// validate() or isValidIdentifier() first. The id "weather" gives "weather.json" in the manifest
// folder.
QString CustomToolManager::filePath(const QString& id) const
{
    return QDir(m_manifestDir).filePath(id + u".json"_s);
}

// Compares names by the locale's rules without regard to letter case. The sort is stable, so tools
// whose names compare equal keep the order they had: file name order after loading, and a newly
// installed one after the older ones.
void CustomToolManager::sortManifests()
{
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(m_manifests.begin(), m_manifests.end(),
                     [&collator](const CustomToolManifest& a, const CustomToolManifest& b) {
                         return collator.compare(a.name, b.name) < 0;
                     });
}

// Builds the new list aside and swaps it in at the end, so a bad file costs only its own entry.
// Bridges are left as they are: a manifest that newly appears here is not running until start() is
// called for it.
void CustomToolManager::loadInstalled()
{
    QDir folder(m_manifestDir);
    if (!folder.exists())
        return;
    QList<CustomToolManifest> loaded;
    const QFileInfoList entries = folder.entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo& entry : entries) {
        // Files with a further dot in the name are passed over without a log line. "weather.json"
        // has the base name "weather" and is read; "weather.old.json" has "weather.old" and is
        // not, as no valid id contains a dot.
        if (entry.suffix() != u"json"_s || entry.completeBaseName().contains(u'.'))
            continue;
        QFile file(entry.filePath());
        try {
            // An unreadable file is thrown as a decode error so that the handler below logs it and
            // the loop goes on with the next file.
            if (!file.open(QIODevice::ReadOnly))
                throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, QString(), file.errorString());
            CustomToolManifest manifest = CustomToolManifest::fromJsonText(file.readAll());
            // Decoding proves only the shape of the JSON. The manifest's own rules are checked
            // here again because a file may have been edited since install() wrote it.
            if (const std::optional<QString> broken = manifest.validate()) {
                qCCritical(lcPlugin, "CustomToolManager: skipping custom tool manifest %s: %s",
                           qUtf8Printable(entry.fileName()), qUtf8Printable(*broken));
                continue;
            }
            // The file's name must be the id, so the tool's name, its file
            // and its key all name the same thing.
            if (manifest.id != entry.completeBaseName()) {
                qCCritical(lcPlugin, "CustomToolManager: skipping custom tool manifest %s: its id is '%s'",
                           qUtf8Printable(entry.fileName()), qUtf8Printable(manifest.id));
                continue;
            }
            loaded.append(std::move(manifest));
        } catch (const JsonDecodeError& error) {
            qCCritical(lcPlugin, "CustomToolManager: Failed to decode custom tool manifest at %s (%s)",
                       qUtf8Printable(entry.fileName()), qUtf8Printable(error.message()));
        }
    }
    m_manifests = std::move(loaded);
    sortManifests();
    emit manifestsChanged();
}

void CustomToolManager::startAll()
{
    for (const CustomToolManifest& manifest : std::as_const(m_manifests))
        start(manifest);
}

// The bridge gets its own copy of the manifest, so later sorting or removal in the list does not
// reach it.
void CustomToolManager::start(const CustomToolManifest& manifest)
{
    auto bridge = std::make_shared<CustomHTTPToolBridge>(manifest, m_services.network, m_services.keychain,
                                                         m_services.urlPolicy);
    // Inserting replaces an entry already held under this id. The map and the router are handed
    // the same shared bridge.
    m_bridges.insert(manifest.id, bridge);
    if (m_services.router)
        m_services.router->register_(bridge);
    qCInfo(lcPlugin, "CustomToolManager: Started custom tool '%s' with %lld action(s)", qUtf8Printable(manifest.name),
           qint64(manifest.tools.size()));
    emit bridgesChanged();
}

void CustomToolManager::stop(const QString& id)
{
    // An id that is not running returns without a signal, which lets uninstall() call this for a
    // tool that was never started.
    const auto found = m_bridges.constFind(id);
    if (found == m_bridges.constEnd())
        return;
    // The router knows the bridge by its appID ("custom_weather" for the id "weather"), so the
    // name is read from the entry before the entry is erased.
    if (m_services.router)
        m_services.router->unregister((*found)->appID());
    // Drops only the map's share of the bridge; whoever else still holds the pointer keeps it
    // alive until they let go.
    m_bridges.erase(found);
    emit bridgesChanged();
}

bool CustomToolManager::isInstalled(const QString& id) const
{
    return std::any_of(m_manifests.begin(), m_manifests.end(),
                       [&id](const CustomToolManifest& manifest) { return manifest.id == id; });
}

CustomToolManifest CustomToolManager::install(CustomToolManifest manifest)
{
    // Must come before filePath() is used: a valid id has no slash or dot, so the file written
    // below stays in the folder.
    if (const std::optional<QString> broken = manifest.validate())
        throw CustomToolError::invalidManifest(*broken);
    for (const CustomToolManifest& installed : std::as_const(m_manifests)) {
        if (installed.id.compare(manifest.id, Qt::CaseInsensitive) == 0)
            throw CustomToolError::alreadyInstalled(manifest.id);
    }
    QString error;
    // The file is written before anything in memory changes. If writing fails, the list and the
    // bridges are as before and no signal has gone out.
    if (!writeJsonFile(filePath(manifest.id), manifest.toJson(), &error))
        throw CustomToolError::notSaved(u"The tool could not be saved: "_s + error);
    m_manifests.append(manifest);
    sortManifests();
    // The list is announced before the bridge exists, so a slot directly connected to
    // manifestsChanged still finds isRunning() false for the new id; bridgesChanged follows from
    // start().
    emit manifestsChanged();
    start(manifest);
    return manifest;
}

// Works in stages: URL syntax, the guard's address check, the download, decoding, then the
// manifest's rules. Failures of the guard, the transport and the decoder are turned into
// CustomToolError, so callers handle one type. The URL text is taken by value because the
// coroutine needs it again after its suspensions.
QCoro::Task<CustomToolManifest> CustomToolManager::fetchManifest(QString urlText)
{
    const QUrl url(urlText.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        throw CustomToolError::invalidURL();
    const QString scheme = url.scheme().toLower();
    // Plain http gets past this test because the scheme alone cannot tell this machine from
    // another. The checkHop function below decides that once an address is known.
    if (scheme != u"https"_s && scheme != u"http"_s)
        throw CustomToolError::downloadFailed(u"manifests are downloaded over https only"_s);
    if (!m_services.network)
        throw CustomToolError::downloadFailed(u"no network session"_s);

    QHostAddress address;
    try {
        auto checking = BrowserURLGuard::checkedAddress(url, m_services.urlPolicy);
        address = co_await checking;
    } catch (const BrowserURLError& error) {
        throw CustomToolError::downloadFailed(error.message());
    }

    BrowserRequest request;
    request.url = url;
    request.timeLimit = kDownloadTimeLimit;
    request.sizeCap = kManifestSizeCap;
    request.headers.append(std::pair<QByteArray, QByteArray>("Accept", "application/json"));
    // Plain http could hand back a manifest someone on the way rewrote;
    // only this machine's own road is trusted without TLS.
    request.checkHop = [](const QUrl& hop, const QHostAddress& hopAddress) {
        if (hop.scheme().compare(u"https"_s, Qt::CaseInsensitive) != 0 && !hopAddress.isLoopback())
            throw CustomToolError::downloadFailed(u"manifests are downloaded over https only"_s);
    };
    BrowserResponse response;
    try {
        BrowserSession session(*m_services.network, m_services.urlPolicy);
        auto sending = session.send(std::move(request), address);
        response = co_await sending;
    } catch (const BrowserURLError& error) {
        throw CustomToolError::downloadFailed(error.message());
    } catch (const HttpTransportError& error) {
        throw CustomToolError::downloadFailed(error.message());
    }
    // Only 200 counts, so another success status such as 204 fails too. A 404 reads "Download
    // failed: HTTP 404".
    if (response.statusCode != 200)
        throw CustomToolError::downloadFailed(u"HTTP %1"_s.arg(response.statusCode));

    CustomToolManifest manifest;
    try {
        manifest = CustomToolManifest::fromJsonText(response.body);
    } catch (const JsonDecodeError& error) {
        throw CustomToolError::decodeFailed(error.message());
    }
    // Replaces whatever source the downloaded text claims for itself with the address the caller
    // gave, as typed.
    manifest.sourceURL = urlText;
    if (const std::optional<QString> broken = manifest.validate())
        throw CustomToolError::invalidManifest(*broken);
    co_return manifest;
}

void CustomToolManager::uninstall(const QString& id)
{
    // Anything else could name a path outside the folder.
    if (!CustomToolManifest::isValidIdentifier(id)) {
        qCWarning(lcPlugin, "CustomToolManager: not uninstalling '%s': not a tool id", qUtf8Printable(id));
        return;
    }
    // The steps depend on their order: isInstalled() asks the list, so the key has to be deleted
    // before the entry is removed from it below.
    stop(id);
    if (isInstalled(id) && m_services.keychain)
        m_services.keychain->delete_(KeychainHelper::apiKeyAccount(CustomHTTPToolBridge::secretName(id)));
    // Runs even when the id is not in the list, so a file that loadInstalled() skipped as broken
    // can still be removed by its name. In that case manifestsChanged is not emitted.
    QFile::remove(filePath(id));
    const qsizetype removed = m_manifests.removeIf([&id](const CustomToolManifest& manifest) { return manifest.id == id; });
    if (removed > 0)
        emit manifestsChanged();
    qCInfo(lcPlugin, "CustomToolManager: Uninstalled custom tool '%s'", qUtf8Printable(id));
}

void CustomToolManager::saveSecret(const QString& secret, const CustomToolManifest& manifest) const
{
    // A blank secret leaves a key saved earlier in place; it does not clear it. Trimming serves
    // this test only, and the secret is stored as given.
    if (secret.trimmed().isEmpty())
        return;
    if (!m_services.keychain)
        throw CustomToolError::notSaved(u"There is no keyring to keep the key of %1 in."_s.arg(manifest.name));
    try {
        // storeAPIKey() is given the bare name, such as "custom_tool_weather", while reading and
        // deleting go through apiKeyAccount(). All of them must start from secretName() to reach
        // the same entry.
        m_services.keychain->storeAPIKey(secret, CustomHTTPToolBridge::secretName(manifest.id));
    } catch (const KeychainError& error) {
        throw CustomToolError::notSaved(u"The key of %1 could not be saved in the keyring: %2"_s.arg(manifest.name,
                                                                                                   error.message()));
    }
}

bool CustomToolManager::hasSecret(const QString& id) const
{
    if (!m_services.keychain)
        return false;
    const std::optional<QByteArray> data =
        m_services.keychain->read(KeychainHelper::apiKeyAccount(CustomHTTPToolBridge::secretName(id)));
    // An entry that exists but is empty counts as no key.
    return data && !data->isEmpty();
}

#include "health/HealthCheckService.h"

#include "plugins/PluginManager.h"

#include "health/AppNotifications.h"
#include "core/AppSupportDirectory.h"
#include "core/HttpRequest.h"
#include "core/Logging.h"
#include "core/DetachedTask.h"
#include "core/Text.h"
#include "assistant/UtilityCompletion.h"
#include "providers/AssistantServiceError.h"
#include "health/ProviderProbe.h"
#include "settings/KeychainHelper.h"
#include "settings/SettingsEnumerations.h"
#include "settings/TovimbleSettingsStore.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/desktop/VMAppCatalogue.h"
#include "vm/guest/BootImageLocation.h"

#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QGuiApplication>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

using namespace Qt::StringLiterals;
using Status = HealthCheck::Status;
using Fix = HealthCheck::Fix;
using Category = HealthCheck::Category;

namespace {

qint64 wholeMegabytes(qint64 bytes)
{
    return qMax<qint64>(0, bytes) / (1024 * 1024);
}

// The address as a row shows it: without the user name, password or query
// in which a key pasted into the address would sit.
QString shownAddress(const QString& text)
{
    const QUrl url(text);
    if (!url.isValid() || url.scheme().isEmpty())
        return text;
    return url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

// The sizes of the folder's files, hidden ones and hidden folders left out.
qint64 visibleBytesBelow(const QString& folder)
{
    qint64 total = 0;
    QDirIterator walk(folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        walk.next();
        const QFileInfo info = walk.fileInfo();
        if (info.isFile())
            total += qMax<qint64>(0, info.size());
    }
    return total;
}

}  // namespace

HealthCheckService::HealthCheckService(TovimbleSettingsStore& settingsStore, const KeychainHelper& keychain,
                                       QNetworkAccessManager& session, QObject* parent)
    : QObject(parent), m_settingsStore(settingsStore), m_keychain(keychain), m_session(session), m_checks(this)
{
    auto recount = [this] {
        const int count = failureCount();
        if (count == m_lastFailureCount)
            return;
        m_lastFailureCount = count;
        emit failureCountChanged();
    };
    connect(&m_checks, &QAbstractItemModel::dataChanged, this, recount);
    connect(&m_checks, &QAbstractItemModel::rowsInserted, this, recount);
    connect(&m_checks, &QAbstractItemModel::rowsRemoved, this, recount);
}

HealthCheckService::CompletionTest HealthCheckService::modelCompletionTest(QNetworkAccessManager* session,
                                                                        ProviderCredentials credentials,
                                                                        std::shared_ptr<ModelCallMeter> meter,
                                                                        std::chrono::milliseconds timeLimit)
{
    return [session, credentials, meter, timeLimit](TovimbleSettings settings) {
        UtilityCompletionOptions options;
        options.maxTokens = 10;
        options.timeLimit = timeLimit;
        options.meter = meter;
        return requestUtilityCompletion(std::move(settings), session, credentials, QString(), u"Say OK"_s, options);
    };
}

void HealthCheckService::setLinuxBridge(LinuxBridge* bridge)
{
    m_linuxBridge = bridge;
}

void HealthCheckService::setNotifications(AppNotifications* notifications)
{
    m_notifications = notifications;
}

int HealthCheckService::failureCount() const
{
    return int(std::count_if(checks().begin(), checks().end(),
                             [](const HealthCheck& check) { return check.status == Status::fail; }));
}

void HealthCheckService::startRun()
{
    runDetached(runAll(), lcStorage, u"HealthCheckService: run"_s);
}

QCoro::Task<void> HealthCheckService::runAll()
{
    QPointer<HealthCheckService> self(this);
    m_isRunning = true;
    emit isRunningChanged();
    m_checks.clear();
    co_await checkProvider();
    if (!self)
        co_return;
    co_await checkAuth();
    if (!self)
        co_return;
    co_await checkModel();
    if (!self)
        co_return;
    co_await checkVM();
    if (!self)
        co_return;
    checkApps();
    co_await checkStorage();
    if (!self)
        co_return;
    checkPermissions();
    m_isRunning = false;
    emit isRunningChanged();
    m_lastRun = QDateTime::currentDateTimeUtc();
    emit lastRunChanged();
}

void HealthCheckService::begin(const QString& id, Category category, const QString& label)
{
    m_checks.append(HealthCheck{id, category, label, Status::running, u"Checking..."_s, std::nullopt, {}});
}

void HealthCheckService::setCheck(const QString& id, Status status, const QString& detail, std::optional<Fix> fix,
                                  const QString& fixAppID)
{
    m_checks.update(id, status, detail, fix, fixAppID);
}

QCoro::Task<QString> HealthCheckService::storedKey(TovimbleSettings settings) const
{
    if (const std::optional<QString> key = trimmedNonEmpty(settings.apiKey))
        co_return *key;
    const KeychainHelper* keychain = &m_keychain;
    const QString name = toString(settings.modelProvider);
    QFuture<QString> reading = QtConcurrent::run([keychain, name] {
        return keychain->readAPIKey(name).value_or(QString()).trimmed();
    });
    co_return co_await reading;
}

QCoro::Task<void> HealthCheckService::checkProvider()
{
    const TovimbleSettings settings = m_settingsStore.settings();
    begin(u"provider"_s, Category::provider, u"AI Provider"_s);
    if (settings.modelProvider == ModelProvider::none) {
        setCheck(u"provider"_s, Status::fail, u"No provider selected"_s, Fix::switchProvider);
        co_return;
    }
    const QString base = settings.effectiveAPIBaseURL();
    const QUrl url(base);
    if (!isRequestableURL(url)) {
        setCheck(u"provider"_s, Status::fail, u"Invalid base URL: "_s + shownAddress(base), Fix::editConfig);
        co_return;
    }
    QPointer<HealthCheckService> self(this);
    const std::optional<HttpRequest> chatRequest = ProviderProbe::emptyChatRequest(settings, m_endpointTimeLimit);
    if (!chatRequest) {
        setCheck(u"provider"_s, Status::fail, u"Invalid base URL: "_s + shownAddress(base), Fix::editConfig);
        co_return;
    }
    const HttpRequest request = *chatRequest;
    std::optional<HttpResponse> response;
    QString failure;
    try {
        response = co_await fetchHttp(&m_session, request);
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    if (!failure.isEmpty()) {
        setCheck(u"provider"_s, Status::fail, u"Cannot reach "_s + shownAddress(base) + u": "_s + failure,
                 Fix::editConfig);
        co_return;
    }
    const int code = response ? response->statusCode : 0;
    if (code >= 200 && code <= 499)
        setCheck(u"provider"_s, Status::pass, displayName(settings.modelProvider) + u" endpoint reachable"_s);
    else
        setCheck(u"provider"_s, Status::warn, u"Endpoint returned HTTP "_s + QString::number(code), Fix::editConfig);
}

QCoro::Task<void> HealthCheckService::checkAuth()
{
    const TovimbleSettings settings = m_settingsStore.settings();
    begin(u"auth"_s, Category::auth, u"Authentication"_s);
    const ModelProvider provider = settings.modelProvider;
    if (provider == ModelProvider::none) {
        setCheck(u"auth"_s, Status::skipped, u"No provider configured"_s);
        co_return;
    }
    QPointer<HealthCheckService> self(this);
    switch (settings.authMethod) {
    case AuthMethod::apiKey: {
        const QString key = co_await storedKey(settings);
        if (!self)
            co_return;
        if (key.isEmpty()) {
            // The chat sends nothing without one; a server that takes none is set up with "none".
            setCheck(u"auth"_s, Status::fail, u"API key is empty"_s, Fix::editConfig);
        } else if (provider == ModelProvider::anthropic && !key.startsWith(u"sk-ant-"_s)) {
            setCheck(u"auth"_s, Status::warn, u"API key doesn't look like an Anthropic key"_s);
        } else if (provider == ModelProvider::openAI && !key.startsWith(u"sk-"_s)) {
            setCheck(u"auth"_s, Status::warn, u"API key doesn't look like an OpenAI key"_s);
        } else {
            // Never any of the key itself: the report is pasted into support requests.
            setCheck(u"auth"_s, Status::pass, u"API key present (%1 characters)"_s.arg(key.size()));
        }
        co_return;
    }
    case AuthMethod::oauth: {
        const KeychainHelper* keychain = &m_keychain;
        const QString account = u"oauth_token_"_s + toString(provider);
        QFuture<bool> reading = QtConcurrent::run([keychain, account] {
            return !QString::fromUtf8(keychain->read(account).value_or(QByteArray())).isEmpty();
        });
        const bool stored = co_await reading;
        if (!self)
            co_return;
        if (stored)
            setCheck(u"auth"_s, Status::pass, u"OAuth token stored"_s);
        else
            setCheck(u"auth"_s, Status::fail, u"No OAuth token found"_s, Fix::editConfig);
        co_return;
    }
    case AuthMethod::none:
        break;
    }
    // Only a server of one's own may do without (the chat sends nothing
    // otherwise): a hosted provider refuses every call that carries nothing.
    if (settings.isProviderConfigured())
        setCheck(u"auth"_s, Status::pass, u"No credentials needed"_s);
    else
        setCheck(u"auth"_s, Status::fail, displayName(provider) + u" needs an API key or sign-in"_s, Fix::editConfig);
}

QCoro::Task<void> HealthCheckService::checkModel()
{
    const TovimbleSettings settings = m_settingsStore.settings();
    begin(u"model"_s, Category::model, u"Model"_s);
    const ModelProvider provider = settings.modelProvider;
    if (provider == ModelProvider::none) {
        setCheck(u"model"_s, Status::skipped, u"No provider configured"_s);
        co_return;
    }
    const QString model = settings.effectiveModelName();
    if (model.isEmpty()) {
        setCheck(u"model"_s, Status::fail, u"No model selected"_s, Fix::editConfig);
        co_return;
    }
    QPointer<HealthCheckService> self(this);
    const QString key = co_await storedKey(settings);
    if (!self)
        co_return;
    if (key.isEmpty() && settings.authMethod == AuthMethod::apiKey) {
        setCheck(u"model"_s, Status::warn, u"Can't test — no credentials"_s);
        co_return;
    }
    if (!m_completionTest) {
        setCheck(u"model"_s, Status::skipped, u"No completion test available"_s);
        co_return;
    }
    QString answer;
    QString failure;
    std::optional<int> status;
    bool threw = false;
    try {
        auto test = m_completionTest(settings);
        answer = co_await test;
    } catch (const AssistantServiceError& error) {
        threw = true;
        failure = error.errorDescription();
        status = error.httpStatus();
    } catch (const std::exception& error) {
        threw = true;
        failure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    if (!threw) {
        if (!answer.trimmed().isEmpty())
            setCheck(u"model"_s, Status::pass, model + u" responding"_s);
        else
            setCheck(u"model"_s, Status::fail, model + u" returned no response"_s, Fix::editConfig);
    } else if (status == 401 || status == 403) {
        // The server turned the credentials away: not a silent model.
        setCheck(u"model"_s, Status::fail, u"Credentials rejected (HTTP %1)"_s.arg(*status), Fix::editConfig);
    } else if (failure.contains(u"401"_s) || failure.contains(u"403"_s) || failure.contains(u"Unauthorized"_s)) {
        setCheck(u"model"_s, Status::fail, u"Auth rejected: "_s + failure, Fix::editConfig);
    } else if (status == 404 || failure.contains(u"404"_s) || failure.contains(u"not found"_s)) {
        setCheck(u"model"_s, Status::fail, u"Model not found: "_s + model, Fix::editConfig);
    } else {
        setCheck(u"model"_s, Status::warn, u"Completion test failed: "_s + failure);
    }
}

QCoro::Task<void> HealthCheckService::checkVM()
{
    QPointer<HealthCheckService> self(this);
    begin(u"vm_boot"_s, Category::vm, u"VM Boot Assets"_s);
    // File system work waits off the GUI thread: a slow or network disk
    // must not freeze the window.
    struct GuestFiles {
        bool kernel = false;
        std::optional<qint64> rootDiskBytes;
        QString shared;
        bool sharedExists = false;
    };
    // The folders the workspace really uses; without a bridge, where the
    // app would look.
    LinuxBridge* bridge = m_linuxBridge.data();
    const QString imageFolder = bridge && bridge->bootManager() ? bridge->bootManager()->vmDirectory() : QString();
    const QString sharedFolder = bridge ? bridge->sharedDirectory() : QString();
    QFuture<GuestFiles> looking = QtConcurrent::run([imageFolder, sharedFolder] {
        GuestFiles files;
        const QDir images(imageFolder.isEmpty() ? locateVMDirectory(defaultAppResourceDirectory()) : imageFolder);
        files.kernel = QFileInfo::exists(images.filePath(QLatin1String(kKernelImageName)));
        const QFileInfo rootDisk(images.filePath(QLatin1String(kRootDiskImageName)));
        if (rootDisk.exists())
            files.rootDiskBytes = rootDisk.size();
        files.shared = sharedFolder.isEmpty() ? appSupportDirectory(u"v2/LinuxTransfer"_s) : sharedFolder;
        files.sharedExists = QFileInfo(files.shared).isDir();
        return files;
    });
    const GuestFiles files = co_await looking;
    if (!self)
        co_return;
    if (files.kernel && files.rootDiskBytes)
        setCheck(u"vm_boot"_s, Status::pass,
                 u"Kernel + rootfs present (%1 MB)"_s.arg(wholeMegabytes(*files.rootDiskBytes)));
    else if (files.kernel)
        setCheck(u"vm_boot"_s, Status::fail, u"Missing rootfs.img disk image"_s, Fix::installAssets);
    else if (files.rootDiskBytes)
        setCheck(u"vm_boot"_s, Status::fail, u"Missing vmlinuz kernel"_s, Fix::installAssets);
    else
        setCheck(u"vm_boot"_s, Status::fail, u"Missing vmlinuz and rootfs.img"_s, Fix::installAssets);

    begin(u"vm_state"_s, Category::vm, u"VM Status"_s);
    if (!m_linuxBridge)
        setCheck(u"vm_state"_s, Status::warn, u"LinuxBridge not initialized"_s);
    else if (m_linuxBridge->isReady())
        setCheck(u"vm_state"_s, Status::pass, u"Linux VM running and ready"_s);
    else if (m_linuxBridge->isBooting())
        setCheck(u"vm_state"_s, Status::warn, u"VM is currently booting"_s);
    else
        setCheck(u"vm_state"_s, Status::warn, u"VM not started (will boot on first use)"_s);

    begin(u"vm_shared"_s, Category::vm, u"Shared Folder"_s);
    if (files.sharedExists)
        setCheck(u"vm_shared"_s, Status::pass, files.shared);
    else
        setCheck(u"vm_shared"_s, Status::warn, u"Shared folder missing — will be created on boot"_s);
}

void HealthCheckService::setPluginManager(PluginManager* manager)
{
    m_pluginManager = manager;
}

void HealthCheckService::checkApps()
{
    const TovimbleSettings settings = m_settingsStore.settings();
    begin(u"apps"_s, Category::apps, u"Enabled Apps"_s);
    // The workspace desktop's built-in apps; enabled ids of no such app
    // (plug-in connections, host control) are not counted.
    const QList<VMAppDescriptor>& catalogue = VMAppDescriptor::builtIn();
    const qsizetype enabled = std::count_if(catalogue.cbegin(), catalogue.cend(), [&](const VMAppDescriptor& app) {
        return settings.enabledAppIDs.contains(app.id);
    });
    if (enabled > 0)
        setCheck(u"apps"_s, Status::pass, u"%1/%2 built-in apps enabled"_s.arg(enabled).arg(catalogue.size()));
    else
        setCheck(u"apps"_s, Status::warn, u"No apps enabled — agent has no tools"_s);

    begin(u"plugins"_s, Category::apps, u"MCP Plugins"_s);
    if (!m_pluginManager) {
        setCheck(u"plugins"_s, Status::warn, u"PluginManager not available"_s);
        return;
    }
    const qsizetype installed = m_pluginManager->installedManifests().size();
    const qsizetype running = m_pluginManager->runningPlugins().size();
    // One that is installed but not running is worth a look, not a failure:
    // plug-ins start when first needed.
    if (installed == 0)
        setCheck(u"plugins"_s, Status::pass, u"No plugins installed (use MCP connections to add)"_s);
    else
        setCheck(u"plugins"_s, running >= installed ? Status::pass : Status::warn,
                 u"%1/%2 plugins running"_s.arg(running).arg(installed));
}

QCoro::Task<void> HealthCheckService::checkStorage()
{
    QPointer<HealthCheckService> self(this);
    begin(u"storage"_s, Category::storage, u"Storage"_s);
    struct DataFolder {
        QString path;
        bool exists = false;
        qint64 bytes = 0;
        bool settingsFile = false;
    };
    // The walk visits every file of the data folder: never on the GUI thread.
    QFuture<DataFolder> walking = QtConcurrent::run([] {
        DataFolder folder;
        folder.path = appSupportDirectory(u"v2"_s);
        folder.exists = QFileInfo(folder.path).isDir();
        if (folder.exists)
            folder.bytes = visibleBytesBelow(folder.path);
        folder.settingsFile = QFileInfo::exists(QDir(folder.path).filePath(u"settings.json"_s));
        return folder;
    });
    const DataFolder folder = co_await walking;
    if (!self)
        co_return;
    if (folder.exists)
        setCheck(u"storage"_s, Status::pass, u"Using %1 MB at %2"_s.arg(wholeMegabytes(folder.bytes)).arg(folder.path));
    else
        setCheck(u"storage"_s, Status::warn, u"Storage directory not created yet"_s);

    begin(u"settings_file"_s, Category::storage, u"Settings File"_s);
    if (folder.settingsFile)
        setCheck(u"settings_file"_s, Status::pass, u"settings.json present"_s);
    else
        setCheck(u"settings_file"_s, Status::warn, u"No settings file (using defaults)"_s);
}

void HealthCheckService::checkPermissions()
{
    begin(u"perms"_s, Category::permissions, u"Permissions"_s);
    const TovimbleSettings settings = m_settingsStore.settings();
    if (settings.automationMode == AutomationMode::askFirst)
        setCheck(u"perms"_s, Status::warn, u"Ask-first mode — agent will request approval for actions"_s);
    else if (settings.alwaysRequireApproval)
        setCheck(u"perms"_s, Status::pass, u"Auto mode with approval override for sensitive actions"_s);
    else
        setCheck(u"perms"_s, Status::pass, u"Auto mode — agent acts freely"_s);
}

QString HealthCheckService::report() const
{
    static const QList<Category> order{Category::provider, Category::auth,    Category::model,
                                       Category::vm,       Category::apps,    Category::storage,
                                       Category::permissions};
    auto word = [](Status status) {
        switch (status) {
        case Status::pass: return u"OK"_s;
        case Status::fail: return u"FAIL"_s;
        case Status::warn: return u"WARN"_s;
        case Status::running:
        case Status::skipped: break;
        }
        return u"SKIP"_s;
    };
    const TovimbleSettings settings = m_settingsStore.settings();
    QString text = u"=== Tovimble Health Report ===\n"_s;
    text += u"Date: "_s + QDateTime::currentDateTimeUtc().toString(Qt::ISODate) + u"\n\n"_s;
    for (Category category : order) {
        QString section;
        for (const HealthCheck& check : checks()) {
            if (check.category == category)
                section += u"  ["_s + word(check.status) + u"] "_s + check.label + u": "_s + check.detail + u'\n';
        }
        if (!section.isEmpty())
            text += u'[' + toString(category).toUpper() + u"]\n"_s + section + u'\n';
    }
    text += u"Settings:\n"_s;
    text += u"  Provider: "_s + toString(settings.modelProvider) + u'\n';
    text += u"  Model: "_s + settings.effectiveModelName() + u'\n';
    text += u"  Auth: "_s + toString(settings.authMethod) + u'\n';
    text += u"  Automation: "_s + toString(settings.automationMode) + u'\n';
    text += u"  Apps: "_s + settings.enabledAppIDs.join(u", "_s) + u'\n';
    return text;
}

void HealthCheckService::copyReport() const
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(report());
}

void HealthCheckService::applyFix(int row)
{
    if (row < 0 || row >= checks().size() || !checks().at(row).fix)
        return;
    const HealthCheck check = checks().at(row);
    switch (*check.fix) {
    case Fix::enableApp:
        if (!m_settingsStore.settings().enabledAppIDs.contains(check.fixAppID)) {
            m_settingsStore.editSettings([&](TovimbleSettings& settings) { settings.enabledAppIDs.append(check.fixAppID); });
            m_settingsStore.save();
        }
        return;
    case Fix::editConfig:
    case Fix::switchProvider:
    case Fix::openSettings:
        if (m_notifications)
            m_notifications->post(AppNotifications::kOpenSettings);
        return;
    case Fix::retryBoot:
        startRun();
        return;
    case Fix::installAssets:
        // The screen's host opens the workspace's readiness sheet for it.
        return;
    }
}

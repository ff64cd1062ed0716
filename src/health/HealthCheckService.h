#pragma once

#include "health/HealthCheck.h"
#include "providers/ProviderCredentials.h"
#include "settings/TovimbleSettings.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AppNotifications;
class KeychainHelper;
class LinuxBridge;
class ModelCallMeter;
class PluginManager;
class QNetworkAccessManager;
class TovimbleSettingsStore;

// Tells whether what the app needs is ready: the provider's endpoint, its
// credential, the model, the workspace guest (boot images, state, shared
// folder), the enabled apps, the data folder and the approval mode. Each check adds its row
// as "running" and then settles it, so the screen sees the rows come in.
// A problem is a row, never an exception. Main thread only.
class HealthCheckService : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the app coordinator")
    Q_PROPERTY(HealthCheckListModel* checks READ checkList CONSTANT)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(QDateTime lastRun READ lastRunTime NOTIFY lastRunChanged)
    Q_PROPERTY(int failureCount READ failureCount NOTIFY failureCountChanged)

public:
    // The completion test of the model row: the model's answer to a short
    // prompt; throws on a refused request or no answer.
    using CompletionTest = std::function<QCoro::Task<QString>(TovimbleSettings)>;

    // The app's completion test: one short answer of the configured model,
    // in its own wire family with its own credential, checked against the
    // spending caps and recorded like every model call. A refusal throws
    // the provider's status error, which carries the HTTP status.
    static CompletionTest modelCompletionTest(QNetworkAccessManager* session, ProviderCredentials credentials,
                                              std::shared_ptr<ModelCallMeter> meter,
                                              std::chrono::milliseconds timeLimit = std::chrono::seconds(20));

    HealthCheckService(TovimbleSettingsStore& settingsStore, const KeychainHelper& keychain,
                       QNetworkAccessManager& session, QObject* parent = nullptr);

    // Read by the VM state row; absent means "not initialized".
    void setLinuxBridge(LinuxBridge* bridge);
    // Read by the plug-ins row; absent means "not available".
    void setPluginManager(PluginManager* manager);
    void setCompletionTest(CompletionTest test) { m_completionTest = std::move(test); }
    // How long the endpoint may take to answer (10 seconds).
    void setEndpointTimeLimit(std::chrono::milliseconds limit) { m_endpointTimeLimit = limit; }
    // Where the fixes that open the settings post.
    void setNotifications(AppNotifications* notifications);

    HealthCheckListModel* checkList() { return &m_checks; }
    const QList<HealthCheck>& checks() const { return m_checks.checks(); }
    bool isRunning() const { return m_isRunning; }
    const std::optional<QDateTime>& lastRun() const { return m_lastRun; }
    QDateTime lastRunTime() const { return m_lastRun.value_or(QDateTime()); }
    int failureCount() const;

    // Runs every check in order; the list is emptied first. Never throws.
    QCoro::Task<void> runAll();
    Q_INVOKABLE void startRun();
    // Settles the first row with that id; nothing when there is none.
    void setCheck(const QString& id, HealthCheck::Status status, const QString& detail,
                  std::optional<HealthCheck::Fix> fix = std::nullopt, const QString& fixAppID = {});

    // The plain-text report of the rows as they stand and the main settings.
    Q_INVOKABLE QString report() const;
    // Puts the report on the clipboard as its only content.
    Q_INVOKABLE void copyReport() const;
    // The fix a failed row offers: enabling its app, the settings, or a new run.
    Q_INVOKABLE void applyFix(int row);

signals:
    void isRunningChanged();
    void lastRunChanged();
    void failureCountChanged();

private:
    void begin(const QString& id, HealthCheck::Category category, const QString& label);
    QCoro::Task<void> checkProvider();
    QCoro::Task<void> checkAuth();
    QCoro::Task<void> checkModel();
    QCoro::Task<void> checkVM();
    void checkApps();
    QCoro::Task<void> checkStorage();
    void checkPermissions();
    // The settings' key, else the keyring's for the provider (read off the
    // GUI thread); empty when neither has one.
    QCoro::Task<QString> storedKey(TovimbleSettings settings) const;

    TovimbleSettingsStore& m_settingsStore;
    const KeychainHelper& m_keychain;
    QNetworkAccessManager& m_session;
    QPointer<LinuxBridge> m_linuxBridge;
    QPointer<PluginManager> m_pluginManager;
    QPointer<AppNotifications> m_notifications;
    CompletionTest m_completionTest;
    std::chrono::milliseconds m_endpointTimeLimit{10'000};
    HealthCheckListModel m_checks;
    bool m_isRunning = false;
    std::optional<QDateTime> m_lastRun;
    int m_lastFailureCount = 0;
};

#pragma once

#include "health/RecoveryError.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

class AppCoordinator;
Q_MOC_INCLUDE("app/AppCoordinator.h")

// The root view's own state: which window-level sheet is open, and the
// failure waiting on the recovery sheet. It answers the app-wide notices
// ("ShowRecovery", "OpenSettings", "OpenPreviewFile"), opens the health
// check right after the first-run setup, and carries out what the person
// picks on the recovery sheet. Main thread only.
class ContentViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppCoordinator* coordinator READ coordinator WRITE setCoordinator NOTIFY coordinatorChanged)
    // The settings window is open; whatever shows it binds here and clears
    // it on closing.
    Q_PROPERTY(bool showSettings READ showSettings WRITE setShowSettings NOTIFY showSettingsChanged)
    // The tab the settings open on when a notice named one; empty otherwise.
    Q_PROPERTY(QString settingsTab READ settingsTab NOTIFY showSettingsChanged)
    Q_PROPERTY(bool showWorkspace READ showWorkspace WRITE setShowWorkspace NOTIFY showWorkspaceChanged)
    Q_PROPERTY(bool showHealthCheck READ showHealthCheck WRITE setShowHealthCheck NOTIFY showHealthCheckChanged)
    Q_PROPERTY(bool hasPendingRecovery READ hasPendingRecovery NOTIFY pendingRecoveryChanged)
    Q_PROPERTY(QString recoveryID READ recoveryID NOTIFY pendingRecoveryChanged)
    Q_PROPERTY(QString recoveryTitle READ recoveryTitle NOTIFY pendingRecoveryChanged)
    Q_PROPERTY(QString recoveryMessage READ recoveryMessage NOTIFY pendingRecoveryChanged)
    Q_PROPERTY(QString recoverySymbol READ recoverySymbol NOTIFY pendingRecoveryChanged)
    // Empty when the record has no detail.
    Q_PROPERTY(QString recoveryDetail READ recoveryDetail NOTIFY pendingRecoveryChanged)
    Q_PROPERTY(bool recoveryHasDetail READ recoveryHasDetail NOTIFY pendingRecoveryChanged)
    // [{action, title, symbol}] in display order.
    Q_PROPERTY(QVariantList recoveryActions READ recoveryActions NOTIFY pendingRecoveryChanged)

public:
    // How recently the setup must have finished for the health check to
    // open by itself, and how long after the switch to the chat it opens.
    static constexpr int kFreshSetupSeconds = 10;
    static constexpr int kHealthCheckDelayMs = 500;

    explicit ContentViewModel(QObject* parent = nullptr);

    AppCoordinator* coordinator() const { return m_coordinator; }
    void setCoordinator(AppCoordinator* coordinator);

    bool showSettings() const { return m_showSettings; }
    void setShowSettings(bool show);
    const QString& settingsTab() const { return m_settingsTab; }
    bool showWorkspace() const { return m_showWorkspace; }
    void setShowWorkspace(bool show);
    bool showHealthCheck() const { return m_showHealthCheck; }
    void setShowHealthCheck(bool show);

    const std::optional<RecoveryError>& pendingRecovery() const { return m_pendingRecovery; }
    void setPendingRecovery(std::optional<RecoveryError> error);
    bool hasPendingRecovery() const { return m_pendingRecovery.has_value(); }
    QString recoveryID() const;
    QString recoveryTitle() const;
    QString recoveryMessage() const;
    QString recoverySymbol() const;
    QString recoveryDetail() const;
    bool recoveryHasDetail() const { return m_pendingRecovery && m_pendingRecovery->rawDetail; }
    QVariantList recoveryActions() const;
    // The recovery sheet has closed.
    Q_INVOKABLE void dismissRecovery() { setPendingRecovery(std::nullopt); }

    // What an action of the recovery sheet does here; the sheet closes itself.
    void handleRecoveryAction(RecoveryAction action);
    Q_INVOKABLE void handleRecoveryAction(const QString& action);

signals:
    void coordinatorChanged();
    void showSettingsChanged();
    void showWorkspaceChanged();
    void showHealthCheckChanged();
    void pendingRecoveryChanged();

private:
    void notificationPosted(const QString& name, const QVariant& object);
    void phaseChanged();

    QPointer<AppCoordinator> m_coordinator;
    QList<QMetaObject::Connection> m_connections;
    bool m_showSettings = false;
    QString m_settingsTab;
    bool m_showWorkspace = false;
    bool m_showHealthCheck = false;
    std::optional<RecoveryError> m_pendingRecovery;
    // The pending record is the chat's current error, opened from its banner.
    bool m_recoveryIsChatError = false;
};

#include "app/ContentViewModel.h"

#include "app/AppCoordinator.h"
#include "health/AppNotifications.h"
#include "chat/ChatViewModel.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "health/HealthCheckService.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "vm/views/VMReadinessViewModel.h"

#include <QTimer>
#include <QVariantMap>

using namespace Qt::StringLiterals;

ContentViewModel::ContentViewModel(QObject* parent) : QObject(parent) {}

void ContentViewModel::setCoordinator(AppCoordinator* coordinator)
{
    if (m_coordinator == coordinator)
        return;
    for (const QMetaObject::Connection& connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    m_coordinator = coordinator;
    if (coordinator) {
        if (AppNotifications* notifications = coordinator->notifications())
            m_connections.append(
                connect(notifications, &AppNotifications::posted, this, &ContentViewModel::notificationPosted));
        // Queued: the setup moves the phase from inside its own settings
        // change, before its completion time is written.
        if (ChatViewModel* chat = coordinator->chatViewModel())
            m_connections.append(connect(chat, &ChatViewModel::phaseChanged, this, &ContentViewModel::phaseChanged,
                                         Qt::QueuedConnection));
    }
    emit coordinatorChanged();
}

void ContentViewModel::setShowSettings(bool show)
{
    if (m_showSettings == show)
        return;
    m_showSettings = show;
    if (!show)
        m_settingsTab.clear();
    emit showSettingsChanged();
}

void ContentViewModel::setShowWorkspace(bool show)
{
    if (m_showWorkspace == show)
        return;
    m_showWorkspace = show;
    emit showWorkspaceChanged();
}

void ContentViewModel::setShowHealthCheck(bool show)
{
    if (m_showHealthCheck == show)
        return;
    m_showHealthCheck = show;
    emit showHealthCheckChanged();
}

void ContentViewModel::setPendingRecovery(std::optional<RecoveryError> error)
{
    if (!error && !m_pendingRecovery)
        return;
    if (!error)
        m_recoveryIsChatError = false;
    m_pendingRecovery = std::move(error);
    emit pendingRecoveryChanged();
}

QString ContentViewModel::recoveryID() const
{
    return m_pendingRecovery ? m_pendingRecovery->id.toString(QUuid::WithoutBraces) : QString();
}

QString ContentViewModel::recoveryTitle() const
{
    return m_pendingRecovery ? m_pendingRecovery->title : QString();
}

QString ContentViewModel::recoveryMessage() const
{
    return m_pendingRecovery ? m_pendingRecovery->message : QString();
}

QString ContentViewModel::recoverySymbol() const
{
    return m_pendingRecovery ? RecoveryError::symbolName(m_pendingRecovery->kind) : QString();
}

QString ContentViewModel::recoveryDetail() const
{
    return m_pendingRecovery ? m_pendingRecovery->rawDetail.value_or(QString()) : QString();
}

QVariantList ContentViewModel::recoveryActions() const
{
    QVariantList actions;
    if (!m_pendingRecovery)
        return actions;
    for (RecoveryAction action : m_pendingRecovery->availableActions)
        actions.append(QVariantMap{{u"action"_s, toString(action)}, {u"title"_s, title(action)},
                                   {u"symbol"_s, symbolName(action)}});
    return actions;
}

void ContentViewModel::handleRecoveryAction(RecoveryAction action)
{
    // The sheet opened from the chat's banner settles the chat's failure as
    // the banner would: the banner goes, and "Try Again" asks again.
    ChatViewModel* chat = m_coordinator ? m_coordinator->chatViewModel() : nullptr;
    if (chat && m_recoveryIsChatError && chat->errorMessage() && action != RecoveryAction::copyDebugReport) {
        // Retry clears the banner itself, and knows what the banner was.
        if (action == RecoveryAction::retry)
            chat->retryLastMessage();
        else
            chat->dismissError();
    }
    switch (action) {
    case RecoveryAction::editConfig:
    case RecoveryAction::switchProvider:
    case RecoveryAction::openSettings:
        setShowSettings(true);
        return;
    case RecoveryAction::restartVM:
        // Powers the guest off and boots it again, as the workspace panel's
        // Restart does (a guest that never booted just boots).
        if (m_coordinator && m_coordinator->vmReadiness())
            m_coordinator->vmReadiness()->restart();
        return;
    case RecoveryAction::copyDebugReport:
        if (m_coordinator && m_coordinator->healthCheck())
            m_coordinator->healthCheck()->copyReport();
        return;
    case RecoveryAction::retry:
        // The services the keyring kept from starting start again (a
        // no-op when there are none).
        if (m_coordinator && !m_recoveryIsChatError)
            m_coordinator->startKeyringRefusedServices();
        return;
    case RecoveryAction::disablePlugin:
        // Nothing more of the root view's own: only the chat's failed turn is known here.
        return;
    }
}

void ContentViewModel::handleRecoveryAction(const QString& action)
{
    if (const std::optional<RecoveryAction> known = recoveryActionFromString(action))
        handleRecoveryAction(*known);
}

void ContentViewModel::notificationPosted(const QString& name, const QVariant& object)
{
    if (name == AppNotifications::kShowRecovery) {
        if (const std::optional<NotifiedError> error = AppNotifications::errorOf(object)) {
            const ChatViewModel* chat = m_coordinator ? m_coordinator->chatViewModel() : nullptr;
            m_recoveryIsChatError = chat && chat->errorMessage() == error->description;
            setPendingRecovery(RecoveryError::classify(error->description, error->technical, QString()));
        }
    } else if (name == AppNotifications::kOpenSettings) {
        // Already open: the window stays on the tab the person is on.
        if (!m_showSettings)
            m_settingsTab = object.toString();
        setShowSettings(true);
    } else if (name == AppNotifications::kOpenPreviewFile) {
        setShowWorkspace(true);
    }
}

void ContentViewModel::phaseChanged()
{
    if (!m_coordinator || !m_coordinator->chatViewModel() || !m_coordinator->settingsStore())
        return;
    if (m_coordinator->chatViewModel()->phase() != ChatViewModel::AppPhase::chat)
        return;
    const std::optional<QDateTime> completed = m_coordinator->settingsStore()->settings().setupCompletedAt;
    if (!completed)
        return;
    // A time in the future counts as fresh.
    if (completed->secsTo(QDateTime::currentDateTimeUtc()) >= kFreshSetupSeconds)
        return;
    QTimer::singleShot(kHealthCheckDelayMs, this, [this] { setShowHealthCheck(true); });
}

#include "vm/desktop/VMState.h"

#include "vm/bridge/LinuxBridge.h"

VMState::VMState(QObject* parent) : QObject(parent)
{
    m_agentState.lastUpdated = QDateTime::currentDateTimeUtc();
}

void VMState::setShadowMode(bool shadowMode)
{
    if (m_shadowMode == shadowMode)
        return;
    m_shadowMode = shadowMode;
    // A new shadow run starts with nothing captured; turned off, what it
    // captured is filed as the last shadow run.
    if (shadowMode) {
        m_pendingShadowCalls.clear();
        m_pendingShadowPrompts.clear();
    } else {
        m_lastShadowRun = ShadowRunRecord{m_pendingShadowPrompts, m_pendingShadowCalls};
    }
    emit shadowModeChanged();
    if (!shadowMode)
        emit lastShadowRunChanged();
}

void VMState::noteShadowPrompt(const QString& prompt)
{
    if (m_shadowMode)
        m_pendingShadowPrompts.append(prompt);
}

void VMState::clearLastShadowRun()
{
    if (!m_lastShadowRun)
        return;
    m_lastShadowRun.reset();
    emit lastShadowRunChanged();
}

void VMState::recordShadowCall(const ToolCall& call, const QString& description)
{
    if (!m_shadowMode)
        return;
    m_pendingShadowCalls.append({QUuid::createUuid(), call, description, QDateTime::currentDateTimeUtc()});
}

LinuxBridge* VMState::linuxBridge() const
{
    return m_linuxBridge;
}

void VMState::setLinuxBridge(LinuxBridge* bridge)
{
    if (m_linuxBridge == bridge)
        return;
    m_linuxBridge = bridge;
    emit linuxBridgeChanged();
}

void VMState::setCurrentConversationID(const std::optional<QUuid>& conversationID)
{
    if (m_currentConversationID == conversationID)
        return;
    m_currentConversationID = conversationID;
    emit currentConversationIDChanged();
}

void VMState::setAgentState(const VMAgentState& state)
{
    if (m_agentState == state)
        return;
    m_agentState = state;
    emit agentStateChanged();
}

void VMState::logActivity(VMActivityKind kind, const std::optional<QString>& appID, const QString& title,
                          const QString& detail)
{
    m_activityLog.append({QUuid::createUuid(), kind, appID, title, detail, QDateTime::currentDateTimeUtc()});
    if (m_activityLog.size() > kActivityLogLimit)
        m_activityLog.remove(0, m_activityLog.size() - kActivityLogLimit);
    emit activityLogChanged();
}

// The desktop has no windows of its own yet, so there are no window states
// to remember on entering and to put back on leaving.
void VMState::enterTerminalFullscreen()
{
    if (!m_isTerminalFullscreen) {
        m_isTerminalFullscreen = true;
        emit isTerminalFullscreenChanged();
    }
    logActivity(VMActivityKind::appOpened, QStringLiteral("terminal"), QStringLiteral("Terminal entered fullscreen"),
                QString());
}

void VMState::exitTerminalFullscreen()
{
    if (m_isTerminalFullscreen) {
        m_isTerminalFullscreen = false;
        emit isTerminalFullscreenChanged();
    }
    logActivity(VMActivityKind::appClosed, QStringLiteral("terminal"), QStringLiteral("Terminal exited fullscreen"),
                QString());
}

#pragma once

#include "assistant/VMAgentState.h"
#include "assistant/VMDesktopState.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <optional>

class LinuxBridge;
Q_MOC_INCLUDE("vm/bridge/LinuxBridge.h")

// One tool call simulated while shadow mode was on. Memory only.
struct ShadowToolCallRecord {
    QUuid id;
    ToolCall call;
    QString description;  // the call's display label
    QDateTime timestamp;

    bool operator==(const ShadowToolCallRecord&) const = default;
};

// What one shadow run captured, filed when shadow mode is turned off: the
// prompts sent during it, oldest first, and the calls simulated. Memory only.
struct ShadowRunRecord {
    QStringList userPrompts;
    QList<ShadowToolCallRecord> calls;

    bool operator==(const ShadowRunRecord&) const = default;
};

// The observable state of the workspace desktop. For now it carries what
// the bridge, the readiness panel and an assistant turn need: the
// shadow-mode flag with the calls simulated meanwhile, the bridge, the
// conversation being worked on, the agent's status and the activity log.
// The coordinator holds it in a shared pointer so that the turn engine and
// the tool router can hold it weakly. Main thread only.
class VMState : public QObject, public VMDesktopState {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the app")
    Q_PROPERTY(bool shadowMode READ shadowMode WRITE setShadowMode NOTIFY shadowModeChanged)
    Q_PROPERTY(LinuxBridge* linuxBridge READ linuxBridge NOTIFY linuxBridgeChanged)
    // The agent's status ("idle", "thinking", …) and its current task.
    Q_PROPERTY(QString agentStatus READ agentStatusText NOTIFY agentStateChanged)
    Q_PROPERTY(QString agentTask READ agentTask NOTIFY agentStateChanged)
    Q_PROPERTY(bool isTerminalFullscreen READ isTerminalFullscreen NOTIFY isTerminalFullscreenChanged)

public:
    static constexpr qsizetype kActivityLogLimit = 500;

    explicit VMState(QObject* parent = nullptr);

    // True while the workspace runs in shadow (dry-run) mode: mutating
    // operations are answered or logged instead of run.
    bool shadowMode() const override { return m_shadowMode; }
    void setShadowMode(bool shadowMode);
    // Calls captured since shadow mode was turned on, oldest first.
    const QList<ShadowToolCallRecord>& pendingShadowCalls() const { return m_pendingShadowCalls; }
    void recordShadowCall(const ToolCall& call, const QString& description) override;
    // A prompt sent while shadow mode is on, so the run can be done for real.
    void noteShadowPrompt(const QString& prompt);
    // The shadow run filed when shadow mode was last turned off; until cleared.
    const std::optional<ShadowRunRecord>& lastShadowRun() const { return m_lastShadowRun; }
    void clearLastShadowRun();

    // The workspace's bridge, set by the workspace bootstrap. Not owned: the
    // coordinator owns the bridge and outlives this reference.
    LinuxBridge* linuxBridge() const;
    void setLinuxBridge(LinuxBridge* bridge);

    // The conversation whose turn runs now; absent between turns.
    const std::optional<QUuid>& currentConversationID() const { return m_currentConversationID; }
    void setCurrentConversationID(const std::optional<QUuid>& conversationID) override;

    const VMAgentState& agentState() const { return m_agentState; }
    QString agentStatusText() const { return toString(m_agentState.status); }
    QString agentTask() const { return m_agentState.currentTask; }
    void setAgentState(const VMAgentState& state) override;

    // Oldest first; only the newest kActivityLogLimit entries are kept.
    const QList<VMActivityEntry>& activityLog() const { return m_activityLog; }
    void logActivity(VMActivityKind kind, const std::optional<QString>& appID, const QString& title,
                     const QString& detail) override;

    // True exactly while the full-screen terminal covers the main window;
    // only the two calls below change it. Each logs an activity entry.
    bool isTerminalFullscreen() const { return m_isTerminalFullscreen; }
    Q_INVOKABLE void enterTerminalFullscreen();
    Q_INVOKABLE void exitTerminalFullscreen();

signals:
    void shadowModeChanged();
    void isTerminalFullscreenChanged();
    void lastShadowRunChanged();
    void linuxBridgeChanged();
    void currentConversationIDChanged();
    void agentStateChanged();
    void activityLogChanged();

private:
    bool m_shadowMode = false;
    bool m_isTerminalFullscreen = false;
    QList<ShadowToolCallRecord> m_pendingShadowCalls;
    QStringList m_pendingShadowPrompts;
    std::optional<ShadowRunRecord> m_lastShadowRun;
    QPointer<LinuxBridge> m_linuxBridge;
    std::optional<QUuid> m_currentConversationID;
    VMAgentState m_agentState;
    QList<VMActivityEntry> m_activityLog;
};

#pragma once

#include <QDateTime>
#include <QString>
#include <QStringView>
#include <QUuid>

#include <array>
#include <optional>

// What the agent is doing in the workspace, as the desktop shows it. Raw
// values equal the case names.
enum class VMAgentStatus { idle, thinking, writing, searching, reading, working, done, error, waitingApproval };

QString toString(VMAgentStatus status);
std::optional<VMAgentStatus> vmAgentStatusFromString(QStringView text);
const std::array<VMAgentStatus, 9>& allVMAgentStatuses();

struct VMAgentState {
    VMAgentStatus status = VMAgentStatus::idle;
    QString currentTask;
    std::optional<QString> currentAppID;
    std::optional<QString> currentFilePath;
    double progress = 0;
    QDateTime lastUpdated;

    bool operator==(const VMAgentState&) const = default;

    // An app's tool starting its work now, at progress 0.
    static VMAgentState startedNow(VMAgentStatus status, const QString& task, const QString& appID,
                                   const std::optional<QString>& filePath)
    {
        return VMAgentState{status, task, appID, filePath, 0, QDateTime::currentDateTimeUtc()};
    }
};

// Kinds of entries in the workspace's activity log. Raw values equal the
// case names.
enum class VMActivityKind {
    appOpened,
    appClosed,
    fileCreated,
    fileModified,
    fileDeleted,
    toolCalled,
    toolResult,
    userAction,
    agentAction,
    notification,
    error
};

QString toString(VMActivityKind kind);
std::optional<VMActivityKind> vmActivityKindFromString(QStringView text);
const std::array<VMActivityKind, 11>& allVMActivityKinds();

// One line of the workspace's activity log.
struct VMActivityEntry {
    QUuid id;
    VMActivityKind kind = VMActivityKind::appOpened;
    std::optional<QString> appID;  // absent for desktop-wide happenings
    QString title;
    QString detail;
    QDateTime timestamp;
    // The conversation whose turn it came from: its lines go when it is
    // deleted. Absent outside a turn, and in lines written before it was kept.
    std::optional<QUuid> conversationID;

    bool operator==(const VMActivityEntry&) const = default;
};

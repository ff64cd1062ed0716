#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

// The collaboration state stored with a conversation: which collaboration
// agent speaks in it and the hand-offs between agents so far. The
// collaboration manager changes it; the conversation file keeps it. Dates
// use the conversation files' whole-second form.

// One hand-off between collaboration agents.
struct HandoffRecord {
    QUuid id;
    std::optional<QString> fromAgentID;
    QString toAgentID;
    QString reason;
    QString contextSummary;
    std::optional<QString> completedWork;
    QDateTime timestamp;
    qint64 messageIndex = 0;

    QJsonObject toJson() const;
    static HandoffRecord fromJson(const QJsonValue& json);  // throws JsonDecodeError
    bool operator==(const HandoffRecord&) const = default;
};

struct CollaborationSession {
    QUuid id;
    std::optional<QString> activeAgentID;
    QList<HandoffRecord> handoffHistory;
    bool isActive = false;

    QJsonObject toJson() const;
    static CollaborationSession fromJson(const QJsonValue& json);  // throws JsonDecodeError
    bool operator==(const CollaborationSession&) const = default;

    // How the agent now speaking got the work, from the newest hand-off;
    // nothing before the first one.
    std::optional<QString> handoffContext() const;
};

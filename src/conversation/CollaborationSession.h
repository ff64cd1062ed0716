#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

// The collaboration state stored with a conversation: which collaboration
// agent is active and the hand-offs between agents so far. Only the record
// lives here; the collaboration manager that fills it comes with the
// multi-agent work. Dates use the conversation files' whole-second form.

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
};

#pragma once

#include "agent/runner/PersistedGoal.h"
#include "storage/ConversationPrivacy.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

// The saved state of an autonomous run, written while it runs and offered
// again at the next launch when the run did not end.
struct AutonomousLoopSnapshot {
    struct PersistedTask {
        QUuid id;
        QString description;
        QString status;  // "pending", "inProgress", "completed", "failed", "skipped"
        std::optional<QString> result;
        qint64 errorCount = 0;
        qint64 attempts = 0;

        bool operator==(const PersistedTask&) const = default;

        QJsonObject toJson() const;
        static PersistedTask fromJson(const QJsonValue& value);
    };

    QUuid id;  // the conversation's id
    QUuid conversationID;
    QString conversationTitle;
    // A private run resumes private; only normal and ephemeral runs are
    // ever written, and "normal" is left out of the file.
    ConversationPrivacy conversationPrivacy = ConversationPrivacy::normal;
    QString originalRequest;
    QString overallGoal;
    QStringList redirections;
    QList<PersistedTask> tasks;
    qint64 currentIndex = 0;
    qint64 totalErrorsUsed = 0;
    QDateTime createdAt;
    QDateTime updatedAt;
    std::optional<PersistedGoal> rootGoal;
    std::optional<QUuid> cursorGoalID;

    bool operator==(const AutonomousLoopSnapshot&) const = default;

    QJsonObject toJson() const;
    // Throws JsonDecodeError when a required key is missing or of the wrong
    // type; unknown keys are ignored.
    static AutonomousLoopSnapshot fromJson(const QJsonValue& value);
};

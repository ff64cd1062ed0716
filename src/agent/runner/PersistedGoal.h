#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

// The saved form of the goal tree: each goal nests its children whole, and
// statuses and outcomes are kept as the texts they were written with.

struct PersistedAttempt {
    QUuid id;
    QString strategy;
    QDateTime startedAt;
    std::optional<QDateTime> endedAt;
    QString outcome;
    std::optional<QString> error;
    std::optional<QString> lessonLearned;

    bool operator==(const PersistedAttempt&) const = default;

    QJsonObject toJson() const;
    // Throws JsonDecodeError.
    static PersistedAttempt fromJson(const QJsonValue& value);
};

struct PersistedGoal {
    // Deeper trees than this are refused on reading and never built: every
    // walk over the tree recurses once per level.
    static constexpr int maxDepth = 64;

    QUuid id;
    QString description;
    QString status;
    std::optional<QUuid> parentID;
    QList<PersistedGoal> children;
    QList<PersistedAttempt> attempts;
    QStringList constraints;
    std::optional<QString> result;
    qint64 errorCount = 0;
    QDateTime createdAt;
    QDateTime updatedAt;

    bool operator==(const PersistedGoal&) const = default;

    QJsonObject toJson() const;
    // Throws JsonDecodeError, also for a tree deeper than maxDepth.
    static PersistedGoal fromJson(const QJsonValue& value);

private:
    static PersistedGoal fromJson(const QJsonValue& value, int depth);
};

// Stored dates: whole seconds in UTC; any ISO 8601 form is read.
QString persistedDateText(const QDateTime& date);

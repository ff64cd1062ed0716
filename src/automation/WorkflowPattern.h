#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// One tool call of a learned sequence.
struct WorkflowToolStep {
    QString toolName;
    QString description;  // "name(arg, names)", or the bare name for a call without arguments
    qint64 order = 0;     // counted from 0 over the turn's calls

    bool operator==(const WorkflowToolStep&) const = default;
    QJsonObject toJson() const;
    static WorkflowToolStep fromJson(const QJsonValue& json);  // throws JsonDecodeError
};

// A tool sequence learned from earlier turns, offered again when a new
// message resembles the prompt that led to it. Stored as one JSON file
// named by its id; dates in whole seconds with "Z".
struct WorkflowPattern {
    QString id;  // an upper-case UUID text
    QString intentSummary;
    QString promptExemplar;
    QList<WorkflowToolStep> toolSequence;
    qint64 usageCount = 0;
    QDateTime createdAt;
    QDateTime lastUsedAt;
    std::optional<QString> promotedToSkillID;
    QString similarityHash;

    bool operator==(const WorkflowPattern&) const = default;

    // The steps' tool names in call order, repeats kept, joined with "|":
    // the same tools called in another order are another workflow.
    static QString computeSimilarityHash(const QList<WorkflowToolStep>& steps);
    // The current time in whole seconds, as the files keep it.
    static QDateTime now();

    QJsonObject toJson() const;
    static WorkflowPattern fromJson(const QJsonValue& json);  // throws JsonDecodeError
};

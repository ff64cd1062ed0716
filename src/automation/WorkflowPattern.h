#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// One step of a learned tool sequence.
struct WorkflowToolStep {
    QString toolName;
    QString description;
    int order = 0;  // counted from 0

    bool operator==(const WorkflowToolStep&) const = default;
};

// A tool sequence learned from earlier runs, offered again when a new
// message resembles the prompt that led to it.
struct WorkflowPattern {
    QString id;
    QString intentSummary;
    QString promptExemplar;
    QList<WorkflowToolStep> toolSequence;
    int usageCount = 0;
    QDateTime createdAt;
    QDateTime lastUsedAt;
    std::optional<QString> promotedToSkillID;
    QString similarityHash;

    bool operator==(const WorkflowPattern&) const = default;
};

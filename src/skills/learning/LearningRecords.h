#pragma once

#include "skills/SkillRecords.h"

#include <QList>
#include <QString>

#include <optional>

// How a finished task ended, as the learning pipeline sees it.
enum class TaskOutcome { success, failure, partial };

QString toString(TaskOutcome outcome);

// What a finished task showed, handed from the trigger to reflection.
struct ExecutionTrace {
    QList<TriggerSignal> signals_;  // never empty; in the order of allTriggerSignals()
    QList<ToolCallRecord> toolCalls;
    QString userRequest;  // the first user message's text
    TaskOutcome outcome = TaskOutcome::success;
    std::optional<QStringList> recoveryPath;  // with errorRecovery: the calls that did not fail
};

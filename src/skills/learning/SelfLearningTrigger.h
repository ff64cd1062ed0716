#pragma once

#include "conversation/AssistantMessage.h"
#include "skills/learning/LearningRecords.h"

#include <QHash>
#include <QSet>

class TovimbleSettingsStore;

// Decides whether a finished task is worth learning from: the signals it
// shows (a long tool sequence, a recovered error, a correction by the
// person, a new, repeated or cross-app workflow). The workflows seen are
// counted in memory since launch. Main thread.
class SelfLearningTrigger {
public:
    explicit SelfLearningTrigger(const TovimbleSettingsStore& settings);

    // Nothing when learning is off, there were no tool calls or no signal
    // showed; the workflow is counted in every case past the first two.
    std::optional<ExecutionTrace> evaluate(const QList<AssistantMessage>& messages,
                                           const QList<ToolCallRecord>& toolCalls, TaskOutcome outcome);

    // The text before the first "_" of each tool name that has one.
    static QSet<QString> appPrefixes(const QList<ToolCallRecord>& toolCalls);
    static const QStringList& correctionPhrases();

private:
    const TovimbleSettingsStore& m_settings;
    QSet<QString> m_knownWorkflowHashes;
    QHash<QString, int> m_workflowHashCounts;
};

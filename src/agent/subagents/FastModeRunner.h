#pragma once

#include "agent/subagents/ChildDispatchTool.h"
#include "agent/subagents/ChildSession.h"
#include "core/ComponentError.h"

#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <optional>

class LinuxBridge;

enum class FastModeErrorCode { decompositionFailed, allAgentsFailed, notEnabled, noSubtasksGenerated };

// Why a fast-mode run gave no answer; the message goes to the parent's
// model as the tool's error.
class FastModeError : public ComponentError<FastModeErrorCode> {
public:
    static FastModeError decompositionFailed(const QString& reason);
    static FastModeError allAgentsFailed(const QString& reasons);
    static FastModeError notEnabled();
    static FastModeError noSubtasksGenerated();

private:
    using ComponentError::ComponentError;
};

// One role's share of the task.
struct FastModeSubtask {
    QUuid id;
    qsizetype index = 0;
    QString role;
    QString prompt;                             // the agent's whole first message
    std::optional<QStringList> toolAllowlist;  // of the parent's tools; none for the default set
};

struct FastModeAgentResult {
    QUuid id;
    FastModeSubtask subtask;
    QString answer;  // empty when the agent failed
    double durationSeconds = 0;
    std::optional<QString> error;

    bool succeeded() const { return !error && !answer.isEmpty(); }
};

struct FastModeRunResult {
    QList<FastModeAgentResult> agentResults;  // in subtask order
    QString answer;
    QStringList scratchpadLines;
    double estimatedCostUSD = 0;  // what the run's own model calls were priced at
};

// Splits a task into roles with one model call, runs one child session per
// role at once, all sharing a scratchpad file in a folder of the run's own
// in the workspace, and merges their answers with a second call. Both calls
// go through the gateway and the meter, charged to the parent conversation.
// Main thread.
class FastModeRunner : public std::enable_shared_from_this<FastModeRunner> {
public:
    static constexpr qint64 kDefaultTeamSize = 3;
    static constexpr qint64 kMaxTeamSize = 5;
    static constexpr qint64 kDefaultTurns = 6;
    static constexpr qint64 kMaxTurns = 8;
    static constexpr qint64 kAgentTokenCap = 60000;
    static constexpr int kScratchpadCommandSeconds = 5;
    static constexpr qint64 kDecompositionTokens = 2048;
    static constexpr qint64 kMergeTokens = 4096;

    FastModeRunner(ChildSessionServices services, QPointer<LinuxBridge> linuxBridge);

    // Throws FastModeError, the decomposition call's own errors as
    // decompositionFailed, or OperationCancelledError when `cancel`
    // stopped it. The run's folder is gone on every way out.
    QCoro::Task<FastModeRunResult> run(QString task, std::optional<qint64> teamSize,
                                       std::optional<qint64> maxTurnsPerAgent, ParentCall parent,
                                       CancelToken cancel = {});

    // The guest folder every fast-mode run keeps its own folder in.
    static QString scratchpadRoot();
    // The tools an agent gets when its subtask names none the parent has.
    static const QSet<QString>& defaultTools();
    static const QList<std::pair<QString, QString>>& fallbackRoles();

    // The subtasks of the decomposition's answer, at most `teamSize`, or the
    // fallback roles when it cannot be read.
    static QList<FastModeSubtask> parseSubtasks(const QString& answer, qint64 teamSize, const QString& task,
                                                const QString& scratchpadPath, const QSet<QString>& availableTools);
    static QString agentPrompt(qsizetype number, qsizetype count, const QString& role, const QString& assignment,
                               const QString& task, const QString& scratchpadPath);
    static QString decompositionPrompt(qint64 teamSize);
    static QString mergeInput(const QString& task, const QList<FastModeAgentResult>& results,
                              const QStringList& scratchpadLines);
    static QString fallbackMerge(const QList<FastModeAgentResult>& results);

    // The folder of the latest run, and how many runs have not ended yet
    // (a stopped one ends once its agents and its clean-up have).
    QString lastRunFolder() const { return m_lastRunFolder; }
    int runsInProgress() const { return m_runsInProgress; }

private:
    struct RunState;
    QCoro::Task<QList<FastModeSubtask>> decompose(std::shared_ptr<RunState> state, qint64 teamSize);
    QCoro::Task<void> initScratchpad(std::shared_ptr<RunState> state);
    QCoro::Task<QStringList> readScratchpad(std::shared_ptr<RunState> state);
    QCoro::Task<void> removeRunFolder(QString folder);
    QCoro::Task<void> runAgent(std::shared_ptr<RunState> state, qsizetype index);
    QCoro::Task<QString> merge(std::shared_ptr<RunState> state, QStringList scratchpadLines);

    ChildSessionServices m_services;
    QPointer<LinuxBridge> m_linuxBridge;
    QString m_lastRunFolder;
    int m_runsInProgress = 0;
};

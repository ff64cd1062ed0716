#pragma once

#include "automation/workflows/WorkflowDefinition.h"
#include "core/CancelToken.h"

#include <QHash>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AgentDatabase;
class AgentEventStore;
class AssistantToolRouter;
class SelfHealingExecutor;

// Runs stored workflow definitions: steps ordered by their dependencies,
// the ready steps of one parallel group together (at most
// kMaxParallelSteps at once), parameters filled from earlier outputs,
// conditions and error policies applied, one `workflowExecution` event per
// run. Its runs are unattended (a trigger starts them): every call goes
// through the router as such, so a tool that needs approval is refused
// rather than asked for. Main thread, except loadDefinition.
class WorkflowOrchestrator {
public:
    static constexpr int kMaxParallelSteps = 4;
    static inline const QString kSkippedOutput = QStringLiteral("[skipped: condition not met]");

    WorkflowOrchestrator(std::shared_ptr<AgentDatabase> database, AssistantToolRouter* toolRouter,
                         std::shared_ptr<SelfHealingExecutor> healingExecutor,
                         std::shared_ptr<AgentEventStore> eventStore);

    // The definition with this id, or nothing; its step list must decode.
    // Any thread. Throws WorkflowError or SqliteError.
    std::optional<WorkflowDefinition> loadDefinition(const QString& workflowID) const;

    // Runs the definition to its end; never throws. A step list that does
    // not decode runs nothing and fails the run.
    QCoro::Task<WorkflowExecution> execute(WorkflowDefinition definition, CancelToken cancel = {});

    // Templates, value paths and conditions over a run's outputs (step id to
    // output text). Pure; every miss has its fallback.
    static QString renderTemplate(const QString& text, const QHash<QString, QString>& outputs);
    static std::optional<QString> resolveValue(const QString& output, const QString& rest);
    static QString applyFilter(const QString& filter, const QString& value);
    static bool evaluateCondition(const WorkflowCondition& condition, const QHash<QString, QString>& outputs);

    // The same rendering with each filled-in value passed through
    // `transform` (quoting); `replacements` counts the placeholders filled.
    static QString renderTemplate(const QString& text, const QHash<QString, QString>& outputs,
                                  const std::function<QString(const QString&)>& transform, int* replacements);

    // A shell command whose placeholders are filled through variables: each
    // value is assigned to a variable of its own ahead of the command, and
    // the placeholder names the variable, so no value is ever read as shell
    // text, bare or inside quotes.
    static QString renderShellCommand(const QString& command, const QHash<QString, QString>& outputs,
                                      int* replacements = nullptr);
    // Why the outputs may not fill this shell command, or nothing. Bash
    // still reads a variable's value as arithmetic, and expands a subscript
    // in it ("a[$(cmd)]" runs cmd): where the command may evaluate
    // arithmetic, an output goes in only as a plain number.
    static std::optional<QString> shellCommandRefusal(const QString& command, const QHash<QString, QString>& outputs);

    // How a templated value may enter an argument of a tool: as is, through
    // shell variables (a shell command), or not at all (SQL text).
    enum class TemplateUse { plain, shellWord, refused };
    static TemplateUse templateUse(const QString& toolName, const QString& argument);

private:
    void recordExecution(const WorkflowDefinition& definition, int stepCount, const WorkflowExecution& execution);

    std::shared_ptr<AgentDatabase> m_database;
    QPointer<AssistantToolRouter> m_toolRouter;
    std::shared_ptr<SelfHealingExecutor> m_healingExecutor;
    std::shared_ptr<AgentEventStore> m_eventStore;
};

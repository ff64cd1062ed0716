/*
 * Runs a stored workflow as a coroutine on the main thread. Each round picks the steps whose
 * dependencies are done, starts one of them or a parallel group, and waits for the results. A step
 * fills the outputs of earlier steps into its parameters and then goes through the tool router, or
 * through the healer if its policy asks for that. Steps run as detached coroutines and report
 * through a shared BatchResults queue, so only the run itself changes its sets and status. Each
 * run that execute starts, failed ones included, ends with one event when there is an event store.
 */
#include "automation/workflows/WorkflowOrchestrator.h"

#include "assistant/AssistantToolRouter.h"
#include "assistant/SelfHealingExecutor.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/UuidText.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSet>

#include <algorithm>
#include <coroutine>

namespace {

// What the steps of a run share; copied into each step so that a step
// never reaches back into the orchestrator.
struct StepContext {
    // Goes null when the router is destroyed, so a step has to test it right before use.
    QPointer<AssistantToolRouter> router;
    std::shared_ptr<SelfHealingExecutor> healer;
    // One id for all steps of a run, also given to the unattended scope. It is not the id of the
    // WorkflowExecution, which is created separately.
    QUuid runID;
    CancelToken cancel;
};

// The finished steps of one batch, handed to the run one at a time in the
// order they finish. Main thread.
class BatchResults {
public:
    // Clears the waiter as it posts the resume. If two steps finish before the event loop gets to
    // it, the run is resumed once and finds both results in the list; resuming the same handle
    // twice would be undefined behaviour.
    void finish(QString stepID, WorkflowStepResult result)
    {
        m_finished.append({std::move(stepID), std::move(result)});
        // Resumed from the event loop, never inside the step that finished.
        if (const std::coroutine_handle<> waiter = std::exchange(m_waiter, {}))
            QMetaObject::invokeMethod(&m_context, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }

    // The list must not be empty: call it once after each awaited next().
    std::pair<QString, WorkflowStepResult> take() { return m_finished.takeFirst(); }

    // Lets one coroutine wait for the next result. If a result is already there, await_ready is
    // true and the run goes on without suspending. There is room for a single waiter; a second one
    // would overwrite the first, which would then never resume.
    struct Awaiter {
        BatchResults* results;
        bool await_ready() const noexcept { return !results->m_finished.isEmpty(); }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { results->m_waiter = waiter; }
        void await_resume() const noexcept {}
    };
    Awaiter next() { return Awaiter{this}; }

private:
    QList<std::pair<QString, WorkflowStepResult>> m_finished;
    std::coroutine_handle<> m_waiter;
    // The receiver of the queued resume. It makes the resume run on the thread that created the
    // batch, and Qt drops a call still queued for an object that has been destroyed.
    QObject m_context;
};

// Puts the message into both output and error, and leaves refused false. The time goes from
// nanoseconds to milliseconds: 2500000 ns gives 2.5.
WorkflowStepResult failedStep(const QString& stepID, const QString& error, const QElapsedTimer& clock)
{
    return WorkflowStepResult{stepID, false, error, error, double(clock.nsecsElapsed()) / 1.0e6};
}

// Takes its arguments by value because they must live in the coroutine's frame: references could
// dangle once the step suspends and the caller moves on.
QCoro::Task<WorkflowStepResult> runStep(WorkflowStep step, QHash<QString, QString> outputs, StepContext context)
{
    QElapsedTimer clock;
    clock.start();
    // With skipIfFalse off the condition is not evaluated at all and the step runs. A skipped step
    // counts as a success, so the steps that depend on it still run and see kSkippedOutput as its
    // output.
    if (step.conditional && step.conditional->skipIfFalse
        && !WorkflowOrchestrator::evaluateCondition(*step.conditional, outputs)) {
        co_return WorkflowStepResult{step.id, true, WorkflowOrchestrator::kSkippedOutput, std::nullopt,
                                     double(clock.nsecsElapsed()) / 1.0e6};
    }

    ToolCall call;
    call.id = uuidText(QUuid::createUuid());
    call.name = step.toolName;
    for (auto it = step.parameters.begin(); it != step.parameters.end(); ++it) {
        const WorkflowOrchestrator::TemplateUse use = WorkflowOrchestrator::templateUse(step.toolName, it.key());
        // The command is checked before anything is rendered, and a refusal ends the step before
        // any call is made.
        if (use == WorkflowOrchestrator::TemplateUse::shellWord) {
            if (const std::optional<QString> refusal = WorkflowOrchestrator::shellCommandRefusal(it.value(), outputs)) {
                co_return failedStep(step.id, *refusal + QStringLiteral(" %1 was not run.").arg(step.toolName),
                                     clock);
            }
        }
        int replaced = 0;
        const QString value = use == WorkflowOrchestrator::TemplateUse::shellWord
            ? WorkflowOrchestrator::renderShellCommand(it.value(), outputs, &replaced)
            : WorkflowOrchestrator::renderTemplate(it.value(), outputs, {}, &replaced);
        // Only a filled-in placeholder is refused. SQL that the workflow spells out itself, such
        // as SELECT 1, leaves replaced at 0 and goes through.
        if (use == WorkflowOrchestrator::TemplateUse::refused && replaced > 0) {
            co_return failedStep(step.id,
                                 QStringLiteral("The output of an earlier step cannot go into the SQL argument "
                                                "\"%1\" of %2.")
                                     .arg(it.key(), step.toolName),
                                 clock);
        }
        call.arguments.insert(it.key(), ToolValue::string(value));
    }
    // The description is passed as written; placeholders in it are not filled in.
    call.arguments.insert(QStringLiteral("instruction"), ToolValue::string(step.description));

    AssistantToolRouter* router = context.router.data();
    if (!router)
        co_return failedStep(step.id, QStringLiteral("No tool router to run %1.").arg(step.toolName), clock);
    ToolResultPayload payload;
    // A step with the heal policy falls back to a plain call when there is no healer. The healer
    // is given no origin here, which is why execute opens an unattended scope for the same run id.
    if (step.errorPolicy == WorkflowErrorPolicy::heal && context.healer) {
        QCoro::Task<ToolResultPayload> healed =
            context.healer->execute(std::move(call), router, context.cancel, context.runID);
        payload = co_await healed;
    } else {
        QCoro::Task<ToolResultPayload> ran =
            router->execute(std::move(call), context.cancel, context.runID, AssistantToolRouter::Origin::unattended);
        payload = co_await ran;
    }
    WorkflowStepResult result{step.id, !payload.isError, payload.content, std::nullopt,
                              double(clock.nsecsElapsed()) / 1.0e6};
    if (payload.isError)
        result.error = payload.content;
    // Keeps a call that was turned down apart from a tool that ran and failed. Success does not
    // depend on it, only on isError.
    result.refused = payload.outcome == ToolOutcome::blocked || payload.outcome == ToolOutcome::denied;
    co_return result;
}

// Holds a share of the queue, so the queue lives at least until this step has reported, however
// the run that started it fares.
QCoro::Task<void> runChild(std::shared_ptr<BatchResults> results, WorkflowStep step,
                           QHash<QString, QString> outputs, StepContext context)
{
    // Copied first, because step is moved from on the next line.
    const QString stepID = step.id;
    QCoro::Task<WorkflowStepResult> running = runStep(std::move(step), std::move(outputs), std::move(context));
    WorkflowStepResult result = co_await running;
    results->finish(stepID, std::move(result));
}

}  // namespace

WorkflowOrchestrator::WorkflowOrchestrator(std::shared_ptr<AgentDatabase> database, AssistantToolRouter* toolRouter,
                                           std::shared_ptr<SelfHealingExecutor> healingExecutor,
                                           std::shared_ptr<AgentEventStore> eventStore)
    : m_database(std::move(database)),
      m_toolRouter(toolRouter),
      m_healingExecutor(std::move(healingExecutor)),
      m_eventStore(std::move(eventStore))
{
}

// A missing workflow gives nothing, while a damaged row or step list throws WorkflowError. The
// decoded steps are thrown away, since the call serves only as a check; execute decodes them
// again.
std::optional<WorkflowDefinition> WorkflowOrchestrator::loadDefinition(const QString& workflowID) const
{
    std::optional<WorkflowDefinition> definition =
        m_database->dbPool().read([&](SqliteDatabase& db) { return WorkflowDefinition::select(db, workflowID); });
    // A definition with a step that does not decode is not one to run.
    if (definition)
        WorkflowStep::decodeList(definition->stepsJSON);
    return definition;
}

// Decides by exact, case-sensitive names how an argument may use earlier outputs. An argument
// named command is treated as shell text for any tool, and sql is refused for any tool. The name
// query is refused only for tools whose name starts with db_; for others it is plain text.
WorkflowOrchestrator::TemplateUse WorkflowOrchestrator::templateUse(const QString& toolName, const QString& argument)
{
    if (argument == u"command")
        return TemplateUse::shellWord;
    if (argument == u"sql" || (toolName.startsWith(u"db_") && argument == u"query"))
        return TemplateUse::refused;
    return TemplateUse::plain;
}

QCoro::Task<WorkflowExecution> WorkflowOrchestrator::execute(WorkflowDefinition definition, CancelToken cancel)
{
    WorkflowExecution execution;
    execution.id = uuidText(QUuid::createUuid());
    execution.workflowID = definition.id;
    execution.startedAt = QDateTime::currentDateTimeUtc();

    QList<WorkflowStep> steps;
    try {
        steps = WorkflowStep::decodeList(definition.stepsJSON);
    } catch (const WorkflowError& error) {
        qCWarning(lcAssistant).noquote() << "WorkflowOrchestrator: workflow" << definition.name << "not run —"
                                         << error.message();
        // A step list that does not decode still leaves a trace: the run is recorded as failed,
        // with 0/0 steps.
        execution.status = WorkflowStatus::failed;
        execution.completedAt = QDateTime::currentDateTimeUtc();
        recordExecution(definition, 0, execution);
        co_return execution;
    }

    StepContext context{m_toolRouter, m_healingExecutor, QUuid::createUuid(), cancel};
    // Nobody watches a run: the healer's calls are unattended too.
    AssistantToolRouter::UnattendedScope unattended;
    // Assigned to a variable outside the if, so that the scope lasts until execute ends and not
    // just for this statement.
    if (AssistantToolRouter* router = m_toolRouter.data())
        unattended = router->runUnattended(context.runID);

    // Step ids must be unique, since completed, outputs and stepResults are all keyed by them. The
    // first two differ on purpose: a step that failed under the skip policy is in completed, which
    // frees its dependents, but has no entry in outputs.
    QSet<QString> completed;
    QHash<QString, QString> outputs;
    while (execution.status == WorkflowStatus::running) {
        QList<WorkflowStep> ready;
        for (const WorkflowStep& step : steps) {
            if (completed.contains(step.id))
                continue;
            // A step without dependencies is ready at once, as all_of is true for an empty range.
            // One that names an unknown id, or is part of a cycle, never becomes ready.
            if (std::all_of(step.dependsOn.begin(), step.dependsOn.end(),
                            [&](const QString& id) { return completed.contains(id); }))
                ready.append(step);
        }
        // Nothing can start any more: either all steps are done or the rest wait for something
        // that will not come. The check after the loop tells the two apart.
        if (ready.isEmpty())
            break;
        QList<WorkflowStep> batch;
        // The first ready step sets the batch. With A ungrouped and B and C both in group g, A
        // runs alone and the next round starts B and C together. Members of g that are not ready
        // yet are left for a later round.
        if (!ready.first().parallelGroup) {
            batch.append(ready.first());
        } else {
            for (const WorkflowStep& step : ready) {
                if (step.parallelGroup == ready.first().parallelGroup)
                    batch.append(step);
            }
        }

        auto results = std::make_shared<BatchResults>();
        qsizetype started = 0;
        int running = 0;
        // Goes on while steps are still running, even after a failure, so that their results are
        // recorded before the run ends.
        while (started < batch.size() || running > 0) {
            // After a failure under the fail policy no further step starts.
            while (execution.status == WorkflowStatus::running && running < kMaxParallelSteps
                   && started < batch.size()) {
                // Each step gets its own copy of the outputs as they stand when it starts, so
                // results that arrive later do not change what it sees.
                runDetached(runChild(results, batch[started], outputs, context), lcAssistant,
                            QStringLiteral("WorkflowOrchestrator: step"));
                ++started;
                ++running;
            }
            // Reached when a failure kept the rest of the batch from starting and the last running
            // step has reported. Awaiting next() here would wait for a result that never comes.
            if (running == 0)
                break;
            co_await results->next();
            auto [stepID, result] = results->take();
            --running;
            // Both values are taken out before the result is moved into stepResults.
            const bool success = result.success;
            const QString output = result.output;
            execution.stepResults.insert(stepID, std::move(result));
            if (success) {
                completed.insert(stepID);
                outputs.insert(stepID, output);
                continue;
            }
            // The result does not carry the policy, so the step is looked up by its id.
            const auto step = std::find_if(steps.begin(), steps.end(),
                                           [&](const WorkflowStep& candidate) { return candidate.id == stepID; });
            // A heal that did not mend the call is a failed step, as under
            // the fail policy.
            if (step != steps.end() && step->errorPolicy == WorkflowErrorPolicy::skip)
                completed.insert(stepID);
            else
                execution.status = WorkflowStatus::failed;
        }
    }
    // Still running here means that no failure stopped the run. Failures under the skip policy
    // count as done: of three steps with one such failure the status is completed, while the event
    // reports 2/3.
    if (execution.status == WorkflowStatus::running) {
        execution.status = completed.size() == steps.size() ? WorkflowStatus::completed
                                                            : WorkflowStatus::partiallyCompleted;
    }
    execution.completedAt = QDateTime::currentDateTimeUtc();
    recordExecution(definition, int(steps.size()), execution);
    co_return execution;
}

void WorkflowOrchestrator::recordExecution(const WorkflowDefinition& definition, int stepCount,
                                           const WorkflowExecution& execution)
{
    if (!m_eventStore)
        return;
    int succeeded = 0;
    double durationMs = 0;
    for (const WorkflowStepResult& result : execution.stepResults) {
        if (result.success)
            ++succeeded;
        // Adds up the time of the steps, not the time that passed: two parallel steps of 300 ms
        // each give 600.
        durationMs += result.durationMs;
    }
    AgentEvent event = AgentEvent::make(AgentEventType::workflowExecution, EventLogLevel::userFacing);
    // True for completed only, so a partially completed run is logged as unsuccessful, like a
    // failed one.
    event.outputStatus = execution.status == WorkflowStatus::completed;
    event.durationMs = durationMs;
    // The second number counts all steps of the definition, including those that never started;
    // the first counts successes, including steps skipped by their condition.
    event.metadata = encodeEventMetadata({{QStringLiteral("workflow"), definition.name},
                                          {QStringLiteral("status"), toString(execution.status)},
                                          {QStringLiteral("stepsCompleted"),
                                           QStringLiteral("%1/%2").arg(succeeded).arg(stepCount)}});
    m_eventStore->log(event);
}

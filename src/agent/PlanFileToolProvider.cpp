/*
 * Offers the live plan to the model as three tools and carries out their calls on one shared
 * plan-file manager. The tool name links the parts: a definition is offered under it, and the
 * label and the execution are chosen by comparing it. An execution checks its arguments first,
 * then calls the manager, and wraps the outcome in an output with timing and tool version. A null
 * manager is treated like having no plan.
 */
#include "agent/PlanFileToolProvider.h"

#include "assistant/PlanFileManager.h"

#include <QElapsedTimer>

using namespace Qt::StringLiterals;

namespace {

const QString kPlanReadTool = u"plan_read"_s;
const QString kPlanUpdateTool = u"plan_update_subtask"_s;
const QString kPlanLogTool = u"plan_log_decision"_s;
const QString kPlanToolVersion = u"1.0.0"_s;

// An id given as text, such as "3" in quotes, is not of the number kind and is treated like a
// missing one.
std::optional<qint64> subtaskIDArgument(const ToolValueObject& arguments)
{
    const auto value = arguments.constFind(u"id"_s);
    if (value == arguments.cend() || value->kind() != ToolValue::Kind::number)
        return std::nullopt;
    return value->intValue();
}

// Puts absent and empty text into one case, so a decision of "" is refused with the same message
// as none at all.
std::optional<QString> nonEmptyTextArgument(const ToolValueObject& arguments, const QString& key)
{
    std::optional<QString> text = textMember(arguments, key);
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

} // namespace

PlanFileToolProvider::PlanFileToolProvider(std::shared_ptr<PlanFileManager> manager) : m_manager(std::move(manager)) {}

QString PlanFileToolProvider::appID() const
{
    return u"agent_planning"_s;
}

QStringList PlanFileToolProvider::providedToolNames() const
{
    // Must stay in step with toolDefinitions and with the branches of execute; a name listed only
    // here would end in the unknown-tool error.
    return {kPlanReadTool, kPlanUpdateTool, kPlanLogTool};
}

QString PlanFileToolProvider::toolVersion() const
{
    return kPlanToolVersion;
}

QList<QJsonObject> PlanFileToolProvider::toolDefinitions(ToolDefinitionFormat format) const
{
    const QJsonObject updateProperties{
        {"id"_L1, schemaProperty(u"integer"_s, u"Numeric subtask id from the plan (the (N) in `- [ ] (N) ...`). Required."_s)},
        {"status"_L1, schemaProperty(u"string"_s, u"New status for this subtask."_s,
                                     {u"pending"_s, u"in_progress"_s, u"completed"_s, u"failed"_s, u"skipped"_s})},
        {"note"_L1, schemaProperty(u"string"_s,
                                   u"Optional one-line note appended to the subtask (e.g. why it failed, what was found)."_s)},
    };
    const QJsonObject logProperties{
        {"decision"_L1, schemaProperty(u"string"_s, u"What was decided. One sentence."_s)},
        {"rationale"_L1, schemaProperty(u"string"_s, u"Why this decision was made. One sentence."_s)},
    };
    // The required lists tell the model what to send, but execute still checks these arguments
    // itself. The note is left out of the list because an update works without it.
    return {
        toolDefinition(format, kPlanReadTool,
                       u"Read the live plan.md for the current multi-step task. Returns the verbatim user goal, all "
                       u"subtasks with their status, the constraints/open-questions/decisions log. Use this whenever "
                       u"you need to remember what you're supposed to be doing."_s,
                       objectSchema(QJsonObject())),
        toolDefinition(format, kPlanUpdateTool,
                       u"Mark a subtask in plan.md with a new status. Use after each step you complete (or fail). "
                       u"Cannot rename the subtask or add new ones \u2014 only the loop / autonomous mode bootstraps "
                       u"subtasks. Pass a `note` to record what happened (one line)."_s,
                       objectSchema(updateProperties, {u"id"_s, u"status"_s})),
        toolDefinition(format, kPlanLogTool,
                       u"Append a decision + rationale to the plan.md decisions log. Use whenever you choose between "
                       u"two reasonable approaches, or when you skip something on purpose. Append-only \u2014 you "
                       u"cannot rewrite past decisions."_s,
                       objectSchema(logProperties, {u"decision"_s, u"rationale"_s})),
    };
}

QString PlanFileToolProvider::displayLabel(const ToolCall& call) const
{
    if (call.name == kPlanReadTool)
        return u"Reading plan.md"_s;
    if (call.name == kPlanUpdateTool) {
        // Uses the same argument reader as execute, but a bad argument only leads to the general
        // label. With id 3 and status "completed" the label is "Plan: subtask 3 → completed".
        const std::optional<qint64> id = subtaskIDArgument(call.arguments);
        const std::optional<QString> status = textMember(call.arguments, u"status"_s);
        if (id && status)
            return u"Plan: subtask "_s + QString::number(*id) + u" \u2192 "_s + *status;
        return u"Updating plan subtask"_s;
    }
    if (call.name == kPlanLogTool) {
        // Keeps the label short: at most the first 40 characters of the decision are shown, with
        // no mark where it was cut.
        if (const std::optional<QString> decision = textMember(call.arguments, u"decision"_s))
            return u"Plan: log decision ("_s + decision->left(40) + u')';
        return u"Logging plan decision"_s;
    }
    return call.name;
}

// The cancel token is not consulted, so a call that has begun runs to its end.
QCoro::Task<AgentToolOutput> PlanFileToolProvider::execute(AgentToolInput input, CancelToken /*cancel*/)
{
    // Started before the argument checks, so refused calls carry their elapsed time too.
    QElapsedTimer started;
    started.start();
    // This copy keeps the manager alive while the coroutine is suspended in an update or a log
    // call.
    const std::shared_ptr<PlanFileManager> manager = m_manager;
    const ToolValueObject& arguments = input.parameters;
    // Both helpers capture by reference, which holds because they are used only within this
    // coroutine, whose frame keeps the timer across the awaits.
    const auto fail = [&](AgentToolError error) { return AgentToolOutput::failed(std::move(error), started, kPlanToolVersion); };
    const auto succeed = [&](QString text) {
        return AgentToolOutput::succeeded(ToolOutputData::text(std::move(text)), started, kPlanToolVersion);
    };

    if (input.toolName == kPlanReadTool) {
        // Reading without a plan is a success with a fixed text, whereas updating or logging
        // without one is a failure, since there a change would be lost.
        const std::optional<QString> markdown = manager ? manager->planMarkdown() : std::nullopt;
        co_return succeed(markdown.value_or(QString::fromUtf8(kNoActivePlanText)));
    }
    if (input.toolName == kPlanUpdateTool) {
        const std::optional<qint64> id = subtaskIDArgument(arguments);
        if (!id)
            co_return fail(AgentToolError::permanent(u"Missing required parameter: 'id' (int)"_s));
        const std::optional<QString> statusText = textMember(arguments, u"status"_s);
        if (!statusText)
            co_return fail(AgentToolError::permanent(u"Missing required parameter: 'status' (string)"_s));
        // The parsed status goes to the manager and into the success message, so the reply names
        // the status that was applied and not the model's raw wording.
        const PlanFileManager::SubtaskStatus status = PlanFileManager::parseStatus(*statusText);
        bool updated = false;
        if (manager) {
            QCoro::Task<bool> updating = manager->updateSubtask(*id, status, textMember(arguments, u"note"_s));
            updated = co_await updating;
        }
        // False covers an unknown id, no active plan and a null manager alike, which is why the
        // message names more than one cause.
        if (!updated) {
            co_return fail(AgentToolError::notFound(u"No subtask with id "_s + QString::number(*id)
                                                    + u" in the active plan, or no plan is active."_s));
        }
        co_return succeed(u"Updated subtask "_s + QString::number(*id) + u" to "_s + toString(status) + u'.');
    }
    if (input.toolName == kPlanLogTool) {
        // Stricter than the status above: here empty text is refused as well, so no entry is
        // logged with a blank decision or rationale.
        const std::optional<QString> decision = nonEmptyTextArgument(arguments, u"decision"_s);
        if (!decision)
            co_return fail(AgentToolError::permanent(u"Missing required parameter: 'decision' (string)"_s));
        const std::optional<QString> rationale = nonEmptyTextArgument(arguments, u"rationale"_s);
        if (!rationale)
            co_return fail(AgentToolError::permanent(u"Missing required parameter: 'rationale' (string)"_s));
        bool logged = false;
        if (manager) {
            QCoro::Task<bool> logging = manager->logDecision(*decision, *rationale);
            logged = co_await logging;
        }
        // A decision with nowhere to go must not read as recorded.
        if (!logged)
            co_return fail(AgentToolError::notFound(u"No plan is active, so the decision was not logged."_s));
        co_return succeed(u"Decision logged."_s);
    }
    // Reached only when the name matches none of the three tools, as each branch above returns on
    // all its paths.
    co_return fail(AgentToolError::permanent(u"Unknown plan tool: "_s + input.toolName));
}

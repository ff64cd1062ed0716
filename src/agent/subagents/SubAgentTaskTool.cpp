/*
 * Offers the "task" tool to the model and turns each call into one sub-agent run. A call's
 * arguments are read and checked first, then handed with the parent call's ids and cancel token to
 * the shared runner. Its reply comes back as text output, and its exceptions become permanent tool
 * errors. The turn cap is worked out in one place, so the run and its time limit rest on the same
 * number.
 */
#include "agent/subagents/SubAgentTaskTool.h"

#include "agent/subagents/SubAgentRunner.h"

#include <QElapsedTimer>
#include <QJsonArray>

#include <algorithm>

using namespace Qt::StringLiterals;

SubAgentTaskTool::SubAgentTaskTool(std::shared_ptr<SubAgentRunner> runner, MessageLookup messageLookup)
    : ChildDispatchTool(std::move(messageLookup)), m_runner(std::move(runner))
{
}

QList<QJsonObject> SubAgentTaskTool::toolDefinitions(ToolDefinitionFormat format) const
{
    QJsonObject allowlist = schemaProperty(
        u"array"_s,
        u"Optional list of tool names the sub-agent is allowed to call. Must be a subset of your own tools. "
        "Defaults to a read-only research set."_s);
    // Without "items" the schema would say only that this is an array, not that its entries are
    // strings.
    allowlist.insert("items"_L1, QJsonObject{{"type"_L1, "string"_L1}});
    const QJsonObject properties{
        {"description"_L1,
         schemaProperty(u"string"_s, u"Short (3-5 word) label for the sub-agent task. Shown in the activity tree."_s)},
        {"prompt"_L1,
         schemaProperty(u"string"_s, u"The full prompt the sub-agent should answer. Be specific — the sub-agent "
                                     "has no memory of this conversation."_s)},
        {"tool_allowlist"_L1, allowlist},
        {"max_turns"_L1, schemaProperty(u"integer"_s, u"Maximum inner model→tool→model iterations the sub-agent "
                                                      "may run. Default 6, cap 12."_s)},
    };
    // Only the label and the prompt are marked as required; the other two have fallbacks.
    // execute() itself insists on the prompt alone, since a missing label only changes what
    // displayLabel() shows.
    return {toolDefinition(
        format, u"task"_s,
        u"Spawn an isolated sub-agent in a fresh context. The sub-agent runs its own tool loop and returns only "
        "its final summary — its intermediate tool calls and reasoning never enter your context. Use this when "
        "you need to fan out research, try several approaches in parallel, or burn many turns on something whose "
        "details you don't need to remember after."_s,
        objectSchema(properties, {u"description"_s, u"prompt"_s}))};
}

// Argument and runner problems come back as failed outputs, not as exceptions. The clock starts
// before the checks, so early failures carry an elapsed time too.
QCoro::Task<AgentToolOutput> SubAgentTaskTool::execute(AgentToolInput input, CancelToken cancel)
{
    QElapsedTimer started;
    started.start();
    const ToolValueObject& parameters = input.parameters;
    const std::optional<QString> prompt = textMember(parameters, u"prompt"_s);
    if (!prompt || prompt->isEmpty()) {
        co_return AgentToolOutput::failed(AgentToolError::permanent(u"Missing required parameter: 'prompt'"_s),
                                          started, toolVersion());
    }
    const std::optional<QStringList> allowlist = stringList(parameters, u"tool_allowlist"_s);
    const ParentCall parent = parentCall(input);
    if (!m_runner) {
        co_return AgentToolOutput::failed(AgentToolError::permanent(u"Sub-agent failed"_s), started, toolVersion());
    }
    // Both handlers only record the failure, so one place after the try turns it into output.
    std::optional<AgentToolError> failure;
    QString reply;
    try {
        QCoro::Task<QString> run = m_runner->run(*prompt, allowlist, maxTurns(parameters), parent.toolCallID,
                                                 parent.conversationID, parent.messageID, cancel);
        reply = co_await run;
    } catch (const SubAgentError& error) {
        // The runner's own message already explains itself to the model and goes out without a
        // prefix; other exceptions get one.
        failure = AgentToolError::permanent(error.message().isEmpty() ? u"Sub-agent failed"_s : error.message());
    } catch (const std::exception& error) {
        failure = AgentToolError::permanent(u"Sub-agent failed: "_s + QString::fromUtf8(error.what()));
    }
    if (failure)
        co_return AgentToolOutput::failed(*failure, started, toolVersion());
    co_return AgentToolOutput::succeeded(ToolOutputData::text(reply), started, toolVersion());
}

QString SubAgentTaskTool::displayLabel(const ToolCall& call) const
{
    const std::optional<QString> description = textMember(call.arguments, u"description"_s);
    if (description && !description->isEmpty())
        return u"Sub-agent: "_s + *description;
    return u"Sub-agent task"_s;
}

// A missing value counts as 6 and the result is kept within 1 to 12: 0 becomes 1, and 40 becomes
// 12.
qint64 SubAgentTaskTool::maxTurns(const ToolValueObject& arguments)
{
    return std::clamp<qint64>(wholeNumber(arguments, u"max_turns"_s).value_or(6), 1, SubAgentRunner::kMaxTurns);
}

// Uses the clamped count, so a call that asks for 40 turns gets the time for the 12 it can run.
double SubAgentTaskTool::timeLimitFor(const ToolValueObject& arguments) const
{
    return timeLimitForTurns(maxTurns(arguments), 0);
}

/*
 * Offers the fast_mode tool to the model and turns one call of it into one run of the shared
 * FastModeRunner. The arguments are read from the call's JSON, the run is awaited, and its merged
 * answer goes back with a summary line appended. An absent task, a null runner and a caught
 * exception all end as a failed tool output carrying a permanent error. The label and the time
 * limit are worked out from the arguments alone, without touching the runner.
 */
#include "agent/subagents/FastModeToolProvider.h"

#include "agent/subagents/FastModeRunner.h"

#include <QElapsedTimer>

#include <algorithm>

using namespace Qt::StringLiterals;

FastModeToolProvider::FastModeToolProvider(std::shared_ptr<FastModeRunner> runner, MessageLookup messageLookup)
    : ChildDispatchTool(std::move(messageLookup)), m_runner(std::move(runner))
{
}

QList<QJsonObject> FastModeToolProvider::toolDefinitions(ToolDefinitionFormat format) const
{
    const QJsonObject properties{
        {"task"_L1, schemaProperty(u"string"_s, u"The full task description to execute in parallel. Be detailed — "
                                               "each sub-agent starts with no memory of the current conversation."_s)},
        {"team_size"_L1,
         schemaProperty(u"integer"_s, u"Number of parallel sub-agents (1-5). Default 3 for standard tasks, up to 5 "
                                      "for complex multi-part tasks. Each agent costs tokens/money."_s)},
        {"max_turns_per_agent"_L1,
         schemaProperty(u"integer"_s, u"Maximum inner model-tool-model iterations each sub-agent may run. Default "
                                      "6, max 8."_s)},
    };
    // Only the task is required; the two numbers may be left out, so the code reading them has to
    // cope with their absence.
    return {toolDefinition(
        format, u"fast_mode"_s,
        u"Run a task in Fast Mode — decompose it into parallel subtasks and execute them simultaneously with a team "
        "of sub-agents. Each agent works on a different aspect (e.g. backend, frontend, tests) and they share the "
        "workspace via files and a coordination scratchpad. Results are merged into a single coherent response. Use "
        "this for complex, multi-part tasks that benefit from parallelism. Not useful for simple single-step tasks."_s,
        objectSchema(properties, {u"task"_s}))};
}

QString FastModeToolProvider::resultText(const FastModeRunResult& result)
{
    // An agent counts as succeeded only with no error and a non-empty answer, so one that ended
    // quietly without text is counted as failed. With three agents and one failure the line reads
    // "2/3 agents succeeded (1 failed)".
    const qsizetype total = result.agentResults.size();
    const qsizetype succeeded =
        std::count_if(result.agentResults.cbegin(), result.agentResults.cend(),
                      [](const FastModeAgentResult& agent) { return agent.succeeded(); });
    QString text = result.answer + u"\n\n---\n**Fast Mode Summary:** "_s + QString::number(succeeded) + u"/"_s
                   + QString::number(total) + u" agents succeeded"_s;
    if (total - succeeded > 0)
        text += u" ("_s + QString::number(total - succeeded) + u" failed)"_s;
    // A zero estimate leaves the cost out altogether; 0.01234 is shown as $0.0123.
    if (result.estimatedCostUSD > 0)
        text += QString::asprintf(" | Est. cost: $%.4f", result.estimatedCostUSD);
    return text;
}

QCoro::Task<AgentToolOutput> FastModeToolProvider::execute(AgentToolInput input, CancelToken cancel)
{
    // Started before any check, because the early failures hand the timer to their output too.
    QElapsedTimer started;
    started.start();
    const ToolValueObject& parameters = input.parameters;
    const std::optional<QString> task = textMember(parameters, u"task"_s);
    // A task of nothing but whitespace is refused like an absent one, before a run can spend model
    // calls.
    if (!task || task->trimmed().isEmpty()) {
        co_return AgentToolOutput::failed(AgentToolError::permanent(u"Missing required parameter: 'task'"_s), started,
                                          toolVersion());
    }
    const ParentCall parent = parentCall(input);
    if (!m_runner)
        co_return AgentToolOutput::failed(AgentToolError::permanent(u"Fast Mode failed"_s), started, toolVersion());
    std::optional<AgentToolError> failure;
    QString text;
    try {
        // Both numbers go on as optionals, leaving defaults and limits to the runner.
        QCoro::Task<FastModeRunResult> run =
            m_runner->run(*task, wholeNumber(parameters, u"team_size"_s),
                          wholeNumber(parameters, u"max_turns_per_agent"_s), parent, cancel);
        const FastModeRunResult result = co_await run;
        text = resultText(result);
    } catch (const FastModeError& error) {
        // These messages are already worded for the parent's model, so they get no prefix, unlike
        // the general case below.
        failure = AgentToolError::permanent(error.message());
    } catch (const std::exception& error) {
        failure = AgentToolError::permanent(u"Fast Mode failed: "_s + QString::fromUtf8(error.what()));
    }
    if (failure)
        co_return AgentToolOutput::failed(*failure, started, toolVersion());
    co_return AgentToolOutput::succeeded(ToolOutputData::text(text), started, toolVersion());
}

QString FastModeToolProvider::displayLabel(const ToolCall& call) const
{
    // Without a team_size the label reads "Fast Mode: 3-agent parallel team", matching the
    // runner's kDefaultTeamSize.
    return u"Fast Mode: "_s + QString::number(wholeNumber(call.arguments, u"team_size"_s).value_or(3))
           + u"-agent parallel team"_s;
}

double FastModeToolProvider::timeLimitFor(const ToolValueObject& arguments) const
{
    // A missing value counts as 6, the runner's kDefaultTurns; 20 becomes 8 and 0 becomes 1. Team
    // size plays no part, since the agents run side by side.
    const qint64 turns = std::clamp<qint64>(wholeNumber(arguments, u"max_turns_per_agent"_s).value_or(6), 1,
                                            FastModeRunner::kMaxTurns);
    // Two model calls of its own and the scratchpad's commands.
    return timeLimitForTurns(turns, 2 * kSecondsPerTurn + 3 * FastModeRunner::kScratchpadCommandSeconds);
}

/*
 * Gives the model two tools around one WideResearchRunner. The first turns a call's loosely typed
 * arguments into a WideResearchRequest, awaits the runner, and returns either its formatted text
 * or an error the model can read. The second lets a single slot send notes back to the runner,
 * which files them under the parent call's id for the merge. The time limit and the label are
 * worked out from the raw arguments, apart from the run itself, so the fallback values of 8 slots
 * and 5 turns must agree wherever they are written out.
 */
#include "agent/subagents/WideResearchTool.h"

#include "agent/subagents/WideResearchRunner.h"

#include <QElapsedTimer>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// Builds on the shared schema helper and adds the element type, so that the model knows the array
// holds strings.
QJsonObject stringArrayProperty(const QString& description)
{
    QJsonObject property = VMAppToolProvider::schemaProperty(u"array"_s, description);
    property.insert("items"_L1, QJsonObject{{"type"_L1, "string"_L1}});
    return property;
}

}  // namespace

// The runner may be null: execute then fails the call, and timeLimitFor falls back to the runner's
// standard window.
WideResearchTool::WideResearchTool(std::shared_ptr<WideResearchRunner> runner, MessageLookup messageLookup)
    : ChildDispatchTool(std::move(messageLookup)), m_runner(std::move(runner))
{
}

QList<QJsonObject> WideResearchTool::toolDefinitions(ToolDefinitionFormat format) const
{
    // The maxima are taken from the runner's constants, so the text follows them when they change.
    // The defaults 8 and 5 are literals, repeated in execute and timeLimitFor, and must be changed
    // together.
    const QJsonObject properties{
        {"prompt"_L1,
         schemaProperty(u"string"_s, u"The research question or task. Each parallel sub-agent will see this prompt "
                                     "with a per-slot focus hint appended. Be specific — sub-agents have no memory "
                                     "of this conversation."_s)},
        {"fanout"_L1, schemaProperty(u"integer"_s, u"Number of parallel sub-agents to spawn. Default 8, max "_s
                                                       + QString::number(WideResearchRunner::kMaxSlots)
                                                       + u". Overridden by the length of `focus` when that array "
                                                         "is non-empty."_s)},
        {"focus"_L1, stringArrayProperty(u"Optional per-slot angles. If you provide N entries, exactly N sub-agents "
                                         "run, each told to focus on its angle (e.g. ['library X', 'library Y', "
                                         "'library Z'])."_s)},
        {"tool_allowlist"_L1,
         stringArrayProperty(u"Optional list of tools each sub-agent may call. Must be a subset of your own tools. "
                             "Defaults to a read-only research set (web_search, browser_*, files_read, etc.)."_s)},
        {"max_turns_per_slot"_L1,
         schemaProperty(u"integer"_s, u"Maximum inner model→tool→model iterations per slot. Default "_s
                                          + QString::number(5) + u", max "_s
                                          + QString::number(WideResearchRunner::kMaxTurnsPerSlot) + u"."_s)},
        {"budget_usd"_L1,
         schemaProperty(u"number"_s, u"Optional hard cap on this wide call's spend in USD. Pre-flight check rejects "
                                     "the call if the conservative estimate exceeds the cap."_s)},
        {"shared_scratchpad"_L1,
         schemaProperty(u"boolean"_s, u"When true, slots can call `wide_scratchpad_append` to drop notes that only "
                                      "the final merge step (not other slots) will see. Default false."_s)},
    };
    // Only the prompt is required; execute fills in or leaves unset whatever else the model omits.
    return {toolDefinition(
        format, u"wide_research"_s,
        u"Spawn many isolated sub-agents in PARALLEL, each investigating one angle of the same question, then merge "
        "their answers into one cited synthesis. Use this when comparing N alternatives, gathering many independent "
        "data points, or running breadth-first research that would burn too many sequential turns. Each slot has a "
        "fresh context with no memory of this conversation, so its prompt must stand alone. Returns the merged "
        "answer plus a summary of each slot's contribution."_s,
        objectSchema(properties, {u"prompt"_s}))};
}

QCoro::Task<AgentToolOutput> WideResearchTool::execute(AgentToolInput input, CancelToken cancel)
{
    // Started before any check, so that early failures carry a running timer too.
    QElapsedTimer started;
    started.start();
    const ToolValueObject& parameters = input.parameters;
    const std::optional<QString> prompt = textMember(parameters, u"prompt"_s);
    // Trimming serves only this test for a blank prompt; the runner gets the text as the model
    // wrote it.
    if (!prompt || prompt->trimmed().isEmpty()) {
        co_return AgentToolOutput::failed(AgentToolError::permanent(u"Missing required parameter: 'prompt'"_s),
                                          started, toolVersion());
    }
    WideResearchRequest request;
    request.prompt = *prompt;
    // A fanout that wholeNumber cannot read becomes 8. No range is applied here: the number goes
    // to the runner as given, as do the turns below.
    request.fanout = wholeNumber(parameters, u"fanout"_s).value_or(8);
    request.focus = stringList(parameters, u"focus"_s);
    request.toolAllowlist = stringList(parameters, u"tool_allowlist"_s);
    request.maxTurnsPerSlot = wholeNumber(parameters, u"max_turns_per_slot"_s).value_or(5);
    // A budget of another kind, such as a string, is not converted: budgetUSD stays empty, which
    // is distinct from a budget of 0.
    if (const ToolValue budget = parameters.value(u"budget_usd"_s); budget.kind() == ToolValue::Kind::number)
        request.budgetUSD = budget.numberPayload();
    if (const ToolValue shared = parameters.value(u"shared_scratchpad"_s); shared.kind() == ToolValue::Kind::boolean)
        request.sharedScratchpad = shared.booleanPayload();
    request.parent = parentCall(input);
    if (!m_runner) {
        co_return AgentToolOutput::failed(AgentToolError::permanent(u"wide_research failed"_s), started,
                                          toolVersion());
    }
    // Declared outside the try block so that the failure and the success are both returned after
    // it, from one place each.
    std::optional<AgentToolError> failure;
    QString text;
    try {
        // The request is moved away here and must not be read afterwards. The task is held in a
        // local that outlives the co_await on it.
        QCoro::Task<WideResearchOutcome> run = m_runner->run(std::move(request), cancel);
        const WideResearchOutcome outcome = co_await run;
        // Formatting stays inside the try block, so an exception thrown by it also becomes a tool
        // error.
        text = WideResearchRunner::formatResult(outcome);
    } catch (const WideResearchError& error) {
        // The runner's own errors are already worded for the model and go out unchanged; other
        // exceptions get a prefix naming the tool.
        failure = AgentToolError::permanent(error.message());
    } catch (const std::exception& error) {
        failure = AgentToolError::permanent(u"wide_research failed: "_s + QString::fromUtf8(error.what()));
    }
    if (failure)
        co_return AgentToolOutput::failed(*failure, started, toolVersion());
    co_return AgentToolOutput::succeeded(ToolOutputData::text(text), started, toolVersion());
}

QString WideResearchTool::displayLabel(const ToolCall& call) const
{
    qint64 figure = 8;
    // A non-empty focus wins over fanout: three angles with a fanout of 10 show ×3. An empty array
    // falls through to fanout, and with neither the label shows ×8.
    if (const std::optional<QStringList> focus = stringList(call.arguments, u"focus"_s); focus && !focus->isEmpty())
        figure = focus->size();
    else if (const std::optional<qint64> fanout = wholeNumber(call.arguments, u"fanout"_s))
        figure = *fanout;
    return u"Wide research (×"_s + QString::number(figure) + u")"_s;
}

// Estimates the run as rounds of slots, one window after another, and allows each round its full
// number of turns. The slots are counted with the runner's own helpers, so that the limit follows
// the same rules as the run.
double WideResearchTool::timeLimitFor(const ToolValueObject& arguments) const
{
    const QStringList focus = WideResearchRunner::keptFocus(stringList(arguments, u"focus"_s));
    const qsizetype slotTotal = WideResearchRunner::slotCount(wholeNumber(arguments, u"fanout"_s).value_or(8), focus);
    const qsizetype window = m_runner ? m_runner->window() : WideResearchRunner::kWindow;
    // Division rounded up, since a partly filled window still takes a full round. With a window of
    // 8, 20 slots give 27 / 8 = 3 rounds, so 15 turns at 5 each; with a window of 2, 8 slots give
    // 9 / 2 = 4 rounds, so 20 turns.
    const qint64 rounds = (slotTotal + window - 1) / window;
    // Clamped to 1 through 8, so a zero or negative figure cannot wipe out the time allowed and a
    // huge one cannot stretch it.
    const qint64 turns = std::clamp<qint64>(wholeNumber(arguments, u"max_turns_per_slot"_s).value_or(5), 1,
                                            WideResearchRunner::kMaxTurnsPerSlot);
    // The merge is one more model call.
    return timeLimitForTurns(rounds * turns, kSecondsPerTurn);
}

// The runner is held weakly, so a slot's tool never keeps it alive. Call id and slot index are
// fixed here, which means the model supplies only the text and cannot file a note under another
// slot.
WideScratchpadTool::WideScratchpadTool(std::weak_ptr<WideResearchRunner> runner, QString callID, qsizetype slotIndex)
    : m_runner(std::move(runner)), m_callID(std::move(callID)), m_slotIndex(slotIndex)
{
}

QList<QJsonObject> WideScratchpadTool::toolDefinitions(ToolDefinitionFormat format) const
{
    // The 2000 in this text is written out by hand, while the runner has its own kNoteLimit; keep
    // the two in step.
    const QJsonObject properties{
        {"text"_L1, schemaProperty(u"string"_s, u"Short note (max ~2000 chars) for the merge step. Other slots cannot "
                                               "read this — only the final synthesizer will see it. Use it to flag "
                                               "findings the parent should weight heavily."_s)},
    };
    return {toolDefinition(format, u"wide_scratchpad_append"_s,
                           u"Append a note to the wide-research shared scratchpad. Write-only: other parallel slots "
                           "cannot read your note, but the final merge step will see it."_s,
                           objectSchema(properties, {u"text"_s}))};
}

QCoro::Task<AgentToolOutput> WideScratchpadTool::execute(AgentToolInput input, CancelToken /*cancel*/)
{
    QElapsedTimer started;
    started.start();
    const std::optional<QString> text = textMember(input.parameters, u"text"_s);
    // A missing or blank note is refused here, before the runner is asked.
    if (!text || text->trimmed().isEmpty()) {
        co_return AgentToolOutput::failed(AgentToolError::permanent(u"Missing required parameter: 'text'"_s), started,
                                          toolVersion());
    }
    // The locked pointer keeps the runner alive until the note has been handed over.
    if (const std::shared_ptr<WideResearchRunner> runner = m_runner.lock())
        runner->appendNote(m_callID, m_slotIndex, *text);
    co_return AgentToolOutput::succeeded(
        ToolOutputData::text(u"Note appended to shared scratchpad. The merge step will see it."_s), started,
        toolVersion());
}

QString WideScratchpadTool::displayLabel(const ToolCall& /*call*/) const
{
    return u"Append to wide-research scratchpad"_s;
}

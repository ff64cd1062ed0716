/*
 * Offers the python_act tool: describes it to the model, runs a block through the executor and
 * turns the outcome into text or an error. executeFor() adds the call's id to the arguments under
 * a hidden key and passes them to execute(), which reads that key back as the parent id. execute()
 * then awaits the executor and has formatResult() write one text, used for success and failure
 * alike. The executor and the state are held weakly, so execute() checks both before it runs
 * anything.
 */
#include "vm/codeact/CodeActTool.h"

#include "core/RedactedPreview.h"
#include "vm/codeact/CodeActExecutor.h"
#include "vm/desktop/VMState.h"

#include <QElapsedTimer>

using namespace Qt::Literals::StringLiterals;

namespace {

// The schema from toolDefinitions() does not mention this key. executeFor() writes it and
// execute() reads it, so both must use the same constant.
const QString kParentKey = u"__parent_tool_call_id__"_s;

QString trimNewlines(const QString& text)
{
    // Spaces stay, which keeps the indentation of the first output line: "\n\n  ab\n" gives "
    // ab". Text of nothing but line feeds gives an empty string, because the second loop stops at
    // begin.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin] == u'\n')
        ++begin;
    while (end > begin && text[end - 1] == u'\n')
        --end;
    return text.mid(begin, end - begin);
}

}  // namespace

CodeActTool::CodeActTool(CodeActExecutor* executor, VMState* vmState) : m_executor(executor), m_vmState(vmState) {}

QList<QJsonObject> CodeActTool::toolDefinitions(ToolDefinitionFormat format) const
{
    const QJsonObject properties{
        {"code"_L1,
         QJsonObject{
             {"type"_L1, "string"_L1},
             {"description"_L1,
              "Python source to execute. Every other tool is exposed as a callable function (e.g. "
              "`files_list('/root/Workspace/Documents')`, `terminal_run('git status')`). Globals from previous "
              "python_act calls in this conversation are restored automatically — assign results to variables and "
              "reference them in follow-up turns. Use list comprehensions, control flow, and try/except instead of "
              "emitting many individual tool calls."_L1},
         }},
    };
    const QString description =
        u"Run a block of Python inside the workspace VM. Every Tovimble tool is available as a Python function so "
        u"you can chain N tool calls in a single round-trip with native control flow. Use this whenever a task "
        u"needs more than ~2 chained operations (filtering, mapping, reading multiple files, conditional logic). "
        u"Globals persist across turns within this conversation."_s;
    return {toolDefinition(format, u"python_act"_s, description, objectSchema(properties, {u"code"_s}))};
}

std::optional<double> CodeActTool::executionTimeLimit(const QString& /*toolName*/) const
{
    // The limit has to stay above the executor's own wait: that wait then ends first, and the
    // block's output can still come back as a result.
    return CodeActExecutor::kHostWaitSeconds + 10;
}

QString CodeActTool::displayLabel(const ToolCall& call) const
{
    const std::optional<QString> code = textMember(call.arguments, u"code"_s);
    if (!code)
        return u"python_act"_s;
    QString line;
    for (const QString& candidate : code->split(u'\n')) {
        if (!candidate.isEmpty()) {
            line = candidate.trimmed();
            break;
        }
    }
    // A line of 60 characters is shown whole; one of 61 or more is cut at 57 and gets an ellipsis.
    if (line.size() < 61)
        return u"python_act: "_s + line;
    return u"python_act: "_s + RedactedPreview::left(line, 57) + QChar(0x2026);
}

QString CodeActTool::formatResult(const CodeActResult& result)
{
    // A section with nothing to tell is left out. Stdout "3\n" with exit code 1 gives
    // "stdout:\n3", a blank line and "exit: 1".
    QStringList sections;
    if (!result.stdout_.isEmpty())
        sections.append(u"stdout:\n"_s + trimNewlines(result.stdout_));
    if (!result.stderr_.isEmpty())
        sections.append(u"stderr:\n"_s + trimNewlines(result.stderr_));
    if (result.timedOut)
        sections.append(u"[TIMED OUT after 120s]"_s);
    if (result.exitCode != 0)
        sections.append(u"exit: "_s + QString::number(result.exitCode));
    if (!result.droppedGlobals.isEmpty())
        sections.append(u"note: the following globals were not picklable and will not survive to the next turn: "_s
                        + result.droppedGlobals.join(u", "_s));
    return sections.isEmpty() ? u"(no output, exit 0)"_s : sections.join(u"\n\n"_s);
}

QCoro::Task<ToolResultPayload> CodeActTool::executeFor(ToolCall call, CancelToken cancel, QUuid conversationID)
{
    ToolValueObject arguments = call.arguments;
    arguments.insert(kParentKey, ToolValue::string(call.id));
    AgentToolInput input{call.name, arguments, AgentToolContext::default_()};
    input.context.conversationID = conversationID;
    QCoro::Task<AgentToolOutput> running = execute(std::move(input), cancel);
    const AgentToolOutput output = co_await running;
    ToolResultPayload payload = resultPayload(call.id, output);
    // Gives the caller a text even when the output yields none.
    if (payload.content.isEmpty())
        payload.content = u"python_act failed"_s;
    co_return payload;
}

QCoro::Task<AgentToolOutput> CodeActTool::execute(AgentToolInput input, CancelToken cancel)
{
    QElapsedTimer started;
    started.start();
    const std::optional<QString> code = textMember(input.parameters, u"code"_s);
    if (!code || code->isEmpty())
        co_return AgentToolOutput::failed(AgentToolError::permanent(u"Missing required parameter: 'code'"_s), started,
                                          toolVersion());
    if (!m_vmState || !m_vmState->currentConversationID() || !m_executor)
        co_return AgentToolOutput::failed(
            AgentToolError::permanent(u"python_act called with no active conversation context"_s), started,
            toolVersion());
    const QUuid conversationID = *m_vmState->currentConversationID();
    const std::optional<QString> parent = textMember(input.parameters, kParentKey);
    // Input that did not come through executeFor() may lack the hidden key; it then gets a fresh
    // id in upper case without braces.
    const QString parentID = parent ? *parent : QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();

    QCoro::Task<CodeActResult> running = m_executor->execute(*code, conversationID, parentID, std::nullopt, cancel);
    const CodeActResult result = co_await running;
    const QString text = formatResult(result);
    // The timeout is looked at before the exit code: a result with both would otherwise be
    // reported as PYTHON_ERROR, with advice to read a traceback.
    if (result.timedOut) {
        AgentToolError error{u"TIMEOUT"_s, text, false,
                             u"Reduce the work per call or split into multiple python_act blocks"_s};
        co_return AgentToolOutput::failed(std::move(error), started, toolVersion());
    }
    if (result.exitCode != 0) {
        AgentToolError error{u"PYTHON_ERROR"_s, text, true,
                             u"Inspect the traceback in stderr and emit a corrected python_act block"_s};
        co_return AgentToolOutput::failed(std::move(error), started, toolVersion());
    }
    co_return AgentToolOutput::succeeded(ToolOutputData::text(text), started, toolVersion());
}

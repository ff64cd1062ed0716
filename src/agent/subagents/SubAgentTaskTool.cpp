#include "agent/subagents/SubAgentTaskTool.h"

#include "agent/subagents/SubAgentRunner.h"
#include "conversation/Conversation.h"
#include "core/UuidText.h"

#include <QElapsedTimer>
#include <QJsonArray>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

const QString kParentCallKey = u"__parent_tool_call_id__"_s;

}  // namespace

SubAgentTaskTool::SubAgentTaskTool(std::shared_ptr<SubAgentRunner> runner, MessageLookup messageLookup)
    : m_runner(std::move(runner)), m_messageLookup(std::move(messageLookup))
{
}

QList<QJsonObject> SubAgentTaskTool::toolDefinitions(ToolDefinitionFormat format) const
{
    QJsonObject allowlist = schemaProperty(
        u"array"_s,
        u"Optional list of tool names the sub-agent is allowed to call. Must be a subset of your own tools. "
        "Defaults to a read-only research set."_s);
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
    return {toolDefinition(
        format, u"task"_s,
        u"Spawn an isolated sub-agent in a fresh context. The sub-agent runs its own tool loop and returns only "
        "its final summary — its intermediate tool calls and reasoning never enter your context. Use this when "
        "you need to fan out research, try several approaches in parallel, or burn many turns on something whose "
        "details you don't need to remember after."_s,
        objectSchema(properties, {u"description"_s, u"prompt"_s}))};
}

QCoro::Task<ToolResultPayload> SubAgentTaskTool::executeFor(ToolCall call, CancelToken cancel, QUuid conversationID)
{
    call.arguments.insert(kParentCallKey, ToolValue::string(call.id));
    QCoro::Task<ToolResultPayload> running =
        AgentToolProvider::executeFor(std::move(call), std::move(cancel), conversationID);
    ToolResultPayload result = co_await running;
    co_return result;
}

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
    std::optional<QStringList> allowlist;
    if (const ToolValue value = parameters.value(u"tool_allowlist"_s); value.kind() == ToolValue::Kind::array) {
        allowlist = QStringList();
        for (const ToolValue& element : value.arrayPayload()) {
            if (element.kind() == ToolValue::Kind::string)
                allowlist->append(element.stringPayload());
        }
    }
    qint64 maxTurns = 6;
    if (const ToolValue value = parameters.value(u"max_turns"_s); value.kind() == ToolValue::Kind::number) {
        // Anything beyond 64 bits counts as the cap; the runner clamps.
        const double number = value.numberPayload();
        maxTurns = value.intValue().value_or(std::isnan(number) || number < 0 ? 1 : SubAgentRunner::kMaxTurns);
    }
    const QString parentToolCallID =
        textMember(parameters, kParentCallKey).value_or(uuidText(QUuid::createUuid()));
    std::optional<QString> parentConversationID;
    std::optional<QString> parentMessageID;
    if (!input.context.conversationID.isNull()) {
        parentConversationID = uuidText(input.context.conversationID);
        if (m_messageLookup)
            parentMessageID = m_messageLookup(input.context.conversationID, parentToolCallID);
    }
    if (!m_runner) {
        co_return AgentToolOutput::failed(AgentToolError::permanent(u"Sub-agent failed"_s), started, toolVersion());
    }
    std::optional<AgentToolError> failure;
    QString reply;
    try {
        QCoro::Task<QString> run = m_runner->run(*prompt, allowlist, maxTurns, parentToolCallID, parentConversationID,
                                                 parentMessageID, cancel);
        reply = co_await run;
    } catch (const SubAgentError& error) {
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

std::optional<double> SubAgentTaskTool::executionTimeLimit(const QString& toolName) const
{
    if (toolName == u"task"_s)
        return kTimeLimitSeconds;
    return std::nullopt;
}

std::optional<QString> SubAgentTaskTool::messageHoldingCall(const Conversation& conversation,
                                                            const QString& toolCallID)
{
    for (auto it = conversation.messages.crbegin(); it != conversation.messages.crend(); ++it) {
        if (it->role != MessageRole::assistant || !it->toolCalls)
            continue;
        for (const ToolCall& call : *it->toolCalls) {
            if (call.id == toolCallID)
                return uuidText(it->id);
        }
    }
    return std::nullopt;
}

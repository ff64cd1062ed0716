/*
 * Adapts plain tool calls to the agent form: a call becomes an AgentToolInput, the subclass's
 * execute runs on it, and its output is flattened into a payload.
 */
#include "tools/AgentToolProvider.h"

QCoro::Task<ToolResultPayload> AgentToolProvider::execute(ToolCall call, CancelToken cancel)
{
    return executeFor(std::move(call), std::move(cancel), QUuid());
}

QCoro::Task<ToolResultPayload> AgentToolProvider::executeFor(ToolCall call, CancelToken cancel, QUuid conversationID)
{
    // Copies the default context, so setting the conversation leaves the shared one unchanged.
    // Name and arguments are copied too, and call.id is still needed after the wait.
    AgentToolInput input{call.name, call.arguments, AgentToolContext::default_()};
    input.context.conversationID = conversationID;
    const AgentToolOutput output = co_await execute(std::move(input), std::move(cancel));
    co_return resultPayload(call.id, output);
}

ToolCachePolicy AgentToolProvider::cachePolicy(const QString& /*toolName*/) const
{
    return ToolCachePolicy::none();
}

ToolResultPayload AgentToolProvider::resultPayload(const QString& toolCallID, const AgentToolOutput& output)
{
    ToolResultPayload payload;
    payload.toolCallID = toolCallID;
    // The error's code, retry flag and suggested fix are dropped here.
    if (output.success)
        payload.content = output.data.textValue();
    else
        payload.content = output.error ? output.error->message : QStringLiteral("Unknown error");
    payload.isError = !output.success;
    payload.cached = false;
    return payload;
}

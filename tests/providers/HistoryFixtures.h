#pragma once

#include "conversation/AssistantMessage.h"

// Messages of a history that carry tool calls and their results.
namespace HistoryFixtures {

inline AssistantMessage assistantWithCalls(const QString& text, const QList<ToolCall>& calls)
{
    AssistantMessage reply = AssistantMessage::make(MessageRole::assistant, text);
    reply.toolCalls = calls;
    return reply;
}

inline AssistantMessage toolResult(const QString& callID, const QString& content)
{
    AssistantMessage result = AssistantMessage::make(MessageRole::tool, QString());
    result.toolResult = ToolResultPayload{callID, content, false, false};
    return result;
}

} // namespace HistoryFixtures

/*
 * Ties the children a tool call starts to that call and bounds how long it may run. executeFor
 * stamps the call's id into the arguments, and parentCall reads it back to build the record a
 * child is filed under, asking the lookup for the message when a conversation is known. Both time
 * limit overrides end in the subclass's timeLimitFor, one without arguments and one with them.
 */
#include "agent/subagents/ChildDispatchTool.h"

#include "conversation/Conversation.h"
#include "core/UuidText.h"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;

const QString& ChildDispatchTool::parentCallKey()
{
    static const QString key = u"__parent_tool_call_id__"_s;
    return key;
}

QCoro::Task<ToolResultPayload> ChildDispatchTool::executeFor(ToolCall call, CancelToken cancel, QUuid conversationID)
{
    // Whatever the model wrote there, the children are filed under this call.
    call.arguments.insert(parentCallKey(), ToolValue::string(call.id));
    QCoro::Task<ToolResultPayload> running =
        AgentToolProvider::executeFor(std::move(call), std::move(cancel), conversationID);
    ToolResultPayload result = co_await running;
    co_return result;
}

std::optional<double> ChildDispatchTool::executionTimeLimit(const QString& toolName) const
{
    if (!providedToolNames().contains(toolName))
        return std::nullopt;
    return timeLimitFor({});
}

std::optional<double> ChildDispatchTool::callTimeLimit(const ToolCall& call) const
{
    if (!providedToolNames().contains(call.name))
        return std::nullopt;
    return timeLimitFor(call.arguments);
}

double ChildDispatchTool::timeLimitForTurns(qint64 turnRounds, double extraSeconds)
{
    // The count becomes a double before multiplying, so a huge one cannot overflow. With 60 extra
    // seconds, 10 rounds give 960, and 20 give 1860, which is cut to 1800; zero or fewer count as
    // one round.
    const double seconds = double(std::max<qint64>(turnRounds, 1)) * kSecondsPerTurn + extraSeconds;
    return std::min(seconds, kMaxTimeLimitSeconds);
}

ParentCall ChildDispatchTool::parentCall(const AgentToolInput& input) const
{
    ParentCall parent;
    // Without a stamped id a fresh one is made, so toolCallID is filled even though no stored call
    // matches it.
    parent.toolCallID = textMember(input.parameters, parentCallKey()).value_or(uuidText(QUuid::createUuid()));
    if (!input.context.conversationID.isNull()) {
        parent.conversationID = uuidText(input.context.conversationID);
        if (m_messageLookup)
            parent.messageID = m_messageLookup(input.context.conversationID, parent.toolCallID);
    }
    return parent;
}

std::optional<QString> ChildDispatchTool::messageHoldingCall(const Conversation& conversation,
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

std::optional<qint64> ChildDispatchTool::wholeNumber(const ToolValueObject& arguments, const QString& key)
{
    const ToolValue value = arguments.value(key);
    if (value.kind() != ToolValue::Kind::number)
        return std::nullopt;
    const double number = std::trunc(value.numberPayload());
    if (std::isnan(number))
        return 0;
    // Just under 2^63, because casting a double outside the range of qint64 is undefined; the
    // infinities are caught here too.
    constexpr double kLimit = 9.2e18;
    if (number >= kLimit)
        return std::numeric_limits<qint64>::max();
    if (number <= -kLimit)
        return std::numeric_limits<qint64>::min();
    return qint64(number);
}

std::optional<QStringList> ChildDispatchTool::stringList(const ToolValueObject& arguments, const QString& key)
{
    const ToolValue value = arguments.value(key);
    if (value.kind() != ToolValue::Kind::array)
        return std::nullopt;
    QStringList strings;
    // Other elements are dropped: ["a", 3, "b"] gives a and b, and an array without strings gives
    // an empty list, not an absent one.
    for (const ToolValue& element : value.arrayPayload()) {
        if (element.kind() == ToolValue::Kind::string)
            strings.append(element.stringPayload());
    }
    return strings;
}

#pragma once

#include "tools/AgentToolProvider.h"

#include <QStringList>

#include <functional>
#include <optional>

struct Conversation;

// Which parent tool call, conversation and message a child works for.
struct ParentCall {
    QString toolCallID;
    std::optional<QString> conversationID;
    std::optional<QString> messageID;
};

// What the tools that start children ("task", "wide_research",
// "fast_mode") share: the call's own id handed to the body under
// "__parent_tool_call_id__", the parent message found in the open
// conversation, the argument readers, and a time limit that grows with
// the turns the children may take.
class ChildDispatchTool : public AgentToolProvider {
public:
    // The id of the parent conversation's assistant message that holds the
    // tool call, when the chat knows it.
    using MessageLookup = std::function<std::optional<QString>(const QUuid& conversationID,
                                                               const QString& toolCallID)>;

    // One child turn: a model call and a tool run, each under a minute.
    static constexpr double kSecondsPerTurn = 90;
    // The longest any dispatch may run, whatever its arguments ask.
    static constexpr double kMaxTimeLimitSeconds = 1800;

    explicit ChildDispatchTool(MessageLookup messageLookup) : m_messageLookup(std::move(messageLookup)) {}

    using AgentToolProvider::execute;
    QCoro::Task<ToolResultPayload> executeFor(ToolCall call, CancelToken cancel, QUuid conversationID) override;
    std::optional<double> executionTimeLimit(const QString& toolName) const override;
    std::optional<double> callTimeLimit(const ToolCall& call) const override;

    // The id of the newest assistant message that holds the call.
    static std::optional<QString> messageHoldingCall(const Conversation& conversation, const QString& toolCallID);

    // A number argument truncated toward zero; beyond 64 bits it is held at
    // the nearest end, and a NaN counts as 0. Absent for another kind.
    static std::optional<qint64> wholeNumber(const ToolValueObject& arguments, const QString& key);
    // The string elements of an array argument; absent for another kind.
    static std::optional<QStringList> stringList(const ToolValueObject& arguments, const QString& key);

protected:
    static const QString& parentCallKey();
    ParentCall parentCall(const AgentToolInput& input) const;
    // The seconds a call may run: `turnRounds` rounds of child turns one
    // after another, plus `extraSeconds` of its own work, capped.
    static double timeLimitForTurns(qint64 turnRounds, double extraSeconds);
    // What the call's arguments let its children take.
    virtual double timeLimitFor(const ToolValueObject& arguments) const = 0;

private:
    MessageLookup m_messageLookup;
};

#pragma once

#include "tools/AgentToolProvider.h"

#include <functional>
#include <memory>
#include <optional>

class SubAgentRunner;
struct Conversation;

// "task": hands a self-contained piece of work to a sub-agent and returns
// only its final answer.
class SubAgentTaskTool : public AgentToolProvider {
public:
    // The id of the parent conversation's assistant message that holds the
    // tool call, when the chat knows it.
    using MessageLookup = std::function<std::optional<QString>(const QUuid& conversationID,
                                                               const QString& toolCallID)>;

    // A sub-agent runs up to 12 turns, each with its own model and tool
    // calls: far more than the router's minute.
    static constexpr double kTimeLimitSeconds = 900;

    explicit SubAgentTaskTool(std::shared_ptr<SubAgentRunner> runner, MessageLookup messageLookup = {});

    using AgentToolProvider::execute;

    QString appID() const override { return QStringLiteral("agent_task_tool"); }
    QString toolVersion() const override { return QStringLiteral("1.0.0"); }
    QStringList providedToolNames() const override { return {QStringLiteral("task")}; }
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> executeFor(ToolCall call, CancelToken cancel, QUuid conversationID) override;
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;
    std::optional<double> executionTimeLimit(const QString& toolName) const override;

    // The id of the newest assistant message that holds the call.
    static std::optional<QString> messageHoldingCall(const Conversation& conversation, const QString& toolCallID);

private:
    std::shared_ptr<SubAgentRunner> m_runner;
    MessageLookup m_messageLookup;
};

#pragma once

#include "agent/subagents/ChildDispatchTool.h"

#include <memory>

class SubAgentRunner;

// "task": hands a self-contained piece of work to a sub-agent and returns
// only its final answer.
class SubAgentTaskTool : public ChildDispatchTool {
public:
    explicit SubAgentTaskTool(std::shared_ptr<SubAgentRunner> runner, MessageLookup messageLookup = {});

    using AgentToolProvider::execute;

    QString appID() const override { return QStringLiteral("agent_task_tool"); }
    QString toolVersion() const override { return QStringLiteral("1.0.0"); }
    QStringList providedToolNames() const override { return {QStringLiteral("task")}; }
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;

    // The loop cap the runner gives a call's "max_turns".
    static qint64 maxTurns(const ToolValueObject& arguments);

protected:
    double timeLimitFor(const ToolValueObject& arguments) const override;

private:
    std::shared_ptr<SubAgentRunner> m_runner;
};

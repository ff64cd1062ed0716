#pragma once

#include "agent/subagents/ChildDispatchTool.h"

#include <memory>

class FastModeRunner;
struct FastModeRunResult;

// "fast_mode": a task split into roles that a team of child sessions works
// on at once, their answers merged, with a one-line team summary.
class FastModeToolProvider : public ChildDispatchTool {
public:
    explicit FastModeToolProvider(std::shared_ptr<FastModeRunner> runner, MessageLookup messageLookup = {});

    using AgentToolProvider::execute;

    QString appID() const override { return QStringLiteral("agent_fast_mode"); }
    QString toolVersion() const override { return QStringLiteral("1.0.0"); }
    QStringList providedToolNames() const override { return {QStringLiteral("fast_mode")}; }
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;

    // The merged answer, the separator and the summary line.
    static QString resultText(const FastModeRunResult& result);

protected:
    // The decomposition, the agents' turns side by side, the merge.
    double timeLimitFor(const ToolValueObject& arguments) const override;

private:
    std::shared_ptr<FastModeRunner> m_runner;
};

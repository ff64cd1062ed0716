#pragma once

#include "tools/AgentToolProvider.h"

#include <memory>

class PlanFileManager;

// "plan_read", "plan_update_subtask" and "plan_log_decision": the model
// reads the working plan of a multi-step run and records its progress in
// it. It cannot create a plan, nor rename or add subtasks: only the
// autonomous loop starts one. Main thread.
class PlanFileToolProvider : public AgentToolProvider {
public:
    explicit PlanFileToolProvider(std::shared_ptr<PlanFileManager> manager);

    using AgentToolProvider::execute;

    QString appID() const override;
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QString displayLabel(const ToolCall& call) const override;
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;
    QString toolVersion() const override;

    static constexpr char kNoActivePlanText[] =
        "(no active plan \u2014 call plan_update_subtask after the autonomous loop bootstraps one, or run a "
        "multi-step request to create one)";

private:
    std::shared_ptr<PlanFileManager> m_manager;
};

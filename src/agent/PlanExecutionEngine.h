#pragma once

#include "agent/ExecutionPlan.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AgentEventStore;
class AssistantToolRouter;
class PermissionMatrix;

// The holder of one current plan, with the tool router, the permission
// rules and the event log at hand and callbacks for confirmation gates and
// finished steps. Nothing runs a plan through it yet: the autonomous loop
// runs a plan's steps as its tasks. Main thread.
class PlanExecutionEngine : public QObject {
    Q_OBJECT

public:
    using ConfirmationCallback = std::function<QCoro::Task<bool>(PlanStep)>;
    using StepCompletedCallback = std::function<void(const PlanStep&, const StepResult&)>;

    PlanExecutionEngine(AssistantToolRouter* toolRouter, std::shared_ptr<PermissionMatrix> permissionMatrix,
                        std::shared_ptr<AgentEventStore> eventStore, QObject* parent = nullptr);

    const std::optional<ExecutionPlan>& currentPlan() const { return m_currentPlan; }
    void setCurrentPlan(std::optional<ExecutionPlan> plan);
    bool isExecuting() const { return m_isExecuting; }
    void setExecuting(bool executing);

    AssistantToolRouter* toolRouter() const { return m_toolRouter; }
    const std::shared_ptr<PermissionMatrix>& permissionMatrix() const { return m_permissionMatrix; }
    const std::shared_ptr<AgentEventStore>& eventStore() const { return m_eventStore; }

    ConfirmationCallback onConfirmationNeeded;
    StepCompletedCallback onStepCompleted;

signals:
    void currentPlanChanged();
    void isExecutingChanged();

private:
    std::optional<ExecutionPlan> m_currentPlan;
    bool m_isExecuting = false;
    QPointer<AssistantToolRouter> m_toolRouter;
    std::shared_ptr<PermissionMatrix> m_permissionMatrix;
    std::shared_ptr<AgentEventStore> m_eventStore;
};

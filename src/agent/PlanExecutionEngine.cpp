/*
 * Holds one optional plan and an executing flag, and signals a change only when a setter receives
 * a different value. The two are independent: clearing the plan leaves the flag as it was.
 */
#include "agent/PlanExecutionEngine.h"

#include "assistant/AssistantToolRouter.h"

PlanExecutionEngine::PlanExecutionEngine(AssistantToolRouter* toolRouter,
                                         std::shared_ptr<PermissionMatrix> permissionMatrix,
                                         std::shared_ptr<AgentEventStore> eventStore, QObject* parent)
    : QObject(parent),
      m_toolRouter(toolRouter),
      m_permissionMatrix(std::move(permissionMatrix)),
      m_eventStore(std::move(eventStore))
{
}

void PlanExecutionEngine::setCurrentPlan(std::optional<ExecutionPlan> plan)
{
    if (m_currentPlan == plan)
        return;
    // Stored before the signal, so a directly connected slot already reads the new plan.
    m_currentPlan = std::move(plan);
    emit currentPlanChanged();
}

void PlanExecutionEngine::setExecuting(bool executing)
{
    if (m_isExecuting == executing)
        return;
    m_isExecuting = executing;
    emit isExecutingChanged();
}

#pragma once

#include <memory>

class AgentDatabase;
class AgentEventStore;
class AssistantToolRouter;
class IntelligentToolRouter;
class PersonaManager;
class ToolCallHealer;
class TriggerEngine;
class WorkflowOrchestrator;
struct SimulatedBridges;

// Holds the self-healing of failed calls, the expert personas, the stored
// trigger rules with the workflows they start, and the simulated shopping,
// booking, smart-home and paper-mail services. The simulated services are
// kept off every router: offering a make-believe "place_order" to the model
// would mislead the person.
class DifferentiatorsCoordinator final {
public:
    // The database and the event store may be absent: no triggers and no
    // workflows then.
    DifferentiatorsCoordinator(std::shared_ptr<AgentDatabase> database, AssistantToolRouter* toolRouter,
                               std::shared_ptr<AgentEventStore> eventStore,
                               std::shared_ptr<IntelligentToolRouter> intelligentRouter);
    ~DifferentiatorsCoordinator();
    DifferentiatorsCoordinator(const DifferentiatorsCoordinator&) = delete;
    DifferentiatorsCoordinator& operator=(const DifferentiatorsCoordinator&) = delete;

    const std::shared_ptr<ToolCallHealer>& healingExecutor() const { return m_healingExecutor; }
    const std::shared_ptr<PersonaManager>& personaManager() const { return m_personaManager; }
    // Both null without the agent database.
    TriggerEngine* triggerEngine() const { return m_triggerEngine.get(); }
    const std::shared_ptr<WorkflowOrchestrator>& workflowOrchestrator() const { return m_workflowOrchestrator; }
    const SimulatedBridges& simulatedBridges() const { return *m_simulatedBridges; }

private:
    std::shared_ptr<ToolCallHealer> m_healingExecutor;
    std::shared_ptr<PersonaManager> m_personaManager;
    std::unique_ptr<SimulatedBridges> m_simulatedBridges;
    // Runs on the router; the engine's worker waits on it: declared last,
    // so the worker stops first.
    std::shared_ptr<WorkflowOrchestrator> m_workflowOrchestrator;
    std::unique_ptr<TriggerEngine> m_triggerEngine;
};

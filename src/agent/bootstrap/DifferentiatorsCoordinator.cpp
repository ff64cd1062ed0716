/*
 * Builds the tool-call healer, the personas and the simulated bridges unconditionally, and the
 * workflow orchestrator and trigger engine only when there is a database. The one healer is shared
 * with the orchestrator, which in turn is handed to the trigger engine.
 */
#include "agent/bootstrap/DifferentiatorsCoordinator.h"

#include "assistant/PersonaManager.h"
#include "automation/triggers/TriggerEngine.h"
#include "automation/workflows/WorkflowOrchestrator.h"
#include "integrations/tools/SimulatedBridges.h"
#include "skills/healing/ToolCallHealer.h"

DifferentiatorsCoordinator::DifferentiatorsCoordinator(std::shared_ptr<AgentDatabase> database,
                                                       AssistantToolRouter* toolRouter,
                                                       std::shared_ptr<AgentEventStore> eventStore,
                                                       std::shared_ptr<IntelligentToolRouter> intelligentRouter)
    : m_healingExecutor(std::make_shared<ToolCallHealer>(database, eventStore, std::move(intelligentRouter))),
      m_personaManager(std::make_shared<PersonaManager>()),
      m_simulatedBridges(std::make_unique<SimulatedBridges>())
{
    // A null database leaves both remaining members null, so callers of triggerEngine() and
    // workflowOrchestrator() must check them.
    if (!database)
        return;
    // Built before the trigger engine, whose constructor takes it.
    m_workflowOrchestrator = std::make_shared<WorkflowOrchestrator>(database, toolRouter, m_healingExecutor, eventStore);
    m_triggerEngine = std::make_unique<TriggerEngine>(database, eventStore, m_workflowOrchestrator, toolRouter);
}

DifferentiatorsCoordinator::~DifferentiatorsCoordinator() = default;

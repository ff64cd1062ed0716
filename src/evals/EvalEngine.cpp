/*
 * Builds a private tool router first, then an assistant service that works on that router by
 * reference.
 */
#include "evals/EvalEngine.h"

#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "tools/ToolCacheInvalidateTool.h"

EvalEngine::EvalEngine(Services services)
    : m_settingsStore(services.settingsStore),
      m_toolRouter(std::make_unique<AssistantToolRouter>(services.settingsStore))
{
    if (services.permissionMatrix)
        m_toolRouter->setPermissionMatrix(services.permissionMatrix);
    for (const std::shared_ptr<VMAppToolProvider>& tool : services.tools)
        m_toolRouter->register_(tool);
    // Made here, not passed in with the other tools, because it needs this engine's own router.
    m_toolRouter->register_(std::make_shared<ToolCacheInvalidateTool>(m_toolRouter.get()));
    // The three dereferenced pointers must not be null; oauthManager is passed on as a pointer.
    m_assistantService = std::make_unique<AssistantService>(*services.settingsStore, *m_toolRouter, *services.session,
                                                            services.oauthManager, *services.keychain);
    m_assistantService->collaborators().costGovernor = services.costGovernor;
}

// Defaulted here because unique_ptr needs the complete types the header only forward-declares.
EvalEngine::~EvalEngine() = default;

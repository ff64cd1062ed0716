#pragma once

#include "assistant/CollaborationAgent.h"

#include <QString>

#include <optional>

// What the system prompt reads of multi-agent work: the collaboration agent
// the assistant currently speaks as, and that agent's block of the prompt.
// The manager that activates agents and records hand-offs implements it.
// Main thread.
class CollaborationManager {
public:
    virtual ~CollaborationManager() = default;

    virtual std::optional<CollaborationAgent> activeAgent() const = 0;
    // The active agent's block, opening with `<collaboration_agent name="`,
    // kept within about `maxTokens` estimated tokens; empty without an
    // active agent.
    virtual QString systemPromptBlock(int maxTokens) const = 0;
};

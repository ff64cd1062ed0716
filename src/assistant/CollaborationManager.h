#pragma once

#include "assistant/CollaborationAgent.h"

#include <QString>
#include <QUuid>

#include <optional>

// What a turn reads of multi-agent work: the collaboration agent the
// assistant speaks as in one conversation, and that agent's block of the
// prompt. Each conversation has its own agent and hand-offs, so nothing of
// one reaches another's prompt. The collaboration manager of the services
// implements it. Main thread.
class CollaborationManager {
public:
    virtual ~CollaborationManager() = default;

    virtual std::optional<CollaborationAgent> activeAgent(QUuid conversationID) const = 0;
    // The conversation's agent block, opening with `<collaboration_agent
    // name="`, kept within about `maxTokens` estimated tokens; empty
    // without an active agent.
    virtual QString systemPromptBlock(QUuid conversationID, int maxTokens) const = 0;
};

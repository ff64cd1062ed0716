#pragma once

#include "conversation/AssistantMessage.h"
#include "core/CancelToken.h"

#include <QCoroTask>
#include <QUuid>

class AssistantToolRouter;

// Runs a tool call through the router and, when it fails, retries it,
// repairs its arguments or reroutes it from learned patterns. The executor
// of the self-healing subsystem implements it.
class SelfHealingExecutor {
public:
    virtual ~SelfHealingExecutor() = default;

    // `conversationID` goes on to the router with every call it makes.
    virtual QCoro::Task<ToolResultPayload> execute(ToolCall call, AssistantToolRouter* router, CancelToken cancel,
                                                   QUuid conversationID) = 0;
};

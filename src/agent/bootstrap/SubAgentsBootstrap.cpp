/*
 * Registers three child-agent tools on the parent's router, each with its own runner built from
 * the same services. They share one lookup that finds the message holding the dispatching call in
 * the open conversation.
 */
#include "agent/bootstrap/SubAgentsBootstrap.h"

#include "agent/subagents/FastModeRunner.h"
#include "agent/subagents/FastModeToolProvider.h"
#include "agent/subagents/SubAgentRunner.h"
#include "agent/subagents/SubAgentTaskTool.h"
#include "agent/subagents/WideResearchRunner.h"
#include "agent/subagents/WideResearchTool.h"
#include "assistant/AssistantToolRouter.h"
#include "conversation/Conversation.h"
#include "vm/bridge/LinuxBridge.h"

namespace SubAgentsBootstrap {

void build(const Collaborators& collaborators)
{
    const ChildSessionServices& services = collaborators.services;
    // Copied, because the tools keep the lookup after `collaborators`, a reference, has gone out
    // of scope.
    std::function<const Conversation*()> open = collaborators.openConversation;
    // Answers only for the conversation open at the time of the call: if another has been opened
    // since, the ids differ and the result is nullopt.
    auto messageLookup = [open](const QUuid& conversationID, const QString& toolCallID) -> std::optional<QString> {
        const Conversation* conversation = open ? open() : nullptr;
        if (!conversation || conversation->id != conversationID)
            return std::nullopt;
        return ChildDispatchTool::messageHoldingCall(*conversation, toolCallID);
    };
    // Used unchecked, so the parent router must be alive here.
    AssistantToolRouter* router = services.parentRouter.data();
    router->register_(std::make_shared<SubAgentTaskTool>(std::make_shared<SubAgentRunner>(services), messageLookup));
    router->register_(
        std::make_shared<WideResearchTool>(std::make_shared<WideResearchRunner>(services), messageLookup));
    router->register_(std::make_shared<FastModeToolProvider>(
        std::make_shared<FastModeRunner>(services, QPointer<LinuxBridge>(collaborators.linuxBridge)), messageLookup));
}

}  // namespace SubAgentsBootstrap

#pragma once

#include <QString>

class AssistantService;
struct Conversation;

// Listeners of an assistant service's turns. Each notice does nothing by
// default, so a listener implements only what it needs. Listeners are
// QObjects registered with the service's delegate list, which holds them
// weakly. Main thread.
class AssistantServiceDelegate {
public:
    virtual ~AssistantServiceDelegate() = default;

    // After every change the turn makes to the conversation.
    virtual void assistantServiceDidUpdateConversation(AssistantService* /*service*/,
                                                       const Conversation& /*conversation*/)
    {
    }
    // Once at the end of a successful, substantial turn of a normal
    // (not ephemeral, not incognito) conversation.
    virtual void assistantServiceDidFinishTurn(AssistantService* /*service*/, const QString& /*userText*/,
                                               const QString& /*finalText*/)
    {
    }
    // Right after assistantServiceDidFinishTurn, under the same condition.
    virtual void assistantServiceDidCompleteResponse(AssistantService* /*service*/,
                                                     const Conversation& /*conversation*/,
                                                     const QString& /*userText*/)
    {
    }
};

#pragma once

#include "chat/ChatViewModel.h"
#include "localserver/LocalServer.h"
#include "localserver/LocalServerChat.h"

#include <QPointer>

// The chat as the local server sees it: a device's message runs as an
// unattended turn beside the window, never through its composer.
class LocalServerChatBridge : public LocalServerChat {
public:
    explicit LocalServerChatBridge(ChatViewModel& chat) : m_chat(&chat) {}

    bool isProcessing() const override { return m_chat && (m_chat->hasTurnUnderWay() || m_chat->hasTurnInFlight()); }
    // Turns of other conversations (a platform's, a run's) do not hold it:
    // it waits for the service as theirs do.
    bool takesDeviceTurn(const std::optional<QUuid>& conversationID) const override
    {
        return m_chat && !m_chat->isProcessing()
            && !(conversationID && m_chat->turnClaims().isClaimed(*conversationID));
    }
    // Not over a running turn, and not over what the person is writing:
    // opening a conversation clears the composer. The conversation open
    // already stays as the window has it, which is as new as its file.
    void openConversation(const Conversation& conversation) override
    {
        if (!m_chat || m_chat->isProcessing() || m_chat->isComposing())
            return;
        if (m_chat->activeConversation() && m_chat->activeConversation()->id == conversation.id)
            return;
        m_chat->setActiveConversation(conversation);
    }
    void stopCurrentTurn() override
    {
        if (m_chat)
            m_chat->stopCurrentTurn();
    }
    QCoro::Task<Conversation> runDeviceTurn(QString text, QUuid conversationID, PlatformTurnOptions options) override
    {
        return m_chat->runPlatformTurn(std::move(text), conversationID, std::nullopt, std::move(options));
    }

    // The window's own turns reach the devices: the streamed reply, the
    // processing flag (of any turn under way, whoever's it is) and, once a
    // turn has ended, its conversation.
    static void bindLiveUpdates(ChatViewModel& chat, LocalServer& server)
    {
        QObject::connect(&chat, &ChatViewModel::streamingTextChanged, &server, [chat = &chat, server = &server] {
            server->publishStreamingText(chat->streamingText(), chat->streamingMetrics());
        });
        QObject::connect(&chat, &ChatViewModel::turnsUnderWayChanged, &server,
                         [chat = &chat, server = &server] { server->publishProcessing(chat->hasTurnUnderWay()); });
        QObject::connect(&chat, &ChatViewModel::turnFinished, &server, &LocalServer::publishFinishedTurn);
    }

private:
    QPointer<ChatViewModel> m_chat;
};

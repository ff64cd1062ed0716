// The specialist agents in the chat: the picker and the badge of the open
// conversation's agent, the hand-off dividers, and each conversation's
// collaboration session kept in its record.
#include "chat/ChatViewModelTurn.h"

#include "chat/HandoffDivider.h"
#include "collab/AgentCatalog.h"
#include "collab/CollaborationSessionManager.h"
#include "conversation/ConversationStore.h"
#include "core/Logging.h"
#include "core/DetachedTask.h"
#include "core/UuidText.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::StringLiterals;

// Keeps the chat window in step with the session manager that decides which agent speaks in a
// conversation. Picker requests go to the manager. Its sessionChanged signal comes back to
// keepCollaborationSession, which puts the session into the running turn's working copy, the open
// conversation or the stored record. The manager reads sessions back through
// heldCollaborationSession, which looks in the same three places in that order. The picker and the
// badge take the agent from the manager, and activeAgentChanged tells views when to read the badge
// again.
void ChatViewModel::setCollaboration(std::shared_ptr<CollaborationSessionManager> manager)
{
    m_collaboration = std::move(manager);
    // The chat's turns speak as the conversation's agent.
    assistantService().collaborators().collaborationManager = m_collaboration;
    if (!m_collaboration)
        return;
    const QPointer<ChatViewModel> self(this);
    // The manager is shared and may live longer than this model, so the callback holds a QPointer.
    // Once the model is gone it answers with no session.
    m_collaboration->setSessionSource([self](const QUuid& conversationID) -> std::optional<CollaborationSession> {
        return self ? self->heldCollaborationSession(conversationID) : std::nullopt;
    });
    connect(m_collaboration.get(), &CollaborationSessionManager::sessionChanged, this,
            &ChatViewModel::keepCollaborationSession);

    // Built once, even when a second manager is set. The handlers read m_collaboration when they
    // fire, so the one picker works with the newer manager and no request is connected twice.
    if (!m_agentPicker) {
        m_agentPicker = new AgentPickerModel(this);
        connect(m_agentPicker, &AgentPickerModel::activateRequested, this, [this](const QString& agentID) {
            // An agent is activated for a conversation id, so with nothing open a normal chat is
            // opened first. The check below covers the case where none came of it.
            if (!m_activeConversation)
                openEmptyConversation(ConversationPrivacy::normal);
            if (m_activeConversation && m_collaboration)
                m_collaboration->activate(m_activeConversation->id, agentID);
        });
        connect(m_agentPicker, &AgentPickerModel::deactivateRequested, this, [this] {
            if (m_activeConversation && m_collaboration)
                m_collaboration->deactivate(m_activeConversation->id);
        });
        connect(this, &ChatViewModel::activeConversationChanged, this, &ChatViewModel::refreshActiveAgent);
    }
    AgentCatalog* catalog = m_collaboration->catalog().get();
    auto showCatalog = [this, catalog] {
        m_agentPicker->setCatalog(catalog->divisions(), catalog->agents());
        refreshActiveAgent();
    };
    // The catalog may be ready now or later. A loaded one is shown at once, and the connection
    // below shows it again each time it loads.
    if (catalog->isLoaded())
        showCatalog();
    connect(catalog, &AgentCatalog::loaded, this, showCatalog);
    emit collaborationChanged();
    refreshActiveAgent();
}

std::optional<CollaborationSession> ChatViewModel::heldCollaborationSession(const QUuid& conversationID) const
{
    // The running turn's copy comes first because it is the one saved when the turn ends.
    if (const Turn* turn = turnOf(conversationID))
        return turn->working.collaborationSession;
    if (m_activeConversation && m_activeConversation->id == conversationID)
        return m_activeConversation->collaborationSession;
    // A conversation neither open nor running: its file, read once.
    if (const std::optional<Conversation> stored = m_conversationStore.load(conversationID))
        return stored->collaborationSession;
    return std::nullopt;
}

void ChatViewModel::keepCollaborationSession(const QUuid& conversationID)
{
    // An absent session is passed on as it is, so one that was ended in the manager is also
    // cleared from the record.
    const std::optional<CollaborationSession> session = m_collaboration->session(conversationID);
    Turn* turn = turnOf(conversationID);
    // A running turn saves its working copy when it ends.
    if (turn)
        turn->working.collaborationSession = session;
    if (m_activeConversation && m_activeConversation->id == conversationID) {
        m_activeConversation->collaborationSession = session;
        // Picking an agent in a chat without messages does not save the chat; the session waits in
        // the open copy.
        if (!turn && !m_activeConversation->messages.isEmpty())
            startSave(*m_activeConversation);
        refreshActiveAgent();
        return;
    }
    if (turn)
        return;
    // The lambda captures nothing. A coroutine's parameters are copied into its frame, while
    // captures would be gone with the lambda once this method returned.
    auto keep = [](QPointer<ChatViewModel> self, QUuid id, std::optional<CollaborationSession> session) -> QCoro::Task<> {
        QCoro::Task<std::optional<Conversation>> loading = self->m_conversationStore.loadAsync(id);
        std::optional<Conversation> stored = co_await loading;
        // The window may have closed during the load, or the store may hold no such conversation.
        // Then nothing is written and no record is created.
        if (!self || !stored)
            co_return;
        stored->collaborationSession = session;
        QCoro::Task<void> saving = self->saveConversation(*stored);
        co_await saving;
    };
    runDetached(keep(this, conversationID, session), lcStorage, u"ChatViewModel: keeping a collaboration session"_s);
}

void ChatViewModel::refreshActiveAgent()
{
    if (m_agentPicker && m_collaboration) {
        const std::optional<CollaborationAgent> agent =
            m_activeConversation ? m_collaboration->activeAgent(m_activeConversation->id) : std::nullopt;
        m_agentPicker->setActiveAgentID(agent ? std::optional(agent->id) : std::nullopt);
    }
    emit activeAgentChanged();
}

QVariantMap ChatViewModel::activeAgentView() const
{
    if (!m_collaboration || !m_activeConversation)
        return {};
    const std::optional<CollaborationAgent> agent = m_collaboration->activeAgent(m_activeConversation->id);
    if (!agent)
        return {};
    const std::optional<CollaborationSession> session = m_collaboration->session(m_activeConversation->id);
    return {
        {u"id"_s, agent->id},
        {u"name"_s, agent->name},
        {u"emoji"_s, agent->emoji},
        {u"division"_s, agent->division},
        {u"color"_s, agent->color},
        {u"handoffCount"_s, session ? int(session->handoffHistory.size()) : 0},
    };
}

QVariantMap ChatViewModel::handoffDivider(const QString& toolName, const QString& argumentsJson) const
{
    // Text that is not a JSON object gives an empty object here, so fromCall gets no arguments
    // rather than an error.
    const QJsonObject json = QJsonDocument::fromJson(argumentsJson.toUtf8()).object();
    ToolValueObject arguments;
    for (auto it = json.constBegin(); it != json.constEnd(); ++it)
        arguments.insert(it.key(), ToolValue::fromAny(it.value()));
    const std::optional<HandoffDivider> divider =
        HandoffDivider::fromCall(toolName, arguments, m_collaboration ? m_collaboration->catalog().get() : nullptr);
    // An empty map means that no divider could be made from the call.
    return divider ? divider->toMap() : QVariantMap();
}

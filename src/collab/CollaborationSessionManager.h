#pragma once

#include "assistant/CollaborationManager.h"
#include "conversation/CollaborationSession.h"

#include <QHash>
#include <QObject>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class AgentCatalog;
class AgentEventStore;
class PrivacyRegistry;

// Which collaboration agent speaks in each conversation and the hand-offs
// between agents there. A conversation's state is its collaboration
// session, kept in the conversation record: the manager reads it through
// `sessionSource` the first time and announces every change with
// `sessionChanged`, so whoever holds the record stores it. Main thread.
class CollaborationSessionManager : public QObject, public CollaborationManager {
    Q_OBJECT

public:
    // What the conversation's record holds now; none without a session.
    using SessionSource = std::function<std::optional<CollaborationSession>(const QUuid& conversationID)>;

    CollaborationSessionManager(std::shared_ptr<AgentCatalog> catalog, std::shared_ptr<AgentEventStore> eventStore,
                                PrivacyRegistry& privacy, QObject* parent = nullptr);

    const std::shared_ptr<AgentCatalog>& catalog() const { return m_catalog; }
    void setSessionSource(SessionSource source) { m_sessionSource = std::move(source); }

    std::optional<CollaborationSession> session(const QUuid& conversationID) const;
    // A new session for the conversation, in place of any earlier one.
    CollaborationSession startSession(const QUuid& conversationID);
    // Makes a catalogue agent the conversation's speaker; an unknown id
    // changes nothing.
    void activate(const QUuid& conversationID, const QString& agentID);
    // Back to the plain assistant; the session and its history stay.
    void deactivate(const QUuid& conversationID);
    // Hands the conversation to another agent and records it; none when the
    // target is unknown.
    std::optional<HandoffRecord> handoff(const QUuid& conversationID, const QString& toAgentID, const QString& reason,
                                         const QString& contextSummary, const std::optional<QString>& completedWork,
                                         qint64 messageIndex);

    std::optional<CollaborationAgent> activeAgent(QUuid conversationID) const override;
    QString systemPromptBlock(QUuid conversationID, int maxTokens) const override;

    // The agents by division, all or one division's.
    QString listAgentsText(const std::optional<QString>& division) const;
    // The conversation's session: its agent and hand-off history.
    QString statusText(const QUuid& conversationID) const;

    // At most `maxTokens` × 4 characters; a cut ends after the last whole
    // line with "\n[...]", or with "..." when there is none.
    static QString truncateToTokens(const QString& text, int maxTokens);
    // Leading blank lines, then the first run of non-blank lines, ending
    // at a blank line or a "### " sub-heading.
    static QString firstParagraph(const QString& text);

signals:
    void sessionChanged(const QUuid& conversationID);

private:
    void store(const QUuid& conversationID, const CollaborationSession& session);
    void logEvent(const QUuid& conversationID, const QString& toolName, bool userFacing,
                  const QJsonObject& metadata) const;

    std::shared_ptr<AgentCatalog> m_catalog;
    std::shared_ptr<AgentEventStore> m_eventStore;
    PrivacyRegistry& m_privacy;
    SessionSource m_sessionSource;
    // Sessions this run changed or read, by conversation.
    mutable QHash<QUuid, std::optional<CollaborationSession>> m_sessions;
};

/*
 * Keeps who speaks in each conversation and builds the prompt text that makes the model speak as
 * that agent. A change to a session follows one path: read it through session(), alter the copy,
 * hand it to store(), which updates the cache and signals. The cache is filled on first reading,
 * with "no session" as well, so the session source has to be set before a conversation is first
 * asked about. Sessions name agents by id and the catalogue is consulted at each use, so an agent
 * it lacks counts as none.
 */
#include "collab/CollaborationSessionManager.h"

#include "assistant/TokenEstimate.h"
#include "collab/AgentCatalog.h"
#include "core/LoggedText.h"
#include "core/Logging.h"
#include "core/PromptQuoting.h"
#include "core/Text.h"
#include "core/UuidText.h"
#include "storage/AgentEventStore.h"
#include "storage/PrivacyRegistry.h"

#include <QJsonDocument>
#include <QMap>
#include <QRegularExpression>

using namespace Qt::StringLiterals;

CollaborationSessionManager::CollaborationSessionManager(std::shared_ptr<AgentCatalog> catalog,
                                                         std::shared_ptr<AgentEventStore> eventStore,
                                                         PrivacyRegistry& privacy, QObject* parent)
    : QObject(parent), m_catalog(std::move(catalog)), m_eventStore(std::move(eventStore)), m_privacy(privacy)
{
}

std::optional<CollaborationSession> CollaborationSessionManager::session(const QUuid& conversationID) const
{
    // A cached nullopt counts as known: a conversation without a session asks the source once, not
    // at each prompt.
    if (const auto known = m_sessions.constFind(conversationID); known != m_sessions.constEnd())
        return *known;
    std::optional<CollaborationSession> read = m_sessionSource ? m_sessionSource(conversationID) : std::nullopt;
    m_sessions.insert(conversationID, read);
    return read;
}

// The cache is written before the signal, so a listener that calls session() sees the new state.
// Changing a copy got from session() has no effect until it comes through here.
void CollaborationSessionManager::store(const QUuid& conversationID, const CollaborationSession& session)
{
    m_sessions.insert(conversationID, session);
    emit sessionChanged(conversationID);
}

CollaborationSession CollaborationSessionManager::startSession(const QUuid& conversationID)
{
    // A fresh id, no speaker, no hand-offs, active. It is stored at once, so activate() and
    // handoff() signal twice when they have to start a session.
    CollaborationSession session{QUuid::createUuid(), std::nullopt, {}, true};
    qCInfo(lcAssistant, "Started collaboration session: %s", qPrintable(uuidText(session.id)));
    store(conversationID, session);
    return session;
}

void CollaborationSessionManager::activate(const QUuid& conversationID, const QString& agentID)
{
    // Checked before anything is touched, so an unknown id does not start a session.
    const std::optional<CollaborationAgent> agent = m_catalog->agent(agentID);
    if (!agent) {
        qCCritical(lcAssistant, "Cannot activate unknown agent: %s", qPrintable(agentID));
        return;
    }
    CollaborationSession current = session(conversationID).value_or(CollaborationSession{});
    // A null id marks the default value put in for a missing session; a real one gets its id from
    // startSession().
    if (current.id.isNull()) {
        current = startSession(conversationID);
    }
    current.activeAgentID = agentID;
    store(conversationID, current);
    qCInfo(lcAssistant, "Activated collaboration agent: %s (%s)", qPrintable(agent->name), qPrintable(agent->division));
    logEvent(conversationID, u"collaboration_activate"_s, false,
             QJsonObject{{"agent"_L1, agent->name}, {"division"_L1, agent->division}});
}

void CollaborationSessionManager::deactivate(const QUuid& conversationID)
{
    std::optional<CollaborationSession> current = session(conversationID);
    if (!current || !current->activeAgentID)
        return;
    // Asked before the reset, which would leave no name to log. When the catalogue lacks the
    // agent, only the log line is skipped.
    if (const std::optional<CollaborationAgent> agent = activeAgent(conversationID))
        qCInfo(lcAssistant, "Deactivated collaboration agent: %s", qPrintable(agent->name));
    current->activeAgentID.reset();
    store(conversationID, *current);
}

std::optional<HandoffRecord> CollaborationSessionManager::handoff(const QUuid& conversationID,
                                                                  const QString& toAgentID, const QString& reason,
                                                                  const QString& contextSummary,
                                                                  const std::optional<QString>& completedWork,
                                                                  qint64 messageIndex)
{
    const std::optional<CollaborationAgent> target = m_catalog->agent(toAgentID);
    if (!target) {
        qCCritical(lcAssistant, "Handoff failed: unknown target agent '%s'", qPrintable(toAgentID));
        return std::nullopt;
    }
    // Read before activeAgentID is overwritten below; afterwards it would return the target. With
    // no known speaker fromAgentID stays empty and the sender shows as "User".
    const std::optional<CollaborationAgent> from = activeAgent(conversationID);
    HandoffRecord record;
    record.id = QUuid::createUuid();
    if (from)
        record.fromAgentID = from->id;
    record.toAgentID = toAgentID;
    record.reason = reason;
    record.contextSummary = contextSummary;
    record.completedWork = completedWork;
    record.timestamp = QDateTime::currentDateTimeUtc();
    record.messageIndex = messageIndex;
    const QString fromName = from ? from->name : u"User"_s;

    // The conversation's agent lives in its session, so a hand-off without
    // one starts it.
    CollaborationSession current = session(conversationID).value_or(CollaborationSession{});
    if (current.id.isNull())
        current = startSession(conversationID);
    // History and speaker change in one copy and one store(), so no listener sees the new record
    // with the old agent.
    current.handoffHistory.append(record);
    current.activeAgentID = toAgentID;
    store(conversationID, current);
    // The application log gets loggedSize() of the reason instead of the reason itself; the event
    // below carries the full text, subject to the incognito check in logEvent().
    qCInfo(lcAssistant, "CollaborationSessionManager: handoff %s -> %s, its reason %s", qPrintable(fromName),
           qPrintable(target->name), qPrintable(loggedSize(reason)));
    logEvent(conversationID, u"collaboration_handoff"_s, true,
             QJsonObject{{"from"_L1, fromName}, {"to"_L1, target->name}, {"reason"_L1, reason}});
    return record;
}

void CollaborationSessionManager::logEvent(const QUuid& conversationID, const QString& toolName, bool userFacing,
                                           const QJsonObject& metadata) const
{
    // Incognito conversations leave no event, and the store may be absent.
    if (!m_eventStore || m_privacy.isIncognito(conversationID))
        return;
    AgentEvent event = AgentEvent::make(AgentEventType::toolCall,
                                        userFacing ? EventLogLevel::userFacing : EventLogLevel::debug);
    event.toolName = toolName;
    event.outputStatus = true;
    event.metadata = QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact));
    // A null id leaves the event without a conversation rather than with an all-zero one.
    if (!conversationID.isNull())
        event.conversationID = uuidText(conversationID);
    m_eventStore->log(event);
}

std::optional<CollaborationAgent> CollaborationSessionManager::activeAgent(QUuid conversationID) const
{
    const std::optional<CollaborationSession> current = session(conversationID);
    if (!current || !current->activeAgentID)
        return std::nullopt;
    return m_catalog->agent(*current->activeAgentID);
}

QString CollaborationSessionManager::truncateToTokens(const QString& text, int maxTokens)
{
    // Counts four characters to a token: 250 tokens allow 1000 characters. Widening first keeps
    // the product out of int arithmetic.
    const qsizetype limit = qsizetype(maxTokens) * 4;
    if (characterCount(text) <= limit)
        return text;
    QString prefix = prefixCharacters(text, limit);
    const qsizetype lastBreak = prefix.lastIndexOf(u'\n');
    // Dropping the broken last line keeps the remaining lines whole. The mark is added after the
    // cut, so the result can run a few characters past the limit.
    if (lastBreak >= 0)
        return prefix.left(lastBreak) + "\n[...]"_L1;
    return prefix + "..."_L1;
}

// Walks the lines and stops at the first that ends the paragraph. "\n\nBuild APIs.\nKeep them
// small.\n\nMore" gives the two leading blank lines and both sentences, without "More".
QString CollaborationSessionManager::firstParagraph(const QString& text)
{
    static const QRegularExpression lineBreak(u"[\n\v\f\r\u0085\u2028\u2029]"_s);
    QStringList kept;
    bool seen = false;
    bool inParagraph = false;
    for (const QString& line : text.split(lineBreak)) {
        const bool blank = trimmedSpacesAndTabs(line).isEmpty();
        // A "### " line ends the text only after something non-blank; as the first such line it is
        // kept and opens the paragraph itself.
        if (line.startsWith("### "_L1) && seen)
            break;
        if (blank && inParagraph)
            break;
        kept.append(line);
        inParagraph = !blank;
        seen = seen || !blank;
    }
    return kept.join(u'\n');
}

// Adds parts in a fixed order against an estimated budget, the later ones asking for no larger
// reserve than those before. With maxTokens 1000, the rules need `used` below 600, the mission
// 700, style and hand-off context 800, the closing hint 900; at 650 the rules are left out and the
// mission can still go in. Header, identity and closing tag are not tested, so even a tiny
// maxTokens yields a complete block, which may then exceed it.
QString CollaborationSessionManager::systemPromptBlock(QUuid conversationID, int maxTokens) const
{
    const std::optional<CollaborationAgent> agent = activeAgent(conversationID);
    if (!agent)
        return QString();
    // Agent files and hand-off texts come from outside: quoted so that none
    // can close the block.
    const QString header = u"<collaboration_agent name=\""_s + PromptQuoting::quotedAttribute(agent->name)
                           + u"\" division=\""_s + PromptQuoting::quotedAttribute(agent->division)
                           + u"\" emoji=\""_s + PromptQuoting::quotedAttribute(agent->emoji) + u"\">\nYou are now operating as "_s
                           + PromptQuoting::quoted(agent->name) + u". "_s + PromptQuoting::quoted(agent->vibe);
    QStringList parts{header};
    qint64 used = estimateTokens(header);
    // Callers cut the text before it is quoted here, so a cut cannot fall inside what quoting puts
    // in. The count is taken from the unquoted text, plus 10 for the heading.
    auto add = [&](const char* heading, const QString& text) {
        parts.append(QString::fromUtf8(heading) + PromptQuoting::quoted(text));
        used += estimateTokens(text) + 10;
    };
    if (!agent->identitySection.isEmpty())
        add("\n## Your Identity\n", truncateToTokens(agent->identitySection, 250));
    if (!agent->rulesSection.isEmpty() && used < maxTokens - 400)
        add("\n## Critical Rules\n", truncateToTokens(agent->rulesSection, 350));
    const QString mission = firstParagraph(agent->missionSection);
    if (!mission.isEmpty() && used < maxTokens - 300)
        add("\n## Core Mission\n", truncateToTokens(mission, 300));
    if (!agent->communicationStyle.isEmpty() && used < maxTokens - 200)
        add("\n## Communication Style\n", truncateToTokens(agent->communicationStyle, 200));
    const std::optional<CollaborationSession> current = session(conversationID);
    const std::optional<QString> context = current ? current->handoffContext() : std::nullopt;
    // Goes in whole, without truncateToTokens(); the budget decides only whether it appears.
    if (context && !context->isEmpty() && used < maxTokens - 200)
        add("\n## Handoff Context\n", *context);
    if (used < maxTokens - 100) {
        parts.append(u"\n## Collaboration\nYou can hand off tasks to "_s + QString::number(m_catalog->agents().size())
                     + u" specialist agents across "_s + QString::number(m_catalog->divisions().size())
                     + u" divisions. Use the collaboration_list_agents tool to see available agents, and "
                       "collaboration_handoff to delegate."_s);
    }
    parts.append(u"\n</collaboration_agent>"_s);
    return parts.join(u'\n');
}

QString CollaborationSessionManager::listAgentsText(const std::optional<QString>& division) const
{
    const QList<CollaborationAgent> agents = division ? m_catalog->agents(*division) : m_catalog->agents();
    QString text;
    if (division) {
        if (agents.isEmpty())
            return u"No agents found in division '"_s + *division + u"'."_s;
        text = u"Available agents in "_s + *division + u" ("_s + QString::number(agents.size()) + u"):\n\n"_s;
    } else {
        if (agents.isEmpty())
            return u"No agents loaded."_s;
        text = u"Available agents ("_s + QString::number(agents.size()) + u"):\n\n"_s;
    }
    // Grouped by division value, in plain code order.
    QMap<QString, QList<CollaborationAgent>> groups;
    // Appending keeps the catalogue's order within a group.
    for (const CollaborationAgent& agent : agents)
        groups[agent.division].append(agent);
    for (auto group = groups.constBegin(); group != groups.constEnd(); ++group) {
        text += u"["_s + AgentCatalog::capitalised(group.key()) + u"]\n"_s;
        for (const CollaborationAgent& agent : group.value())
            text += u"  "_s + agent.emoji + u' ' + agent.id + u" \u2014 "_s + agent.name + u": "_s + agent.vibe + u'\n';
        text += u'\n';
    }
    return text;
}

QString CollaborationSessionManager::statusText(const QUuid& conversationID) const
{
    const std::optional<CollaborationSession> current = session(conversationID);
    // A deactivated conversation still has its session, so it gets the full report, with "Current
    // Agent: None". The same line appears when the catalogue lacks the session's agent.
    if (!current)
        return u"No active collaboration session."_s;
    QString text = u"Collaboration Session: "_s + uuidText(current->id) + u"\nActive: "_s
                   + (current->isActive ? u"true"_s : u"false"_s) + u'\n';
    if (const std::optional<CollaborationAgent> agent = activeAgent(conversationID))
        text += u"Current Agent: "_s + agent->emoji + u' ' + agent->name + u" ("_s + agent->division + u")\n"_s;
    else
        text += u"Current Agent: None\n"_s;
    text += u"Handoffs: "_s + QString::number(current->handoffHistory.size()) + u'\n';
    if (!current->handoffHistory.isEmpty()) {
        text += u"\nHandoff History:\n"_s;
        for (qsizetype i = 0; i < current->handoffHistory.size(); ++i) {
            const HandoffRecord& record = current->handoffHistory.at(i);
            // Agents appear by id, as the records keep them, so old entries can be shown without
            // the catalogue.
            text += u"  "_s + QString::number(i + 1) + u". "_s + record.fromAgentID.value_or(u"User"_s) + u" -> "_s
                    + record.toAgentID + u": "_s + record.reason + u'\n';
        }
    }
    return text;
}

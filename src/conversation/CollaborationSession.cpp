/*
 * Stores the hand-offs between agents as part of the conversation's JSON and words the latest one
 * as text for the agent that takes over. A session writes its hand-offs as an array in list order
 * and reads them back the same way. Unset optional fields are left out of the JSON.
 */
#include "conversation/CollaborationSession.h"

#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/UuidText.h"

#include <QJsonArray>

using namespace Qt::StringLiterals;

QJsonObject HandoffRecord::toJson() const
{
    QJsonObject json{
        {"id"_L1, uuidText(id)},
        {"toAgentID"_L1, toAgentID},
        {"reason"_L1, reason},
        {"contextSummary"_L1, contextSummary},
        {"timestamp"_L1, isoDateStringWholeSeconds(timestamp)},
        {"messageIndex"_L1, messageIndex},
    };
    if (fromAgentID)
        json.insert("fromAgentID"_L1, *fromAgentID);
    if (completedWork)
        json.insert("completedWork"_L1, *completedWork);
    return json;
}

HandoffRecord HandoffRecord::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader = JsonObjectReader(json);
    HandoffRecord record;
    record.id = reader.uuid("id"_L1);
    record.fromAgentID = reader.optionalString("fromAgentID"_L1);
    record.toAgentID = reader.string("toAgentID"_L1);
    record.reason = reader.string("reason"_L1);
    record.contextSummary = reader.string("contextSummary"_L1);
    record.completedWork = reader.optionalString("completedWork"_L1);
    record.timestamp = reader.date("timestamp"_L1, parseIsoDateWholeSeconds);
    record.messageIndex = reader.integer("messageIndex"_L1);
    return record;
}

QJsonObject CollaborationSession::toJson() const
{
    QJsonArray history;
    for (const HandoffRecord& handoff : handoffHistory)
        history.append(handoff.toJson());
    QJsonObject json{
        {"id"_L1, uuidText(id)},
        {"handoffHistory"_L1, history},
        {"isActive"_L1, isActive},
    };
    if (activeAgentID)
        json.insert("activeAgentID"_L1, *activeAgentID);
    return json;
}

// An error in a single hand-off is not caught here, so it fails the session as a whole.
// Conversation::fromJson catches that and loads the conversation without its session.
CollaborationSession CollaborationSession::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader = JsonObjectReader(json);
    CollaborationSession session;
    session.id = reader.uuid("id"_L1);
    session.activeAgentID = reader.optionalString("activeAgentID"_L1);
    session.handoffHistory = reader.list<HandoffRecord>("handoffHistory"_L1);
    session.isActive = reader.boolean("isActive"_L1);
    return session;
}

std::optional<QString> CollaborationSession::handoffContext() const
{
    if (handoffHistory.isEmpty())
        return std::nullopt;
    // The last entry counts as the newest, so hand-offs have to be appended in the order they
    // happen; their timestamps are not compared.
    const HandoffRecord& last = handoffHistory.constLast();
    QString text = u"Handed off from previous agent."_s + u"\nReason: "_s + last.reason + u"\nContext: "_s
                   + last.contextSummary;
    // Work that is unset or empty adds no line, so the text then ends with the context.
    if (last.completedWork && !last.completedWork->isEmpty())
        text += u"\nCompleted work: "_s + *last.completedWork;
    return text;
}

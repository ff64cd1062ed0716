/*
 * Matches an agent against a search text, and converts agents to and from JSON by walking one
 * table of keys and member pointers, so a row added there is both written and read.
 */
#include "assistant/CollaborationAgent.h"

#include "core/JsonDecoding.h"

using namespace Qt::StringLiterals;

namespace {

// Key and member of each field, in order.
struct AgentField {
    QLatin1StringView key;
    QString CollaborationAgent::*member;
};

// A member left out of this table still compiles, but toJson drops it and fromJson leaves it
// empty.
constexpr AgentField kAgentFields[] = {
    {"id"_L1, &CollaborationAgent::id},
    {"name"_L1, &CollaborationAgent::name},
    {"description"_L1, &CollaborationAgent::description},
    {"division"_L1, &CollaborationAgent::division},
    {"color"_L1, &CollaborationAgent::color},
    {"emoji"_L1, &CollaborationAgent::emoji},
    {"vibe"_L1, &CollaborationAgent::vibe},
    {"systemPromptBody"_L1, &CollaborationAgent::systemPromptBody},
    {"sourceFile"_L1, &CollaborationAgent::sourceFile},
    {"identitySection"_L1, &CollaborationAgent::identitySection},
    {"missionSection"_L1, &CollaborationAgent::missionSection},
    {"rulesSection"_L1, &CollaborationAgent::rulesSection},
    {"communicationStyle"_L1, &CollaborationAgent::communicationStyle},
};

} // namespace

bool CollaborationAgent::matchesSearch(const QString& query) const
{
    if (query.isEmpty())
        return true;
    // The query stays one substring: "code review" needs that exact run within one field, not a
    // word from each.
    const QString needle = query.toLower();
    return name.toLower().contains(needle) || description.toLower().contains(needle)
           || vibe.toLower().contains(needle) || division.toLower().contains(needle);
}

QJsonObject CollaborationAgent::toJson() const
{
    QJsonObject json;
    for (const AgentField& field : kAgentFields)
        json.insert(field.key, this->*field.member);
    return json;
}

CollaborationAgent CollaborationAgent::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    CollaborationAgent agent;
    // string() throws on a missing key, so a half-filled agent is never returned.
    for (const AgentField& field : kAgentFields)
        agent.*field.member = reader.string(field.key);
    return agent;
}

/*
 * Turns a handoff tool call into the texts of a chat divider, and those into a map keyed by field
 * name.
 */
#include "chat/HandoffDivider.h"

#include "collab/AgentCatalog.h"
#include "collab/ToolArguments.h"

using namespace Qt::StringLiterals;

std::optional<HandoffDivider> HandoffDivider::fromCall(const QString& toolName, const ToolValueObject& arguments,
                                                       const AgentCatalog* catalog,
                                                       const std::optional<QString>& previousAgentName)
{
    if (toolName != "collaboration_handoff"_L1)
        return std::nullopt;
    const QString target = stringArgument(arguments, u"to_agent"_s).value_or(u"Unknown"_s);
    HandoffDivider divider;
    divider.reason = stringArgument(arguments, u"reason"_s).value_or(QString());
    // The call's arguments are not asked who handed off; that name comes from the caller, with a
    // fixed text in its place.
    divider.fromAgent = previousAgentName.value_or(u"Previous Agent"_s);
    // The id is looked up for a display name and emoji, so "Unknown" goes through the same lookup.
    const std::optional<CollaborationAgent> agent = catalog ? catalog->agent(target) : std::nullopt;
    divider.toAgent = agent ? agent->name : target;
    divider.toEmoji = agent ? agent->emoji : u"🤖"_s;
    return divider;
}

QVariantMap HandoffDivider::toMap() const
{
    return {{u"fromAgent"_s, fromAgent}, {u"toAgent"_s, toAgent}, {u"toEmoji"_s, toEmoji}, {u"reason"_s, reason}};
}

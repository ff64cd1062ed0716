#pragma once

#include <QString>

#include <optional>

// Marks an assistant service that works for a parent tool call (a sub-agent,
// a research slot), so that its events, costs and budgets are filed under
// the parent.
struct AgentEventTag {
    QString parentToolCallID;
    std::optional<QString> parentConversationID;  // a UUID in text form, normally
    std::optional<QString> parentMessageID;
    std::optional<QString> slotID;
    std::optional<QString> slotLabel;

    bool operator==(const AgentEventTag&) const = default;
};

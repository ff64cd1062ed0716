#pragma once

#include "conversation/ToolValue.h"

#include <QString>
#include <QVariantMap>

#include <optional>

class AgentCatalog;

// What the chat draws in place of a "collaboration_handoff" call's card: a
// divider naming the side that handed off, the agent that took over and
// the reason.
struct HandoffDivider {
    QString fromAgent;
    QString toAgent;
    QString toEmoji;
    QString reason;

    // Nothing for any other tool. A target the catalogue does not know (or
    // no catalogue) shows its id with the robot face; arguments that are
    // not texts count as absent.
    static std::optional<HandoffDivider> fromCall(const QString& toolName, const ToolValueObject& arguments,
                                                  const AgentCatalog* catalog,
                                                  const std::optional<QString>& previousAgentName = std::nullopt);
    QVariantMap toMap() const;
    bool operator==(const HandoffDivider&) const = default;
};

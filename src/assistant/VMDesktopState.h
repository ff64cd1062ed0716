#pragma once

#include "assistant/ShadowModeSource.h"
#include "assistant/VMAgentState.h"

#include <QString>
#include <QUuid>

#include <optional>

// What an assistant turn reads and writes of the workspace desktop's state:
// the shadow-mode flag, the conversation being worked on, the agent's
// status and the activity log. VMState answers it; the assistant holds it
// weakly. Main thread.
class VMDesktopState : public ShadowModeSource {
public:
    virtual void setCurrentConversationID(const std::optional<QUuid>& conversationID) = 0;
    virtual void setAgentState(const VMAgentState& state) = 0;
    // Appends to the activity log (the newest 500 entries are kept).
    virtual void logActivity(VMActivityKind kind, const std::optional<QString>& appID, const QString& title,
                             const QString& detail) = 0;
};

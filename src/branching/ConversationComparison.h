#pragma once

#include "conversation/Conversation.h"

#include <QUuid>

#include <optional>

// A conversation and one of its forks, side by side from the message the
// fork was made at.
struct ConversationComparison {
    QUuid id;
    Conversation parent;
    Conversation fork;
    std::optional<QUuid> anchorMessageID;  // the fork's forkedFromMessageID
};

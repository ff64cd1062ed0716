#pragma once

#include "conversation/ConversationPrivacy.h"

#include <QString>
#include <QUuid>

// The saved state of an interrupted autonomous run, as far as the chat
// reads it to offer and resume the run. The run's own state (plan, tasks,
// redirections) is the autonomous loop's.
struct AutonomousLoopSnapshot {
    QUuid conversationID;
    QString conversationTitle;
    // A private run resumes private: its conversation never reaches the disk.
    ConversationPrivacy conversationPrivacy = ConversationPrivacy::normal;

    bool operator==(const AutonomousLoopSnapshot&) const = default;
};

#pragma once

#include <QDateTime>
#include <QUuid>

// Published by the context compactor once it has saved a conversation
// whose older turns it replaced by a summary.
struct CompactionEvent {
    QUuid conversationID;
    QUuid segmentID;
    int turnsCompacted = 0;
    QDateTime timestamp;

    bool operator==(const CompactionEvent&) const = default;
};

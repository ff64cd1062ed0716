#pragma once

#include <QCoroTask>

struct Conversation;

// Summarises the older turns of a conversation that has grown too large for
// its context window. The compactor of the branching subsystem implements
// it. The conversation is changed in place and must outlive the task.
class ContextCompactor {
public:
    virtual ~ContextCompactor() = default;

    // Compacts when `currentTokens` has reached the compaction threshold of
    // `contextWindow`; whether it compacted.
    virtual QCoro::Task<bool> compactIfNeeded(Conversation* conversation, qint64 currentTokens,
                                              qint64 contextWindow) = 0;
    // Compacts now; whether it did.
    virtual QCoro::Task<bool> compact(Conversation* conversation) = 0;
};

#pragma once

#include "core/CancelToken.h"

#include <QCoroTask>
#include <QUuid>

struct Conversation;

// Summarises the older turns of a conversation that has grown too large for
// its context window, and puts them back on request. ContextCompactorService
// implements it. The conversation is changed in place and must outlive the
// task; when an operation answers false the conversation is as it was.
class ContextCompactor {
public:
    virtual ~ContextCompactor() = default;

    // Compacts when `currentTokens` has reached the compaction threshold of
    // `contextWindow`; whether it compacted.
    virtual QCoro::Task<bool> compactIfNeeded(Conversation* conversation, qint64 currentTokens,
                                              qint64 contextWindow, CancelToken cancel) = 0;
    // Compacts now; whether it did.
    virtual QCoro::Task<bool> compact(Conversation* conversation, CancelToken cancel) = 0;
    // Puts the messages of the segment back in place of its summary;
    // whether the segment was there.
    virtual QCoro::Task<bool> restore(QUuid segmentID, Conversation* conversation) = 0;
};

#pragma once

#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

// A store that keeps something of a conversation under its id, or made from
// its words (its recorded turns, the workspace's activity lines, its
// events, the memories' recent events, an "/auto" run's resume file). A deleted conversation's share in every such store goes with
// it: ConversationRemnants holds the list and walks it at each delete, and
// again at the next start for a conversation whose removal had not ended.
class ConversationKeyedStore {
public:
    virtual ~ConversationKeyedStore() = default;

    // What the store is, for the log.
    virtual QString keyedStoreName() const = 0;
    // Removes what the store keeps of the conversation; true once nothing
    // of it is left there. Never throws.
    virtual QCoro::Task<bool> forgetConversation(QUuid conversationID) = 0;
};

#pragma once

#include "storage/ConversationPrivacy.h"

#include <QHash>
#include <QSet>
#include <QUuid>

#include <mutex>
#include <optional>

// The process-wide record of which conversations are private, for services
// that know only a conversation id (or only which one is open). In memory
// only: private conversations never reach the disk. Thread-safe; no
// operation calls out while holding the lock.
//
// A deleted conversation reads as incognito from then on, whatever mode it
// is given later: a copy still held somewhere (a turn winding down, a
// device's turn, a compaction) must not write it, or anything of it, again.
// Conversation ids are never given out twice.
class PrivacyRegistry {
public:
    static PrivacyRegistry& shared();

    // Normal removes the entry; ephemeral or incognito stores it. Nothing
    // for a deleted conversation.
    void setMode(const QUuid& conversationID, ConversationPrivacy mode);
    // The conversation was deleted; the active id stays.
    void markDeleted(const QUuid& conversationID);
    bool isDeleted(const QUuid& conversationID) const;
    // The conversation open in the chat window.
    void setActive(const QUuid& conversationID);

    ConversationPrivacy mode(const QUuid& conversationID) const;
    bool isIncognito(const std::optional<QUuid>& conversationID) const;
    bool isPrivate(const std::optional<QUuid>& conversationID) const;
    bool isActiveIncognito() const;

    PrivacyRegistry() = default;  // tests make their own; the app uses shared()
    PrivacyRegistry(const PrivacyRegistry&) = delete;
    PrivacyRegistry& operator=(const PrivacyRegistry&) = delete;

private:
    mutable std::mutex m_lock;
    QHash<QUuid, ConversationPrivacy> m_modes;  // never holds normal; incognito for deleted ones
    QSet<QUuid> m_deleted;
    std::optional<QUuid> m_activeID;
};

#pragma once

#include "storage/ConversationPrivacy.h"

#include <QHash>
#include <QUuid>

#include <mutex>
#include <optional>

// The process-wide record of which conversations are private, for services
// that know only a conversation id (or only which one is open). In memory
// only: private conversations never reach the disk. Thread-safe; no
// operation calls out while holding the lock.
class PrivacyRegistry {
public:
    static PrivacyRegistry& shared();

    // Normal removes the entry; ephemeral or incognito stores it.
    void setMode(const QUuid& conversationID, ConversationPrivacy mode);
    // Drops the entry of a deleted conversation; the active id stays.
    void forget(const QUuid& conversationID);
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
    QHash<QUuid, ConversationPrivacy> m_modes;  // never holds normal
    std::optional<QUuid> m_activeID;
};

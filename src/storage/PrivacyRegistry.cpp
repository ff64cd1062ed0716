/*
 * Answers privacy questions from a map of modes, a set of deleted ids and the active id, all
 * guarded by one mutex. A conversation without a map entry is normal, so the queries need no
 * registration first.
 */
#include "storage/PrivacyRegistry.h"

PrivacyRegistry& PrivacyRegistry::shared()
{
    static PrivacyRegistry registry;
    return registry;
}

void PrivacyRegistry::setMode(const QUuid& conversationID, ConversationPrivacy mode)
{
    std::lock_guard guard(m_lock);
    // Tested under the same lock as the change below, so a deletion cannot slip in between and
    // have its incognito entry overwritten.
    if (m_deleted.contains(conversationID))
        return;
    if (mode == ConversationPrivacy::normal)
        m_modes.remove(conversationID);
    else
        m_modes.insert(conversationID, mode);
}

void PrivacyRegistry::markDeleted(const QUuid& conversationID)
{
    std::lock_guard guard(m_lock);
    m_deleted.insert(conversationID);
    // Written directly, since setMode refuses an id that is already in m_deleted.
    m_modes.insert(conversationID, ConversationPrivacy::incognito);
}

bool PrivacyRegistry::isDeleted(const QUuid& conversationID) const
{
    std::lock_guard guard(m_lock);
    return m_deleted.contains(conversationID);
}

void PrivacyRegistry::setActive(const QUuid& conversationID)
{
    std::lock_guard guard(m_lock);
    m_activeID = conversationID;
}

ConversationPrivacy PrivacyRegistry::mode(const QUuid& conversationID) const
{
    std::lock_guard guard(m_lock);
    return m_modes.value(conversationID, ConversationPrivacy::normal);
}

bool PrivacyRegistry::isIncognito(const std::optional<QUuid>& conversationID) const
{
    if (!conversationID)
        return false;
    std::lock_guard guard(m_lock);
    return m_modes.value(*conversationID, ConversationPrivacy::normal) == ConversationPrivacy::incognito;
}

bool PrivacyRegistry::isPrivate(const std::optional<QUuid>& conversationID) const
{
    if (!conversationID)
        return false;
    std::lock_guard guard(m_lock);
    // Being present is enough, because setMode removes normal entries; a deleted conversation
    // counts as private too.
    return m_modes.contains(*conversationID);
}

bool PrivacyRegistry::isActiveIncognito() const
{
    std::lock_guard guard(m_lock);
    return m_activeID && m_modes.value(*m_activeID, ConversationPrivacy::normal) == ConversationPrivacy::incognito;
}

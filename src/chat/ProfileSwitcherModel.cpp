/*
 * Feeds the profile switcher straight from the settings store and keeps no copy: the getters read
 * the store again at each call and find the active profile through one shared search. Without a
 * store they give empty values or the default colour. Three change signals of the store, and a
 * change of the store itself, end in the one changed signal that has bound properties read again.
 * A selection goes the other way, into the store, and shows here once the store signals.
 */
#include "chat/ProfileSwitcherModel.h"

#include "core/UuidText.h"
#include "settings/TovimbleSettingsStore.h"

using namespace Qt::StringLiterals;

namespace {

// The profile activated in this run; before any is, the one the settings
// were last copied from (same provider, sign-in, model and address; the
// most recently used), so that a restart shows the same name as before it.
const TovimbleProfile* activeProfileOf(const TovimbleSettingsStore& store)
{
    if (const std::optional<QUuid> id = store.activeProfileID()) {
        for (const TovimbleProfile& profile : store.profiles()) {
            if (profile.id == *id)
                return &profile;
        }
        // An id that is set but not listed means no active profile; going on to the comparison
        // below could mark a different profile as active.
        return nullptr;
    }
    const TovimbleSettings& settings = store.settings();
    const TovimbleProfile* found = nullptr;
    for (const TovimbleProfile& profile : store.profiles()) {
        const bool same = profile.modelProvider == settings.modelProvider && profile.authMethod == settings.authMethod
            && profile.modelName == settings.modelName && profile.apiBaseURL == settings.apiBaseURL;
        // A profile never used counts as an invalid QDateTime, which sorts before every valid one,
        // so a used match replaces it wherever it stands in the list. On equal times the first
        // listed stays.
        if (same && (!found || profile.lastUsedAt.value_or(QDateTime()) > found->lastUsedAt.value_or(QDateTime())))
            found = &profile;
    }
    return found;
}

}  // namespace

ProfileSwitcherModel::ProfileSwitcherModel(QObject* parent)
    : QObject(parent)
{
}

void ProfileSwitcherModel::setSettingsStore(TovimbleSettingsStore* store)
{
    if (m_store == store)
        return;
    // Without this the store being left would still emit changed here.
    if (m_store)
        disconnect(m_store, nullptr, this, nullptr);
    m_store = store;
    if (m_store) {
        connect(m_store, &TovimbleSettingsStore::settingsChanged, this, &ProfileSwitcherModel::changed);
        connect(m_store, &TovimbleSettingsStore::profilesChanged, this, &ProfileSwitcherModel::changed);
        connect(m_store, &TovimbleSettingsStore::activeProfileIDChanged, this, &ProfileSwitcherModel::changed);
    }
    emit changed();
}

QString ProfileSwitcherModel::activeName() const
{
    if (!m_store)
        return {};
    const TovimbleProfile* active = activeProfileOf(*m_store);
    return active ? active->name : m_store->assistantName();
}

QString ProfileSwitcherModel::activeColorHex() const
{
    const TovimbleProfile* active = m_store ? activeProfileOf(*m_store) : nullptr;
    return active ? active->colorHex : u"#C89B3C"_s;
}

QString ProfileSwitcherModel::providerLabel() const
{
    return m_store ? m_store->providerDisplayName() : QString();
}

QVariantList ProfileSwitcherModel::profiles() const
{
    QVariantList entries;
    if (!m_store)
        return entries;
    const TovimbleProfile* active = activeProfileOf(*m_store);
    for (const TovimbleProfile& profile : m_store->profiles()) {
        entries.append(QVariantMap{
            {u"id"_s, uuidText(profile.id)},
            {u"name"_s, profile.name},
            {u"colorHex"_s, profile.colorHex},
            {u"initial"_s, initialOf(profile.name)},
            {u"isSelected"_s, active && active->id == profile.id},
        });
    }
    return entries;
}

void ProfileSwitcherModel::select(const QString& profileID)
{
    if (m_store)
        m_store->activateProfile(profileID);
}

QString ProfileSwitcherModel::initialOf(const QString& name)
{
    if (name.isEmpty())
        return {};
    // A character outside the basic plane takes two code units.
    const qsizetype length = name.at(0).isHighSurrogate() && name.size() > 1 ? 2 : 1;
    // Upper-casing can lengthen the text: an initial "ß" becomes "SS".
    return name.left(length).toUpper();
}

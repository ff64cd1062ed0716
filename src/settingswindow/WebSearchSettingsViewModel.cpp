/*
 * Holds the API keys of the keyed search services while they are edited, and writes only the
 * changed ones back to the keyring. Two maps carry the state: m_keys is the text in the fields,
 * m_storedKeys is what the keyring is known to hold. loadKeys fills both from a worker, setKey
 * touches the field text alone, and save compares the two and stores or removes the difference.
 * The services are named by the text form of their SearchProvider value, which is also their id in
 * both maps.
 */
#include "settingswindow/WebSearchSettingsViewModel.h"

#include "settings/KeychainHelper.h"
#include "tools/WebSearchTool.h"

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

using namespace Qt::StringLiterals;

namespace {

QString searchServiceName(SearchProvider provider)
{
    switch (provider) {
    case SearchProvider::duckduckgo: return u"DuckDuckGo (no key needed)"_s;
    case SearchProvider::brave: return u"Brave Search"_s;
    case SearchProvider::tavily: return u"Tavily"_s;
    case SearchProvider::serper: return u"Serper"_s;
    }
    return {};
}

// Keeps the order of allSearchProviders and leaves out DuckDuckGo, which takes no key.
// activeServiceText depends on that order, since it stops at the first service with a key.
QList<SearchProvider> keyedSearchProviders()
{
    QList<SearchProvider> keyed;
    for (SearchProvider provider : allSearchProviders()) {
        if (provider != SearchProvider::duckduckgo)
            keyed.append(provider);
    }
    return keyed;
}

}  // namespace

WebSearchSettingsViewModel::WebSearchSettingsViewModel(const KeychainHelper& keychain, QObject* parent)
    : QObject(parent), m_keychain(keychain)
{
}

void WebSearchSettingsViewModel::loadKeys()
{
    // m_loadStarted is not reset after the load, so showing the rows again neither reads the
    // keyring twice nor overwrites edits.
    if (m_loadStarted)
        return;
    m_loadStarted = true;
    m_loading = true;
    emit keysChanged();
    // The keyring answers over D-Bus: read it on a worker.
    QtConcurrent::run([keychain = &m_keychain] {
        QHash<QString, QString> stored;
        for (SearchProvider provider : keyedSearchProviders()) {
            if (const std::optional<QString> key = keychain->readAPIKey(toString(provider)))
                stored.insert(toString(provider), key->trimmed());
        }
        return stored;
    }).then(this, [this](const QHash<QString, QString>& stored) {
        // This step runs in the view model's own thread, so the maps need no lock; it is dropped
        // if the view model is destroyed first.
        m_storedKeys = stored;
        // A field typed into meanwhile keeps what was typed.
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            if (!m_keys.contains(it.key()))
                m_keys.insert(it.key(), it.value());
        }
        m_loading = false;
        emit keysChanged();
    });
}

QVariantList WebSearchSettingsViewModel::services()
{
    QVariantList list;
    for (SearchProvider provider : keyedSearchProviders())
        list.append(QVariantMap{{u"id"_s, toString(provider)}, {u"name"_s, searchServiceName(provider)}});
    return list;
}

QVariantMap WebSearchSettingsViewModel::keys() const
{
    QVariantMap map;
    for (SearchProvider provider : keyedSearchProviders())
        map.insert(toString(provider), m_keys.value(toString(provider)));
    return map;
}

QString WebSearchSettingsViewModel::activeServiceText() const
{
    for (SearchProvider provider : keyedSearchProviders()) {
        if (!m_keys.value(toString(provider)).trimmed().isEmpty())
            return searchServiceName(provider);
    }
    return searchServiceName(SearchProvider::duckduckgo);
}

void WebSearchSettingsViewModel::setKey(const QString& serviceID, const QString& key)
{
    if (!searchProviderFromString(serviceID) || searchProviderFromString(serviceID) == SearchProvider::duckduckgo)
        return;
    // A cleared field stays in the map as an empty text. save needs that entry to tell a cleared
    // key from one that was neither loaded nor typed.
    m_keys.insert(serviceID, key);
    emit keysChanged();
}

QString WebSearchSettingsViewModel::save()
{
    QStringList failures;
    for (SearchProvider provider : keyedSearchProviders()) {
        const QString id = toString(provider);
        if (!m_keys.contains(id))
            continue;
        const QString key = m_keys.value(id).trimmed();
        // The stored side is trimmed too, so added spaces alone cause no write. A service with
        // nothing stored yields an empty text here, so an empty field for it is skipped as well.
        if (key == m_storedKeys.value(id))
            continue;
        try {
            if (key.isEmpty())
                m_keychain.remove(KeychainHelper::apiKeyAccount(id));
            else
                m_keychain.storeAPIKey(key, id);
            // Reached only when the keyring call did not throw. After a failure the stored copy
            // keeps its old value, so the next save still sees a difference and tries again.
            if (key.isEmpty())
                m_storedKeys.remove(id);
            else
                m_storedKeys.insert(id, key);
        } catch (const KeychainError& error) {
            failures.append(u"the %1 key (%2)"_s.arg(searchServiceName(provider), error.message()));
        }
    }
    return failures.isEmpty() ? QString() : u"Could not save "_s + failures.join(u" and "_s);
}

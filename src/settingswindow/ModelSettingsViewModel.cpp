/*
 * Lets the user pick a model provider and the way to authenticate with it, keeping key, method and
 * provider consistent in the store's record. Changing the provider sets the old key aside, puts in
 * the new one's key, then starts a keyring read or a model listing if the provider calls for it.
 * Slow work runs elsewhere and its results come back on this object's thread, where stale ones are
 * dropped. Sign-in starts in logIn and ends when the manager reports the browser's redirect. Three
 * sources feed the changed signal: the store, the discovery service and the sign-in manager.
 */
#include "settingswindow/ModelSettingsViewModel.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "providers/ModelDiscoveryService.h"
#include "providers/OAuthManager.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

using namespace Qt::StringLiterals;

namespace {

// Decides both whether the key field shows and whether the keyring is read: a provider must be
// chosen and must not be a local server.
bool providerTakesKey(ModelProvider provider)
{
    return provider != ModelProvider::none && !isLocal(provider);
}

// The method a provider leaves after it is chosen.
AuthMethod methodAfterChoosing(ModelProvider provider, AuthMethod current)
{
    // With no provider the method has no effect yet, so it is kept for the next choice.
    if (provider == ModelProvider::none)
        return current;
    // A provider with browser sign-in accepts either method, so the current one stays. Only none
    // has to be replaced: going from OAuth to a local server and on to such a provider ends at the
    // API key, because the local server has reset the method.
    if (oauthProviderFor(provider))
        return current == AuthMethod::none ? AuthMethod::apiKey : current;
    if (isLocal(provider))
        return AuthMethod::none;
    return AuthMethod::apiKey;
}

// Lists the server's models; the listing keeps the service alive until it
// ends, so closing the window meanwhile leaves nothing dangling.
QCoro::Task<void> listModelsKeepingAlive(std::shared_ptr<ModelDiscoveryService> discovery, ModelProvider provider,
                                         QString baseURL)
{
    // The parameters are taken by value and so live in the coroutine's frame; the shared pointer
    // there is what keeps the service across the await.
    QCoro::Task<void> listing = discovery->refreshAPIModels(provider, baseURL);
    co_await listing;
}

}  // namespace

ModelSettingsViewModel::ModelSettingsViewModel(TovimbleSettingsStore& store, const KeychainHelper& keychain,
                                               QNetworkAccessManager& session, OAuthManager* oauthManager,
                                               QObject* parent)
    : QObject(parent), m_store(store), m_keychain(keychain), m_oauthManager(oauthManager),
      m_modelDiscovery(std::make_shared<ModelDiscoveryService>(session))
{
    connect(&m_store, &TovimbleSettingsStore::settingsChanged, this, &ModelSettingsViewModel::changed);
    connect(m_modelDiscovery.get(), &ModelDiscoveryService::apiModelsChanged, this, &ModelSettingsViewModel::changed);
    // The manager may be null; the tab then works without browser sign-in.
    if (m_oauthManager) {
        connect(m_oauthManager, &OAuthManager::tokensChanged, this, &ModelSettingsViewModel::changed);
        // The desktop hands the browser's redirect to the manager, which
        // completes the sign-in; this tab shows how it ended.
        connect(m_oauthManager, &OAuthManager::openedURLHandled, this, [this](const QString& errorText) {
            m_oauthInProgress = false;
            m_oauthError = errorText;
            emit changed();
        });
    }
    // Fills the model list at opening when a local server is already the chosen provider.
    refreshModels();
}

ModelSettingsViewModel::~ModelSettingsViewModel() = default;

QVariantList ModelSettingsViewModel::providers()
{
    QVariantList list;
    for (ModelProvider provider : allModelProviders())
        list.append(QVariantMap{{u"id"_s, toString(provider)},
                                {u"name"_s, displayName(provider)},
                                {u"symbol"_s, symbolName(provider)}});
    return list;
}

ModelProvider ModelSettingsViewModel::provider() const
{
    return m_store.settings().modelProvider;
}

int ModelSettingsViewModel::providerIndex() const
{
    const auto& all = allModelProviders();
    // A provider missing from the list gives the list's size, an index that setProviderIndex
    // refuses.
    return int(std::find(all.begin(), all.end(), provider()) - all.begin());
}

void ModelSettingsViewModel::setProviderIndex(int index)
{
    if (index >= 0 && std::size_t(index) < allModelProviders().size())
        setProvider(allModelProviders()[std::size_t(index)]);
}

void ModelSettingsViewModel::setProvider(ModelProvider chosen)
{
    const TovimbleSettings& current = m_store.settings();
    const ModelProvider previous = current.modelProvider;
    // Choosing the same provider again would otherwise restart the key read or the model listing.
    if (chosen == previous)
        return;
    // Done before the edit, while the record still holds the previous provider's key and address.
    // A key of blanks alone is not worth keeping.
    if (!current.apiKey.trimmed().isEmpty())
        m_typedKeys.insert(previous, {current.apiKey, current.effectiveAPIBaseURL()});

    // The field shows the chosen provider's key, never the previous one's.
    const bool haveKey = m_typedKeys.contains(chosen);
    const QString key = haveKey ? m_typedKeys.value(chosen).key : QString();
    const AuthMethod method = methodAfterChoosing(chosen, current.authMethod);
    // From here on, an answer to a read started for an earlier choice no longer matches and is
    // ignored.
    ++m_keyLoadGeneration;
    // All three fields change in one edit, so no listener told of it can see the new provider
    // together with the old key.
    m_store.editSettings([&](TovimbleSettings& s) {
        s.modelProvider = chosen;
        s.authMethod = method;
        s.apiKey = key;
    });
    // A key set aside in this window wins over the stored one, so the keyring is asked only when
    // there is none.
    if (!haveKey && providerTakesKey(chosen))
        loadStoredKey(chosen);
    // Comes after the edit because the listing takes its provider and address from the record.
    refreshModels();
}

void ModelSettingsViewModel::loadStoredKey(ModelProvider chosen)
{
    const quint64 generation = m_keyLoadGeneration;
    // A count and not a flag: after two quick changes of provider two reads are pending, and the
    // end of the first must leave isLoadingKey true.
    ++m_keyLoadsPending;
    emit changed();
    // The keyring answers over D-Bus: read it on a worker.
    const KeychainHelper* keychain = &m_keychain;
    // The worker gets a pointer to the keychain and a copy of the name, and does not touch this
    // object.
    const QString name = toString(chosen);
    // Naming this object as context runs the continuation on its thread, and cancels it if the
    // window's object is gone by then.
    QtConcurrent::run([keychain, name] { return keychain->readAPIKey(name); })
        .then(this, [this, generation, chosen](const std::optional<QString>& stored) {
            // Counted down before the checks, so that a dropped answer also ends its loading
            // state.
            --m_keyLoadsPending;
            // Dropped when another provider was chosen meanwhile, or the
            // person has started typing.
            if (generation == m_keyLoadGeneration && provider() == chosen && m_store.settings().apiKey.isEmpty()
                && stored && !stored->trimmed().isEmpty()) {
                const QString key = stored->trimmed();
                m_store.editSettings([&](TovimbleSettings& s) { s.apiKey = key; });
            }
            // Emitted even when the key was dropped, since isLoadingKey may have changed.
            emit changed();
        });
}

int ModelSettingsViewModel::authMethodIndex() const
{
    switch (m_store.settings().authMethod) {
    case AuthMethod::apiKey: return 0;
    case AuthMethod::oauth: return 1;
    case AuthMethod::none: return -1;
    }
    return -1;
}

void ModelSettingsViewModel::setAuthMethodIndex(int index)
{
    // The value -1, shown for a method of none, cannot be set here; that method comes from
    // choosing a local server.
    if (index != 0 && index != 1)
        return;
    const AuthMethod method = index == 0 ? AuthMethod::apiKey : AuthMethod::oauth;
    m_store.editSettings([&](TovimbleSettings& s) { s.authMethod = method; });
}

QString ModelSettingsViewModel::apiKey() const
{
    return m_store.settings().apiKey;
}

void ModelSettingsViewModel::setAPIKey(const QString& key)
{
    // Only the record changes; setProvider picks the key up from there when the provider is left.
    m_store.editSettings([&](TovimbleSettings& s) { s.apiKey = key; });
}

QString ModelSettingsViewModel::keyPlaceholder() const
{
    return apiKeyPlaceholder(provider());
}

QString ModelSettingsViewModel::googleClientID() const
{
    return m_store.settings().googleClientID;
}

void ModelSettingsViewModel::setGoogleClientID(const QString& id)
{
    m_store.editSettings([&](TovimbleSettings& s) { s.googleClientID = id; });
}

QString ModelSettingsViewModel::modelName() const
{
    return m_store.settings().modelName;
}

void ModelSettingsViewModel::setModelName(const QString& name)
{
    m_store.editSettings([&](TovimbleSettings& s) { s.modelName = name; });
}

QString ModelSettingsViewModel::apiBaseURL() const
{
    return m_store.settings().apiBaseURL;
}

void ModelSettingsViewModel::setAPIBaseURL(const QString& url)
{
    m_store.editSettings([&](TovimbleSettings& s) { s.apiBaseURL = url; });
}

QString ModelSettingsViewModel::effectiveAPIBaseURL() const
{
    return m_store.settings().effectiveAPIBaseURL();
}

QStringList ModelSettingsViewModel::availableModels() const
{
    QStringList names;
    // Other providers get an empty list, whatever the service still holds from a local server.
    if (isLocal(provider())) {
        for (const DiscoveredModel& model : m_modelDiscovery->apiModels().models)
            names.append(model.id);
    }
    return names;
}

QString ModelSettingsViewModel::modelListState() const
{
    if (!isLocal(provider()))
        return {};
    const ModelDiscoveryState& state = m_modelDiscovery->apiModels();
    switch (state.kind) {
    case ModelDiscoveryState::Kind::loading: return u"Looking for models…"_s;
    case ModelDiscoveryState::Kind::error: return state.message;
    default: return {};
    }
}

void ModelSettingsViewModel::refreshModels()
{
    // Does nothing unless the provider is local. The listing runs detached, and its result arrives
    // through apiModelsChanged.
    if (isLocal(provider()))
        runDetached(listModelsKeepingAlive(m_modelDiscovery, provider(), effectiveAPIBaseURL().trimmed()), lcModels,
                    u"ModelSettingsViewModel: model listing"_s);
}

QString ModelSettingsViewModel::saveOtherProvidersKeys()
{
    QStringList failures;
    // The iterator is advanced by hand in each branch because erase already returns the next
    // entry.
    for (auto it = m_typedKeys.begin(); it != m_typedKeys.end();) {
        const QString key = it.value().key.trimmed();
        // The provider shown may still have an entry from an earlier visit, but its current key is
        // in the record and is saved by the store.
        if (it.key() == provider() || key.isEmpty()) {
            ++it;
            continue;
        }
        try {
            // The entry is erased only once both the key and its address are stored. If either
            // call throws, it stays for another try, and the loop goes on with the other
            // providers.
            m_keychain.storeAPIKey(key, toString(it.key()));
            m_keychain.storeAPIKeyAddress(toString(it.key()), key, it.value().address);
            it = m_typedKeys.erase(it);
        } catch (const KeychainError& error) {
            failures.append(u"the %1 key (%2)"_s.arg(displayName(it.key()), error.message()));
            ++it;
        }
    }
    // Two failures read as "Could not save the A key (reason) and the B key (reason)".
    return failures.isEmpty() ? QString() : u"Could not save "_s + failures.join(u" and "_s);
}

bool ModelSettingsViewModel::showsAuthPicker() const
{
    return oauthProviderFor(provider()).has_value();
}

bool ModelSettingsViewModel::showsKeyField() const
{
    // The method alone is not enough: it can still be the API key after the provider was set to
    // none.
    return m_store.settings().authMethod == AuthMethod::apiKey && providerTakesKey(provider());
}

bool ModelSettingsViewModel::showsSignIn() const
{
    return m_store.settings().authMethod == AuthMethod::oauth && oauthProviderFor(provider()).has_value();
}

bool ModelSettingsViewModel::showsClientIDField() const
{
    return showsSignIn() && provider() == ModelProvider::google;
}

QString ModelSettingsViewModel::signInState() const
{
    const std::optional<OAuthProvider> oauth = oauthProviderFor(provider());
    // Existing tokens win over a sign-in under way, so a second login does not hide that the user
    // is signed in.
    if (oauth && m_oauthManager && m_oauthManager->tokens().contains(*oauth))
        return u"signedIn"_s;
    if (m_oauthInProgress)
        return u"waiting"_s;
    return u"signedOut"_s;
}

void ModelSettingsViewModel::setOAuthError(const QString& text)
{
    m_oauthError = text;
    emit changed();
}

void ModelSettingsViewModel::logIn()
{
    const QString failure =
        OAuthManager::beginBrowserSignIn(m_oauthManager, provider(), m_store.settings().googleClientID);
    // A failure to start leaves the progress flag alone; the row shows the text and does not begin
    // to wait.
    if (!failure.isEmpty()) {
        setOAuthError(failure);
        return;
    }
    m_oauthInProgress = true;
    m_oauthError.clear();
    emit changed();
}

void ModelSettingsViewModel::cancelLogIn()
{
    if (m_oauthManager)
        m_oauthManager->cancelAuthorization();
    // Cleared even without a manager, so the row cannot stay on "waiting".
    m_oauthInProgress = false;
    emit changed();
}

// Emits nothing itself; the page learns of the removed tokens through tokensChanged.
void ModelSettingsViewModel::logOut()
{
    if (const std::optional<OAuthProvider> oauth = oauthProviderFor(provider()); oauth && m_oauthManager)
        m_oauthManager->signOut(*oauth);
}

/*
 * Holds the answers of a two-step setup and turns them into a stored profile. Choosing a provider
 * resets key, model, address and sign-in method together; the setters then change single fields,
 * and what the pages show or allow is worked out from those fields on each read. One signal,
 * changed(), serves all the properties, so code that alters what they show must emit it. advance()
 * goes from the picking step to the ready step, and from there into completeSetup(), which stores
 * key, profile and settings in that order and calls the completion action only once the settings
 * file reads back as done.
 */
#include "settingswindow/SetupViewModel.h"

#include "core/DetachedTask.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "providers/ModelDiscoveryService.h"
#include "providers/OAuthManager.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"


using namespace Qt::StringLiterals;

namespace {

// Custom is listed so that its key field is shown, although canContinue() accepts it blank. A
// provider missing from this list is let through without a key.
bool needsKey(ModelProvider provider)
{
    switch (provider) {
    case ModelProvider::deepseek:
    case ModelProvider::anthropic:
    case ModelProvider::openAI:
    case ModelProvider::google:
    case ModelProvider::openRouter:
    case ModelProvider::custom:
        return true;
    default:
        return false;
    }
}

// The texts hold non-ASCII dashes, which is why providers() decodes them with fromUtf8().
const char* cardDescription(ModelProvider provider)
{
    switch (provider) {
    case ModelProvider::none: return "Choose a provider to get started";
    case ModelProvider::deepseek: return "Fast, affordable & powerful — API key";
    case ModelProvider::anthropic: return "Claude models — API key";
    case ModelProvider::openAI: return "GPT models — API key or OAuth login";
    case ModelProvider::google: return "Gemini models — API key or OAuth login";
    case ModelProvider::ollama: return "Free — runs on your computer";
    case ModelProvider::lmStudio: return "Free — runs on your computer";
    case ModelProvider::openRouter: return "Many models, one key";
    case ModelProvider::custom: return "Any OpenAI-compatible endpoint";
    }
    return "";
}

// These names go out to the views and come back through setSelectedAuthMethod(), which compares
// against them, so a renamed case has to change on both sides.
QString authMethodCaseName(AuthMethod method)
{
    switch (method) {
    case AuthMethod::apiKey: return u"apiKey"_s;
    case AuthMethod::oauth: return u"oauth"_s;
    case AuthMethod::none: return u"none"_s;
    }
    return {};
}

}  // namespace

// The store and the keychain are held by reference and must outlive this object. The OAuth manager
// may be null; sign-in then counts as not done.
SetupViewModel::SetupViewModel(TovimbleSettingsStore& settingsStore, OAuthManager* oauthManager,
                               const KeychainHelper& keychain, QNetworkAccessManager& session,
                               std::function<void()> onComplete, QHash<ModelProvider, QString> localServers,
                               QObject* parent)
    : QObject(parent), m_settingsStore(settingsStore), m_oauthManager(oauthManager), m_keychain(keychain),
      m_onComplete(std::move(onComplete)), m_ollama(std::make_unique<ModelDiscoveryService>(session)),
      m_lmStudio(std::make_unique<ModelDiscoveryService>(session)), m_localServers(std::move(localServers))
{
    // Fills only the gaps: a caller that passes an address for Ollama alone still gets the default
    // one for LM Studio.
    for (ModelProvider local : {ModelProvider::ollama, ModelProvider::lmStudio}) {
        if (!m_localServers.contains(local))
            m_localServers.insert(local, defaultBaseURL(local));
    }
    // A new listing can change both the found mark on a card and the models on offer.
    connect(m_ollama.get(), &ModelDiscoveryService::apiModelsChanged, this, &SetupViewModel::changed);
    connect(m_lmStudio.get(), &ModelDiscoveryService::apiModelsChanged, this, &SetupViewModel::changed);
    if (m_oauthManager)
        connect(m_oauthManager, &OAuthManager::tokensChanged, this, [this] {
            // The tokens may have changed for another provider or been removed, so the wait ends
            // only when the chosen provider has one. The signal goes out either way, as the login
            // state may have changed too.
            if (isOAuthLoggedIn())
                m_isOAuthInProgress = false;
            emit changed();
        });
    // Only when the setup is still to be done: a finished one asks nobody.
    if (!m_settingsStore.settings().hasCompletedSetup) {
        // Both probes run detached and report through apiModelsChanged. Each server has its own
        // service, so one answer does not replace the other.
        for (ModelProvider local : {ModelProvider::ollama, ModelProvider::lmStudio})
            runDetached(discoveryFor(local)->refreshAPIModels(local, m_localServers.value(local)), lcModels,
                        u"SetupViewModel: local server probe"_s);
    }
}

// Defined here because the header only forward-declares ModelDiscoveryService, and unique_ptr
// needs the complete type to delete it.
SetupViewModel::~SetupViewModel() = default;

// Null for a provider that is not one of the two local servers, so callers passing m_provider must
// check the result.
ModelDiscoveryService* SetupViewModel::discoveryFor(ModelProvider provider) const
{
    if (provider == ModelProvider::ollama)
        return m_ollama.get();
    if (provider == ModelProvider::lmStudio)
        return m_lmStudio.get();
    return nullptr;
}

ModelDiscoveryService* SetupViewModel::modelDiscovery() const
{
    return discoveryFor(m_provider);
}

QString SetupViewModel::currentStepText() const
{
    return m_step == Step::ready ? u"ready"_s : u"pickProvider"_s;
}

QString SetupViewModel::selectedAuthMethodText() const
{
    return authMethodCaseName(m_authMethod);
}

// An unknown name, or the method already chosen, changes nothing and emits nothing. Whether the
// method suits the provider is left to canContinue(), which refuses none for a provider that is
// not local, and oauth without a token.
void SetupViewModel::setSelectedAuthMethod(const QString& method)
{
    // The views name the cases, not their stored forms.
    for (AuthMethod candidate : allAuthMethods()) {
        if (authMethodCaseName(candidate) == method && candidate != m_authMethod) {
            m_authMethod = candidate;
            emit changed();
        }
    }
}

// A custom provider with a key of two spaces gives none, while the same key for OpenAI stays
// apiKey. m_authMethod itself is left alone, so the key field remains visible and a key can still
// be typed.
AuthMethod SetupViewModel::effectiveAuthMethod() const
{
    // A custom server given no key is one of the person's own, asked without one.
    if (m_provider == ModelProvider::custom && m_authMethod == AuthMethod::apiKey && m_apiKey.trimmed().isEmpty())
        return AuthMethod::none;
    return m_authMethod;
}

QString SetupViewModel::authMethodLabel() const
{
    switch (effectiveAuthMethod()) {
    case AuthMethod::apiKey: return u"API Key"_s;
    case AuthMethod::oauth: return u"OAuth Login"_s;
    case AuthMethod::none: return u"None"_s;
    }
    return {};
}

void SetupViewModel::setAPIKey(const QString& key)
{
    // An unchanged value stops here, so a view writing back what it has just read does not set off
    // another round of changed(). The text is kept as typed and trimmed only where it is used.
    if (key == m_apiKey)
        return;
    m_apiKey = key;
    emit changed();
}

void SetupViewModel::setModelName(const QString& name)
{
    if (name == m_modelName)
        return;
    m_modelName = name;
    emit changed();
}

void SetupViewModel::setAPIBaseURL(const QString& url)
{
    if (url == m_apiBaseURL)
        return;
    m_apiBaseURL = url;
    emit changed();
}

void SetupViewModel::setGoogleClientID(const QString& id)
{
    if (id == m_googleClientID)
        return;
    m_googleClientID = id;
    emit changed();
}

// Emits even when the text is the same as before, so callers need no signal of their own.
void SetupViewModel::setValidationError(std::optional<QString> error)
{
    m_validationError = std::move(error);
    emit changed();
}

// Needs all three: a provider that offers sign-in, a manager, and a token held for that provider.
bool SetupViewModel::isOAuthLoggedIn() const
{
    const std::optional<OAuthProvider> oauth = oauthProviderFor(m_provider);
    return oauth && m_oauthManager && m_oauthManager->tokens().contains(*oauth);
}

bool SetupViewModel::canContinue() const
{
    if (m_provider == ModelProvider::none)
        return false;
    // Tests the chosen method, not effectiveAuthMethod(): a custom server without a key would
    // otherwise land in the none case, which passes only local providers.
    switch (m_authMethod) {
    case AuthMethod::apiKey:
        // A custom server may be a local one, which takes no key: its
        // address comes on the next page.
        return !needsKey(m_provider) || m_provider == ModelProvider::custom || !m_apiKey.trimmed().isEmpty();
    case AuthMethod::oauth:
        return isOAuthLoggedIn();
    case AuthMethod::none:
        return isLocal(m_provider);
    }
    return false;
}

bool SetupViewModel::showsAuthPicker() const
{
    return oauthProviderFor(m_provider).has_value();
}

// A blank model is enough when the provider has a default, because completeSetup() fills that in.
// An address has no such fallback where its field is shown.
bool SetupViewModel::canFinish() const
{
    if (showsAddressField() && m_apiBaseURL.trimmed().isEmpty())
        return false;
    return !m_modelName.trimmed().isEmpty() || !defaultModelName(m_provider).isEmpty();
}

QString SetupViewModel::readyTitle() const
{
    return canFinish() ? u"You're all set!"_s : u"Almost there"_s;
}

// Names the address first when both are missing. completeSetup() shows the same text as its error,
// so it must not be empty while canFinish() is false.
QString SetupViewModel::readyHint() const
{
    if (canFinish())
        return {};
    if (showsAddressField() && m_apiBaseURL.trimmed().isEmpty())
        return u"Enter your server's address and the model to use."_s;
    return u"Enter the model to use."_s;
}

bool SetupViewModel::showsKeyField() const
{
    return m_authMethod == AuthMethod::apiKey && needsKey(m_provider);
}

bool SetupViewModel::showsOAuth() const
{
    return m_authMethod == AuthMethod::oauth && oauthProviderFor(m_provider).has_value();
}

bool SetupViewModel::showsClientIDField() const
{
    return showsOAuth() && m_provider == ModelProvider::google;
}

bool SetupViewModel::showsAddressField() const
{
    return isLocal(m_provider) || m_provider == ModelProvider::custom;
}

QString SetupViewModel::keyPlaceholder() const
{
    return apiKeyPlaceholder(m_provider);
}

QList<ModelProvider> SetupViewModel::foundLocalProviders() const
{
    QList<ModelProvider> found;
    for (ModelProvider local : {ModelProvider::ollama, ModelProvider::lmStudio}) {
        // Any other discovery state counts as not found. refreshModels() drives the same services,
        // so a later listing at an edited address changes this answer too.
        if (discoveryFor(local)->apiModels().kind == ModelDiscoveryState::Kind::loaded)
            found.append(local);
    }
    return found;
}

QVariantList SetupViewModel::providers() const
{
    const QList<ModelProvider> found = foundLocalProviders();
    QVariantList cards;
    for (ModelProvider provider : allModelProviders()) {
        // None is the state before a choice, not something to choose, so it gets no card.
        if (provider == ModelProvider::none)
            continue;
        cards.append(QVariantMap{
            {u"id"_s, toString(provider)},
            {u"name"_s, displayName(provider)},
            {u"description"_s, QString::fromUtf8(cardDescription(provider))},
            {u"symbol"_s, symbolName(provider)},
            {u"recommended"_s, isRecommended(provider)},
            {u"oauth"_s, oauthProviderFor(provider).has_value()},
            {u"found"_s, found.contains(provider)},
        });
    }
    return cards;
}

// Empty for a provider without a discovery service, and for a local one until its listing has
// arrived.
QStringList SetupViewModel::availableModels() const
{
    QStringList names;
    if (const ModelDiscoveryService* discovery = discoveryFor(m_provider)) {
        for (const DiscoveredModel& model : discovery->apiModels().models)
            names.append(model.id);
    }
    return names;
}

// Clears what belonged to the previous provider, so that a key typed for one cannot be stored
// under another. Choosing the same provider again clears it as well. The Google client ID is kept.
void SetupViewModel::selectProvider(ModelProvider provider)
{
    m_provider = provider;
    m_modelName = defaultModelName(provider);
    m_apiKey.clear();
    m_validationError.reset();
    // Sign-in comes first where it is offered, then no method for a local server, and a key for
    // the rest.
    m_authMethod = oauthProviderFor(provider) ? AuthMethod::oauth
                   : isLocal(provider)        ? AuthMethod::none
                                              : AuthMethod::apiKey;
    // A local provider takes its address from m_localServers, so the page shows the one that was
    // probed at start, overrides included.
    m_apiBaseURL = isLocal(provider) ? m_localServers.value(provider) : defaultBaseURL(provider);
    // A running local server offers its first model when the default is not among them.
    const QStringList models = availableModels();
    // With a default of "a" and a server listing "x" and "y", the model becomes "x". Only models
    // listed by now count, and m_provider must already be set, since availableModels() reads it.
    if (!models.isEmpty() && !models.contains(m_modelName))
        m_modelName = models.first();
    emit changed();
}

// Takes the id of a card; one that does not parse leaves the choice as it was.
void SetupViewModel::selectProvider(const QString& provider)
{
    if (const std::optional<ModelProvider> parsed = modelProviderFromString(provider))
        selectProvider(*parsed);
}

// Asks at the address as edited, not the one used at start. Does nothing for a provider without a
// discovery service.
void SetupViewModel::refreshModels()
{
    if (ModelDiscoveryService* discovery = discoveryFor(m_provider))
        runDetached(discovery->refreshAPIModels(m_provider, m_apiBaseURL.trimmed()), lcModels,
                    u"SetupViewModel: model listing"_s);
}

void SetupViewModel::startOAuth()
{
    // Returns the reason as text when sign-in could not begin; an empty string means it has begun.
    const QString failure = OAuthManager::beginBrowserSignIn(m_oauthManager, m_provider, m_googleClientID);
    if (!failure.isEmpty()) {
        setValidationError(failure);
        return;
    }
    // Stays set until a token for the chosen provider arrives or cancelOAuth() is called.
    m_isOAuthInProgress = true;
    m_validationError.reset();
    emit changed();
}

void SetupViewModel::cancelOAuth()
{
    if (m_oauthManager)
        m_oauthManager->cancelAuthorization();
    m_isOAuthInProgress = false;
    emit changed();
}

void SetupViewModel::advance()
{
    if (m_step == Step::pickProvider) {
        if (!canContinue())
            return;
        // The step changes before the listing starts, so the ready page appears without waiting
        // for the server.
        m_step = Step::ready;
        emit changed();
        refreshModels();
    } else {
        completeSetup();
    }
}

// Only the step changes: provider, key, model and address stay as entered.
void SetupViewModel::back()
{
    if (m_step != Step::ready)
        return;
    m_step = Step::pickProvider;
    emit changed();
}

void SetupViewModel::completeSetup()
{
    if (!canFinish()) {
        setValidationError(readyHint());
        return;
    }
    // Has to be set before the store is edited below, and cleared on both ways out.
    m_isCompleting = true;
    const AuthMethod method = effectiveAuthMethod();
    // A key typed before switching to sign-in is dropped here and is not stored.
    const QString key = method == AuthMethod::apiKey ? m_apiKey.trimmed() : QString();
    QString model = m_modelName.trimmed();
    if (model.isEmpty())
        model = defaultModelName(m_provider);
    const QString baseURL = showsAddressField() ? m_apiBaseURL.trimmed() : defaultBaseURL(m_provider);
    // An empty key leaves the keyring untouched. The address is saved only after the key was
    // accepted, and a refusal of either is logged without stopping, because the key also goes into
    // the profile below.
    if (!key.isEmpty()
        && !(m_keychain.saveAPIKey(key, toString(m_provider))
             && m_keychain.saveAPIKeyAddress(toString(m_provider), key,
                                             baseURL.isEmpty() ? defaultBaseURL(m_provider) : baseURL)))
        qCWarning(lcStorage, "SetupViewModel: the keyring did not take the key; the settings store keeps it");

    const TovimbleProfile profile = TovimbleProfile::make(
        u"Default"_s, QString::fromLatin1(kProfileColor), m_provider, method, key, model, baseURL,
        AutomationMode::askFirst, SelfCritiqueMode::askToContinue, QString());
    // A finish tried again replaces the profile the failed one added.
    const std::optional<QUuid> earlier = std::exchange(m_setupProfileID, profile.id);
    // The first try finds no earlier id and remembers its own, P1. A second try gets P1 back and
    // remembers P2, so P1 is removed and only P2 stays. Matching by id leaves the other profiles
    // alone.
    m_settingsStore.editProfiles([&](QList<TovimbleProfile>& profiles) {
        if (earlier)
            profiles.removeIf([&](const TovimbleProfile& listed) { return listed.id == *earlier; });
        profiles.append(profile);
    });
    // Needed on every try, since a retry has just removed the profile activated before.
    m_settingsStore.activateProfile(profile);
    const QString clientID = m_googleClientID.trimmed();
    m_settingsStore.editSettings([&](TovimbleSettings& settings) {
        settings.hasCompletedSetup = true;
        settings.setupCompletedAt = QDateTime::currentDateTimeUtc();
        settings.authMethod = method;
        // A client ID typed while Google was chosen is not stored when the setup ends with another
        // provider.
        if (m_provider == ModelProvider::google)
            settings.googleClientID = clientID;
    });
    // The chat opens only on settings that are on disk: a key the keyring
    // refused stays in the file (the store reports it), but settings that
    // were never written would be asked for again at the next launch.
    const bool saved = m_settingsStore.save();
    const JsonReadResult written = readJsonFile(m_settingsStore.fileURL());
    // An unreadable file and a missing entry both count as not saved, as toBool() gives false for
    // an undefined value.
    const bool onDisk = written.ok() && written.value.toObject().value(u"hasCompletedSetup"_s).toBool();
    // A failed save alone does not stop the setup: with the flag found on disk, it is logged and
    // the setup goes on.
    if (!saved)
        qCWarning(lcStorage, "SetupViewModel: %s", qUtf8Printable(m_settingsStore.lastSaveErrorText()));
    if (!onDisk) {
        // Takes the flag back so that the running program does not count the setup as done. The
        // profile stays in the list, and the next try replaces it through m_setupProfileID.
        m_settingsStore.editSettings([](TovimbleSettings& settings) { settings.hasCompletedSetup = false; });
        m_isCompleting = false;
        setValidationError(u"Your settings could not be saved ("_s
                           + m_settingsStore.lastSaveErrorText().trimmed()
                           + u"). Check that the data folder can be written to, then try again."_s);
        return;
    }
    // Cleared before the completion action, so code run from it finds isCompleting() false.
    m_isCompleting = false;
    if (m_onComplete)
        m_onComplete();
}

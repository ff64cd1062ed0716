/*
 * Finds the one secret to send with a model call and, separately, gathers the known model keys so
 * they can be removed from text. resolveCredential can wait only for the OAuth token; its key
 * lookups, keyring read included, run directly on the calling thread. The keychain is held by
 * reference and must outlive this object.
 */
#include "providers/ProviderCredentials.h"

#include "providers/AssistantServiceError.h"
#include "core/Logging.h"
#include "core/Text.h"
#include "providers/OAuthManager.h"
#include "settings/KeychainHelper.h"

ProviderCredentials::ProviderCredentials(const KeychainHelper& keychain, OAuthManager* oauthManager)
    : m_keychain(keychain), m_oauthManager(oauthManager)
{
}

QCoro::Task<QString> ProviderCredentials::resolveCredential(TovimbleSettings settings) const
{
    const ModelProvider provider = settings.modelProvider;
    // The manager pointer is weak: once the manager is gone this test fails and the lookup goes on
    // to the API keys, even with OAuth selected.
    if (settings.authMethod == AuthMethod::oauth
        && (provider == ModelProvider::openAI || provider == ModelProvider::google) && m_oauthManager) {
        const OAuthProvider oauthProvider = provider == ModelProvider::openAI ? OAuthProvider::openAI : OAuthProvider::google;
        const OAuthToken token = co_await m_oauthManager->validToken(oauthProvider, trimmedNonEmpty(settings.googleClientID));
        co_return token.accessToken;
    }
    if (const std::optional<QString> key = trimmedNonEmpty(settings.apiKey))
        co_return *key;
    if (const std::optional<QString> stored = m_keychain.readAPIKey(toString(provider)); stored && trimmedNonEmpty(*stored))
        co_return *stored;
    // These providers may run without a key, so callers must accept an empty credential as a
    // normal result.
    switch (provider) {
    case ModelProvider::ollama:
    case ModelProvider::lmStudio:
    case ModelProvider::custom:
    case ModelProvider::none:
        co_return QString();
    default:
        break;
    }
    qCCritical(lcAssistant, "No credential for %s — checked in-memory settings + keyring", qUtf8Printable(toString(provider)));
    throw AssistantServiceError::apiError(QStringLiteral("No API key configured for %1. Open Settings → AI Provider and "
                                                         "paste your key.")
                                              .arg(displayName(provider)));
}

QStringList ProviderCredentials::storedKeys(const TovimbleSettings& settings) const
{
    QStringList keys;
    if (const std::optional<QString> key = trimmedNonEmpty(settings.apiKey))
        keys.append(*key);
    for (const ModelProvider provider : allModelProviders()) {
        const std::optional<QString> stored = m_keychain.readAPIKey(toString(provider));
        // Keys are trimmed before the duplicate check, so " abc " in the keyring and "abc" in the
        // settings give one entry. OAuth tokens are not part of the list.
        if (const std::optional<QString> key = stored ? trimmedNonEmpty(*stored) : std::nullopt; key && !keys.contains(*key))
            keys.append(*key);
    }
    return keys;
}

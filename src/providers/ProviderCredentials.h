#pragma once

#include "settings/TovimbleSettings.h"

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

class KeychainHelper;
class OAuthManager;

// The credential of a model call. Every caller that talks to the user's
// model (a chat turn, a utility completion, an output repair) looks it up
// here, so a signed-in user's OAuth token reaches all of them alike:
//  1. auth method OAuth with OpenAI or Google: the OAuth manager's valid
//     token (its failure fails the lookup; no fallback to a key);
//  2. the settings' API key, trimmed, when not blank;
//  3. the keyring item "api_key_<provider>" as stored, when not blank;
//  4. the empty text for ollama, lmStudio, custom and none;
//  5. otherwise AssistantServiceError apiError "No API key configured for
//     <provider>. Open Settings → AI Provider and paste your key."
class ProviderCredentials {
public:
    ProviderCredentials(const KeychainHelper& keychain, OAuthManager* oauthManager);

    QCoro::Task<QString> resolveCredential(TovimbleSettings settings) const;
    // Every model key the app keeps: the settings' key and each provider's
    // key in the keyring, for taking out of text that is written down.
    // Reads the keyring, so it belongs off the GUI thread.
    QStringList storedKeys(const TovimbleSettings& settings) const;

private:
    const KeychainHelper& m_keychain;
    QPointer<OAuthManager> m_oauthManager;
};

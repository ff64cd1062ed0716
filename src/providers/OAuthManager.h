#pragma once

#include "providers/OAuthToken.h"
#include "settings/TovimbleSettingsStore.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <optional>

class KeychainHelper;
class QNetworkAccessManager;

// Signs the user in to OpenAI or Google with the authorization-code grant
// and PKCE (S256) as a public client: no client secret exists. The browser
// returns to "tovimble-app://oauth/callback"; the desktop hands that
// address to the running app, which passes it to handleCallback (or
// deliverOpenedURL). Tokens live only in the keyring, one item per
// provider, and are refreshed before use. Main thread only.
//
// The client identifier comes from the settings, else (Google) from the
// caller or (OpenAI) from the environment variable TOVIMBLE_OPENAI_CLIENT_ID;
// without one, sign-in fails with "OAuth Client ID not configured." — no
// made-up identifier is ever sent.
class OAuthManager : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built once by the app")
    Q_PROPERTY(bool isAuthenticating READ isAuthenticating NOTIFY isAuthenticatingChanged)
    // The text of the last failed sign-in handed over by the desktop; empty otherwise.
    Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
    // Raw values of the signed-in providers.
    Q_PROPERTY(QStringList signedInProviders READ signedInProviders NOTIFY tokensChanged)

public:
    static constexpr char kRedirectURI[] = "tovimble-app://oauth/callback";

    // Loads the stored tokens at once.
    OAuthManager(QNetworkAccessManager& session, const KeychainHelper& keychain, QObject* parent = nullptr);

    // Read at every use of a client identifier; held weakly.
    void setSettingsStore(TovimbleSettingsStore* store) { m_settingsStore = store; }
    // The providers' addresses; the built-in ones until replaced.
    void setEndpoints(OAuthProvider provider, const OAuthEndpoints& endpoints);

    // Starts a sign-in and returns the address to open in the browser. A
    // new sign-in replaces one still pending. Throws OAuthError.
    QUrl beginAuthorization(OAuthProvider provider, const std::optional<QString>& callerClientID = std::nullopt);
    // Completes the pending sign-in with the address the browser returned
    // to: checks the state, exchanges the code, stores the token. A failure
    // leaves the sign-in pending. Throws OAuthError, or HttpTransportError
    // when the token endpoint cannot be reached.
    QCoro::Task<void> handleCallback(QUrl callbackURL, std::optional<QString> callerClientID = std::nullopt);
    // The sign-in of a settings screen's "Log in with …": starts it for the
    // model provider (Google with `googleClientID`, trimmed) and opens the
    // address in the browser. Empty on success, else the text to show.
    static QString beginBrowserSignIn(OAuthManager* manager, ModelProvider provider, const QString& googleClientID);
    // Drops the pending sign-in.
    void cancelAuthorization();
    // A token usable now: refreshed (and stored) first when it is due.
    QCoro::Task<OAuthToken> validToken(OAuthProvider provider, std::optional<QString> callerClientID = std::nullopt);
    // Forgets the provider's token and deletes its keyring item.
    void signOut(OAuthProvider provider);

    // An address the desktop opened the app with: a "tovimble-app://oauth"
    // address completes the pending sign-in (with the settings' Google
    // client identifier for Google); a failure shows in `error`. Other
    // addresses are ignored; returns whether it took this one.
    bool deliverOpenedURL(const QUrl& url);

    bool isAuthenticating() const { return m_isAuthenticating; }
    const std::optional<OAuthError>& error() const { return m_error; }
    QString errorText() const { return m_error ? m_error->message() : QString(); }
    const QMap<OAuthProvider, OAuthToken>& tokens() const { return m_tokens; }
    QStringList signedInProviders() const;
    bool hasPendingAuthorization() const { return m_pending.has_value(); }

signals:
    void isAuthenticatingChanged();
    void errorChanged();
    void tokensChanged();
    // A sign-in handed over by the desktop ended; `errorText` is empty on success.
    void openedURLHandled(const QString& errorText);

private:
    struct PendingAuthorization {
        QString verifier;
        QString challenge;
        QString state;
        OAuthProvider provider;
    };

    void loadStoredTokens();
    void saveToken(const OAuthToken& token, OAuthProvider provider);
    QString resolveClientID(OAuthProvider provider, const std::optional<QString>& callerClientID);
    QCoro::Task<OAuthToken> refresh(OAuthToken token, std::optional<QString> callerClientID);
    QCoro::Task<QByteArray> postTokenRequest(QUrl tokenEndpoint, QList<QPair<QString, QString>> parameters);
    static OAuthToken decodeTokenResponse(const QByteArray& body, OAuthProvider provider);
    QCoro::Task<void> completeOpenedURL(QUrl url);

    void setAuthenticating(bool value);
    void setError(std::optional<OAuthError> error);
    void putToken(const OAuthToken& token);

    QNetworkAccessManager& m_session;
    const KeychainHelper& m_keychain;
    QPointer<TovimbleSettingsStore> m_settingsStore;
    QMap<OAuthProvider, OAuthEndpoints> m_endpoints;
    QMap<OAuthProvider, OAuthToken> m_tokens;
    std::optional<PendingAuthorization> m_pending;
    std::optional<OAuthError> m_error;
    bool m_isAuthenticating = false;
    // The environment's OpenAI client identifier, read on first need.
    std::optional<QString> m_environmentOpenAIClientID;
};

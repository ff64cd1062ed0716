/*
 * Signs the user in with the OAuth authorization code flow and PKCE and keeps the tokens, in
 * memory for use and in the keyring for later runs. beginAuthorization makes the secrets of one
 * attempt and the address for the browser; the redirect comes back through deliverOpenedURL to
 * handleCallback, which checks it against that attempt and exchanges its code for a token. There
 * is one pending attempt at a time, and a callback without one is refused. validToken then hands
 * out the stored token and refreshes it first when it has expired.
 */
#include "providers/OAuthManager.h"

#include "core/Crypto.h"
#include "core/DetachedTask.h"
#include "core/HttpRequest.h"
#include "core/IsoDate.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/Text.h"
#include "core/UuidText.h"
#include "settings/KeychainHelper.h"
#include "settings/StoredSecretsReading.h"
#include "settings/TovimbleSettingsStore.h"

#include <QDesktopServices>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace {

constexpr std::chrono::milliseconds kTokenRequestTimeLimit{30'000};

// application/x-www-form-urlencoded (RFC 6749, appendix B): letters,
// digits and "*-._" stay, a space becomes "+", every other byte %XX.
QByteArray formEncoded(const QString& value)
{
    // Spaces pass through the first step unencoded and become "+" in the second, while a real "+"
    // is already "%2B" by then. "a b+c~" gives "a+b%2Bc%7E".
    return QUrl::toPercentEncoding(value, "* ", "~").replace(' ', '+');
}

// The value of the first query item of that name; nothing when the
// address has no query, no such item, or the item has no "=" at all ("a="
// is present with the empty value).
std::optional<QString> firstQueryValue(const QUrl& url, const QString& name)
{
    if (!url.hasQuery())
        return std::nullopt;
    // The query is split while still encoded, so an encoded "&" or "=" inside a value does not cut
    // it: "code=a%26b" gives "a&b".
    const QString query = url.query(QUrl::FullyEncoded);
    for (const QStringView item : QStringView(query).split(u'&')) {
        const qsizetype equals = item.indexOf(u'=');
        const QStringView key = equals < 0 ? item : item.left(equals);
        if (QUrl::fromPercentEncoding(key.toLatin1()) != name)
            continue;
        // The first item of that name decides: a bare "code" gives nothing, even if "code=x"
        // follows.
        if (equals < 0)
            return std::nullopt;
        return QUrl::fromPercentEncoding(item.mid(equals + 1).toLatin1());
    }
    return std::nullopt;
}

} // namespace

OAuthManager::OAuthManager(QNetworkAccessManager& session, const KeychainHelper& keychain, QObject* parent)
    : QObject(parent), m_session(session), m_keychain(keychain)
{
    // The first load runs before anything can be connected to this object, so its tokensChanged
    // reaches no one; later loads do announce what they add.
    loadStoredTokens();
    // A keyring locked at start gives its tokens once it is unlocked.
    connect(&StoredSecretsReading::shared(), &StoredSecretsReading::keyringUnlocked, this,
            &OAuthManager::loadStoredTokens, Qt::QueuedConnection);
}

void OAuthManager::setEndpoints(OAuthProvider provider, const OAuthEndpoints& endpoints)
{
    // Replaces both addresses of the provider, for the sign-in page and for token requests;
    // without an entry the defaults apply.
    m_endpoints.insert(provider, endpoints);
}

QUrl OAuthManager::beginAuthorization(OAuthProvider provider, const std::optional<QString>& callerClientID)
{
    // Resolved first, so that a missing client ID throws before an attempt already pending is
    // touched.
    const QString clientID = resolveClientID(provider, callerClientID);

    const std::optional<QByteArray> random = secureRandomBytes(32);
    if (!random)
        throw OAuthError::tokenExchangeFailed(u"No secure random bytes for the sign-in of "_s + displayName(provider));
    // The 32 bytes become 43 characters of base64url, which need no escaping in an address or a
    // form.
    const QByteArray verifier = base64UrlWithoutPadding(*random);
    // The hash is taken over the encoded text, not over the raw bytes, because that text is what
    // the server later receives as code_verifier and hashes for the comparison.
    const QByteArray challenge = base64UrlWithoutPadding(sha256(verifier));
    const QString state = uuidText(QUuid::createUuid());
    // Replaces an earlier attempt. A late redirect of that one then fails the state check in
    // handleCallback.
    m_pending = PendingAuthorization{QString::fromLatin1(verifier), QString::fromLatin1(challenge), state, provider};
    setAuthenticating(true);
    setError(std::nullopt);

    QUrl address = m_endpoints.value(provider, OAuthEndpoints::defaults(provider)).authorization;
    if (!address.isValid() || address.scheme().isEmpty())
        throw OAuthError::tokenExchangeFailed(u"Invalid authorization URL for "_s + displayName(provider));
    QList<QPair<QString, QString>> items{
        {u"response_type"_s, u"code"_s},
        {u"client_id"_s, clientID},
        {u"redirect_uri"_s, QString::fromLatin1(kRedirectURI)},
        {u"scope"_s, oauthScope(provider)},
        {u"state"_s, state},
        {u"code_challenge"_s, m_pending->challenge},
        {u"code_challenge_method"_s, u"S256"_s},
    };
    // Google gives a refresh token for offline access, and asking for consent again makes it do so
    // for a returning user too. Without one, refresh() could not renew the token.
    if (provider == OAuthProvider::google) {
        items.append({u"access_type"_s, u"offline"_s});
        items.append({u"prompt"_s, u"consent"_s});
    }
    QByteArrayList encoded;
    // Encoded by hand so that "&", "=" and "+" inside a value become %XX and cannot be read as
    // separators or spaces; ":" and "/" stay readable.
    for (const auto& [name, value] : items)
        encoded.append(QUrl::toPercentEncoding(name, ":/") + '=' + QUrl::toPercentEncoding(value, ":/"));
    // This replaces any query the configured address already had.
    address.setQuery(QString::fromLatin1(encoded.join('&')), QUrl::StrictMode);
    if (!address.isValid())
        throw OAuthError::tokenExchangeFailed(u"Could not build authorization URL for "_s + displayName(provider));
    return address;
}

QCoro::Task<void> OAuthManager::handleCallback(QUrl callbackURL, std::optional<QString> callerClientID)
{
    if (!m_pending)
        throw OAuthError::invalidState();
    const std::optional<QString> code = firstQueryValue(callbackURL, u"code"_s);
    const std::optional<QString> state = firstQueryValue(callbackURL, u"state"_s);
    if (!code || !state)
        throw OAuthError::tokenExchangeFailed(u"Missing code or state in callback"_s);
    // The state ties the redirect to the attempt made here. It is compared before the code is sent
    // anywhere, and a mismatch leaves the attempt pending, so the right redirect can still
    // complete it.
    if (*state != m_pending->state)
        throw OAuthError::invalidState();

    // A copy, since m_pending may be cancelled or replaced while the token request is under way.
    const PendingAuthorization pending = *m_pending;
    const QString clientID = resolveClientID(pending.provider, callerClientID);
    const QUrl tokenEndpoint = m_endpoints.value(pending.provider, OAuthEndpoints::defaults(pending.provider)).token;
    // Built before the co_await: g++ 12 mishandles a braced list inside one.
    QList<QPair<QString, QString>> parameters;
    // The redirect address has to equal the one sent with the authorization request, and the
    // verifier has to match its challenge; otherwise the server refuses the code.
    parameters.append({u"grant_type"_s, u"authorization_code"_s});
    parameters.append({u"code"_s, *code});
    parameters.append({u"redirect_uri"_s, QString::fromLatin1(kRedirectURI)});
    parameters.append({u"client_id"_s, clientID});
    parameters.append({u"code_verifier"_s, pending.verifier});
    const QByteArray body = co_await postTokenRequest(tokenEndpoint, parameters);
    const OAuthToken token = decodeTokenResponse(body, pending.provider);
    // In memory first, so the token can be used even when the keyring refuses the write.
    putToken(token);
    saveToken(token, pending.provider);
    m_pending.reset();
    setAuthenticating(false);
}

void OAuthManager::cancelAuthorization()
{
    m_pending.reset();
    setAuthenticating(false);
}

QCoro::Task<OAuthToken> OAuthManager::validToken(OAuthProvider provider, std::optional<QString> callerClientID)
{
    const auto found = m_tokens.constFind(provider);
    if (found == m_tokens.constEnd())
        throw OAuthError::tokenExchangeFailed(u"Not logged in to "_s + displayName(provider));
    // A copy, because m_tokens may change during the refresh and the iterator would then no longer
    // be valid.
    const OAuthToken token = *found;
    if (!token.isExpired())
        co_return token;
    const OAuthToken refreshed = co_await refresh(token, callerClientID);
    // Stored before it is returned, so the next call finds the new token and a refresh token that
    // the server replaced is not lost.
    putToken(refreshed);
    saveToken(refreshed, provider);
    co_return refreshed;
}

void OAuthManager::signOut(OAuthProvider provider)
{
    if (m_tokens.remove(provider) > 0)
        emit tokensChanged();
    // Deleted even when no token was in memory, since one may be stored that could not be loaded;
    // it would otherwise come back at a later start.
    m_keychain.delete_(oauthTokenAccount(provider));
}

QString OAuthManager::beginBrowserSignIn(OAuthManager* manager, ModelProvider provider, const QString& googleClientID)
{
    // The result is the text to show: empty once the address was handed to the browser, otherwise
    // why no sign-in began. Here a missing manager reads the same as a provider without OAuth.
    const std::optional<OAuthProvider> oauth = oauthProviderFor(provider);
    if (!manager || !oauth)
        return u"OAuth not supported for %1."_s.arg(displayName(provider));
    std::optional<QString> clientID;
    // A blank ID becomes an empty one, which resolveClientID counts as none.
    if (provider == ModelProvider::google)
        clientID = googleClientID.trimmed();
    try {
        QDesktopServices::openUrl(manager->beginAuthorization(*oauth, clientID));
        return {};
    } catch (const OAuthError& error) {
        return error.message();
    }
}

bool OAuthManager::deliverOpenedURL(const QUrl& url)
{
    // False tells the caller that the address is not a sign-in redirect. True means just that it
    // was taken: the exchange goes on detached, and its outcome comes with openedURLHandled.
    if (url.scheme() != u"tovimble-app"_s || url.host() != u"oauth"_s)
        return false;
    runDetached(completeOpenedURL(url), lcAssistant, u"OAuthManager: completing a sign-in"_s);
    return true;
}

QCoro::Task<void> OAuthManager::completeOpenedURL(QUrl url)
{
    std::optional<QString> clientID;
    if (m_pending && m_pending->provider == OAuthProvider::google && m_settingsStore)
        clientID = trimmedNonEmpty(m_settingsStore->settings().googleClientID);
    // Stays empty on success, which is how a receiver of openedURLHandled tells the two outcomes
    // apart.
    QString failure;
    try {
        co_await handleCallback(url, clientID);
        setError(std::nullopt);
    } catch (const OAuthError& error) {
        setError(error);
        failure = error.message();
    } catch (const HttpTransportError& error) {
        // Wrapped as an OAuthError because that is the type m_error holds; the text is then read
        // back from there, so both reports agree.
        setError(OAuthError::networkError(error.message()));
        failure = m_error->message();
    }
    emit openedURLHandled(failure);
}

QStringList OAuthManager::signedInProviders() const
{
    QStringList names;
    for (const OAuthProvider provider : m_tokens.keys())
        names.append(toString(provider));
    return names;
}

void OAuthManager::loadStoredTokens()
{
    // Collected so that a load of several tokens emits tokensChanged once, after all are in place.
    bool loaded = false;
    for (const OAuthProvider provider : allOAuthProviders()) {
        // One signed in meanwhile is newer than any stored.
        if (m_tokens.contains(provider))
            continue;
        const std::optional<QByteArray> stored = m_keychain.read(oauthTokenAccount(provider));
        if (!stored)
            continue;
        const QJsonDocument document = QJsonDocument::fromJson(*stored);
        if (!document.isObject())
            continue;
        // Stored data that does not parse is passed over, and that provider simply counts as not
        // signed in.
        if (const std::optional<OAuthToken> token = OAuthToken::fromJson(document.object())) {
            m_tokens.insert(provider, *token);
            loaded = true;
        }
    }
    if (loaded)
        emit tokensChanged();
}

void OAuthManager::saveToken(const OAuthToken& token, OAuthProvider provider)
{
    // A refused write keeps the token for this run only.
    m_keychain.save(oauthTokenAccount(provider), QJsonDocument(token.toJson()).toJson(QJsonDocument::Compact));
}

QString OAuthManager::resolveClientID(OAuthProvider provider, const std::optional<QString>& callerClientID)
{
    const std::optional<TovimbleSettings> settings =
        m_settingsStore ? std::optional<TovimbleSettings>(m_settingsStore->settings()) : std::nullopt;
    // For Google the configured ID wins over the caller's. For OpenAI the caller's is not
    // consulted: the settings come first, then the environment.
    if (provider == OAuthProvider::google) {
        if (settings) {
            if (const std::optional<QString> configured = trimmedNonEmpty(settings->googleClientID))
                return *configured;
        }
        if (callerClientID && !callerClientID->isEmpty())
            return *callerClientID;
        throw OAuthError::missingClientID();
    }
    if (settings) {
        if (const std::optional<QString> configured = trimmedNonEmpty(settings->openAIClientID))
            return *configured;
    }
    // Read once and kept, so a later change of the variable has no effect on this object.
    if (!m_environmentOpenAIClientID)
        m_environmentOpenAIClientID = qEnvironmentVariable("TOVIMBLE_OPENAI_CLIENT_ID");
    // A blank variable counts as none: a made-up identifier is never sent.
    if (const std::optional<QString> fromEnvironment = trimmedNonEmpty(*m_environmentOpenAIClientID))
        return *fromEnvironment;
    throw OAuthError::missingClientID();
}

QCoro::Task<OAuthToken> OAuthManager::refresh(OAuthToken token, std::optional<QString> callerClientID)
{
    if (!token.refreshToken)
        throw OAuthError::noRefreshToken();
    QString clientID;
    // Reported as a failed refresh, because the caller asked for a token and did not start a
    // sign-in.
    try {
        clientID = resolveClientID(token.provider, callerClientID);
    } catch (const OAuthError&) {
        throw OAuthError::refreshFailed(u"Cannot resolve client ID for "_s + displayName(token.provider));
    }
    const QUrl tokenEndpoint = m_endpoints.value(token.provider, OAuthEndpoints::defaults(token.provider)).token;
    QList<QPair<QString, QString>> parameters;
    parameters.append({u"grant_type"_s, u"refresh_token"_s});
    parameters.append({u"refresh_token"_s, *token.refreshToken});
    parameters.append({u"client_id"_s, clientID});
    const QByteArray body = co_await postTokenRequest(tokenEndpoint, parameters);
    OAuthToken refreshed = decodeTokenResponse(body, token.provider);
    // A server may leave out the refresh token when the old one stays valid. Without this line the
    // next expiry would end in noRefreshToken and a new sign-in.
    if (!refreshed.refreshToken)
        refreshed.refreshToken = token.refreshToken;
    co_return refreshed;
}

QCoro::Task<QByteArray> OAuthManager::postTokenRequest(QUrl tokenEndpoint, QList<QPair<QString, QString>> parameters)
{
    QByteArrayList fields;
    // Names go in unencoded: both callers pass fixed ASCII words that need no escaping. Values may
    // hold any character and are encoded.
    for (const auto& [name, value] : parameters)
        fields.append(name.toLatin1() + '=' + formEncoded(value));
    HttpRequest request;
    request.request.setUrl(tokenEndpoint);
    request.method = "POST";
    request.body = fields.join('&');
    request.setHeader("Content-Type", "application/x-www-form-urlencoded");
    request.holdsCredential = true;  // a code and its verifier, or a refresh token
    request.setTimeLimit(kTokenRequestTimeLimit);
    request.sizeCap = 1024 * 1024;  // a token answer is a few hundred bytes

    const std::optional<HttpResponse> response = co_await fetchHttp(&m_session, request);
    if (response && response->isSuccess())
        co_return response->body;
    // Status 0 stands for no HTTP answer. The excerpt is redacted and cut because it ends up in an
    // error text, and a body that does not decode as UTF-8 leaves it empty.
    const int status = response ? response->statusCode : 0;
    const QString excerpt = response ? RedactedPreview::left(decodeUtf8Strictly(response->body).value_or(QString()), 300) : QString();
    throw OAuthError::tokenExchangeFailed(u"HTTP %1: %2"_s.arg(status).arg(excerpt));
}

OAuthToken OAuthManager::decodeTokenResponse(const QByteArray& body, OAuthProvider provider)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonObject json = document.object();
    // The access token is the one required field. Each of the others is taken when it has the
    // right type and otherwise keeps the default of OAuthToken.
    if (!document.isObject() || !json.value("access_token"_L1).isString())
        throw OAuthError::tokenExchangeFailed(u"Invalid token response"_s);
    OAuthToken token;
    token.accessToken = json.value("access_token"_L1).toString();
    token.provider = provider;
    const QJsonValue expiresIn = json.value("expires_in"_L1);
    // The answer gives a lifetime, not a time, so it is added to the present: 3600 received at
    // 12:00 UTC means 13:00 UTC. A lifetime sent as text is ignored.
    if (expiresIn.isDouble())
        token.expiresAt = addSecondsSaturating(QDateTime::currentDateTimeUtc(), expiresIn.toDouble());
    if (json.value("refresh_token"_L1).isString())
        token.refreshToken = json.value("refresh_token"_L1).toString();
    if (json.value("id_token"_L1).isString())
        token.idToken = json.value("id_token"_L1).toString();
    if (json.value("token_type"_L1).isString())
        token.tokenType = json.value("token_type"_L1).toString();
    return token;
}

void OAuthManager::setAuthenticating(bool value)
{
    // Without this check, a cancel with no sign-in under way would emit a change that did not
    // happen.
    if (m_isAuthenticating == value)
        return;
    m_isAuthenticating = value;
    emit isAuthenticatingChanged();
}

void OAuthManager::setError(std::optional<OAuthError> error)
{
    // Compared before m_error is overwritten, and by text: a new error with the same message is
    // stored but not announced.
    const bool changed = error.has_value() != m_error.has_value() || (error && error->message() != m_error->message());
    m_error = std::move(error);
    if (changed)
        emit errorChanged();
}

void OAuthManager::putToken(const OAuthToken& token)
{
    // Filed under the provider inside the token, so that field must be set first, as
    // decodeTokenResponse does.
    m_tokens.insert(token.provider, token);
    emit tokensChanged();
}

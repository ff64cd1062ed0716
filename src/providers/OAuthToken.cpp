/*
 * Holds the data side of OAuth sign-in: the providers' fixed names, scopes and addresses, the
 * error texts, and the token with its JSON form. The token passes through toJson on its way to
 * storage and through fromJson on its way back, and both must agree on field names and on the unit
 * of the expiry. Nothing here does network or keyring work; isExpired only answers whether a
 * refresh is due.
 */
#include "providers/OAuthToken.h"

#include "core/EnumNames.h"
#include "core/IsoDate.h"

using namespace Qt::StringLiterals;

namespace {

// These names are also stored data: toJson writes them as "provider" and oauthTokenAccount puts
// them in the account name. Changing one makes tokens already saved under the old name unfindable.
constexpr std::array<EnumName<OAuthProvider>, 2> kProviderNames{{
    {OAuthProvider::openAI, "openAI"},
    {OAuthProvider::google, "google"},
}};

} // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(OAuthProvider, kProviderNames, oauthProviderFromString, allOAuthProviders)

QString displayName(OAuthProvider provider)
{
    return provider == OAuthProvider::openAI ? u"OpenAI (ChatGPT)"_s : u"Google (Gemini)"_s;
}

QString oauthScope(OAuthProvider provider)
{
    return provider == OAuthProvider::openAI ? u"openid profile email"_s
                                             : u"https://www.googleapis.com/auth/generative-language"_s;
}

OAuthEndpoints OAuthEndpoints::defaults(OAuthProvider provider)
{
    // Whatever is not openAI gets Google's addresses, and displayName and oauthScope choose the
    // same way. A third enumerator would take Google's values in all three without a compile
    // error.
    if (provider == OAuthProvider::openAI)
        return {QUrl(u"https://auth.openai.com/oauth/authorize"_s), QUrl(u"https://auth.openai.com/oauth/token"_s)};
    return {QUrl(u"https://accounts.google.com/o/oauth2/v2/auth"_s), QUrl(u"https://oauth2.googleapis.com/token"_s)};
}

OAuthError OAuthError::tokenExchangeFailed(const QString& message)
{
    return {OAuthErrorCode::tokenExchangeFailed, u"Token exchange failed: "_s + message};
}

OAuthError OAuthError::refreshFailed(const QString& message)
{
    return {OAuthErrorCode::refreshFailed, u"Token refresh failed: "_s + message};
}

OAuthError OAuthError::networkError(const QString& message)
{
    return {OAuthErrorCode::networkError, u"Network error: "_s + message};
}

OAuthError OAuthError::missingClientID()
{
    return {OAuthErrorCode::missingClientID, u"OAuth Client ID not configured."_s};
}

OAuthError OAuthError::invalidState()
{
    return {OAuthErrorCode::invalidState, u"OAuth state mismatch — possible CSRF attack."_s};
}

OAuthError OAuthError::userCancelled()
{
    return {OAuthErrorCode::userCancelled, u"Login cancelled."_s};
}

OAuthError OAuthError::noRefreshToken()
{
    return {OAuthErrorCode::noRefreshToken, u"No refresh token available. Please log in again."_s};
}

bool OAuthToken::isExpired(const QDateTime& now) const
{
    if (!expiresAt)
        return false;
    // With an expiry of 12:00:00 the answer turns true at 11:55:00 exactly; at 11:54:59 it is
    // still false.
    return now >= expiresAt->addSecs(-300);
}

QJsonObject OAuthToken::toJson() const
{
    QJsonObject json{
        {"accessToken"_L1, accessToken},
        {"tokenType"_L1, tokenType},
        {"provider"_L1, toString(provider)},
    };
    // Absent optional fields are left out rather than written as null; fromJson reads a missing
    // key back as an empty optional.
    if (refreshToken)
        json.insert("refreshToken"_L1, *refreshToken);
    if (expiresAt)
        json.insert("expiresAt"_L1, secondsSinceReferenceDate(*expiresAt));
    if (idToken)
        json.insert("idToken"_L1, *idToken);
    return json;
}

std::optional<OAuthToken> OAuthToken::fromJson(const QJsonObject& json)
{
    const QJsonValue access = json.value("accessToken"_L1);
    const QJsonValue type = json.value("tokenType"_L1);
    const std::optional<OAuthProvider> provider = oauthProviderFromString(json.value("provider"_L1).toString());
    // Only the type of the two texts is checked, so an empty string passes; the provider must also
    // be a known name.
    if (!access.isString() || !type.isString() || !provider)
        return std::nullopt;
    OAuthToken token;
    token.accessToken = access.toString();
    token.tokenType = type.toString();
    token.provider = *provider;
    const QJsonValue refresh = json.value("refreshToken"_L1);
    const QJsonValue expires = json.value("expiresAt"_L1);
    const QJsonValue id = json.value("idToken"_L1);
    // For the three optional fields, missing or null means "not set", but a value of another type,
    // such as a number for "refreshToken", rejects the whole token.
    if (refresh.isString())
        token.refreshToken = refresh.toString();
    else if (!refresh.isUndefined() && !refresh.isNull())
        return std::nullopt;
    if (expires.isDouble())
        token.expiresAt = dateFromReferenceSeconds(expires.toDouble());
    else if (!expires.isUndefined() && !expires.isNull())
        return std::nullopt;
    if (id.isString())
        token.idToken = id.toString();
    else if (!id.isUndefined() && !id.isNull())
        return std::nullopt;
    return token;
}

QString oauthTokenAccount(OAuthProvider provider)
{
    return u"oauth_token_"_s + toString(provider);
}

std::optional<OAuthProvider> oauthProviderFor(ModelProvider provider)
{
    if (provider == ModelProvider::openAI)
        return OAuthProvider::openAI;
    if (provider == ModelProvider::google)
        return OAuthProvider::google;
    // An empty result means the model provider has no OAuth sign-in here.
    return std::nullopt;
}

#pragma once

#include "core/ComponentError.h"
#include "settings/ModelProvider.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <array>
#include <optional>

// The providers a user can sign in to with OAuth.
enum class OAuthProvider {
    openAI,
    google,
};

QString toString(OAuthProvider provider);  // "openAI", "google"
std::optional<OAuthProvider> oauthProviderFromString(QStringView text);
const std::array<OAuthProvider, 2>& allOAuthProviders();
// "OpenAI (ChatGPT)", "Google (Gemini)": used in error texts.
QString displayName(OAuthProvider provider);
QString oauthScope(OAuthProvider provider);
// The sign-in of a model provider: OpenAI and Google only.
std::optional<OAuthProvider> oauthProviderFor(ModelProvider provider);

// Where a provider's sign-in happens. The built-in addresses are the
// providers' own; tests point them at local servers.
struct OAuthEndpoints {
    QUrl authorization;
    QUrl token;

    static OAuthEndpoints defaults(OAuthProvider provider);
};

enum class OAuthErrorCode {
    tokenExchangeFailed,
    refreshFailed,
    networkError,
    missingClientID,
    invalidState,
    userCancelled,
    noRefreshToken,
};

class OAuthError : public ComponentError<OAuthErrorCode> {
public:
    static OAuthError tokenExchangeFailed(const QString& message);
    static OAuthError refreshFailed(const QString& message);
    static OAuthError networkError(const QString& message);
    static OAuthError missingClientID();
    static OAuthError invalidState();
    static OAuthError userCancelled();
    static OAuthError noRefreshToken();

private:
    using ComponentError::ComponentError;
};

// The tokens of one signed-in provider. Kept only in the keyring, as the
// compact JSON of toJson under the account "oauth_token_" + provider.
struct OAuthToken {
    QString accessToken;
    std::optional<QString> refreshToken;
    std::optional<QDateTime> expiresAt;
    QString tokenType = QStringLiteral("Bearer");
    std::optional<QString> idToken;
    OAuthProvider provider = OAuthProvider::openAI;

    // Due for a refresh: 300 seconds or less before `expiresAt`; never
    // without an expiry.
    bool isExpired(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;

    // "expiresAt" is seconds since 2001-01-01T00:00:00Z (fractions kept).
    QJsonObject toJson() const;
    // Nothing unless "accessToken", "tokenType" and "provider" are there
    // with usable values.
    static std::optional<OAuthToken> fromJson(const QJsonObject& json);

    bool operator==(const OAuthToken&) const = default;
};

// The keyring account of a provider's token.
QString oauthTokenAccount(OAuthProvider provider);

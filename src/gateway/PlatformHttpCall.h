#pragma once

#include "core/CancelToken.h"
#include "core/ComponentError.h"
#include "core/HttpRequest.h"

#include <QJsonObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

enum class PlatformCallErrorCode { rateLimitExhausted, transport, notHttp, insecureAddress, badAddress };

// Why a chat platform's API call got no answer to read; each adapter turns
// it into its own error (throwAsPlatformError). The text never holds the
// credential; for rateLimitExhausted it is the call's label.
class PlatformCallError : public ComponentError<PlatformCallErrorCode> {
public:
    using ComponentError::ComponentError;
};

// The errors every adapter has for a call that got no answer, worded
// alike with the platform's display name (Derived::kPlatformName).
template <class Derived, class CodeEnum>
class PlatformError : public ComponentError<CodeEnum> {
public:
    using ComponentError<CodeEnum>::ComponentError;

    static Derived invalidResponse()
    {
        return {CodeEnum::invalidResponse, QStringLiteral("Invalid response from %1 API").arg(name())};
    }
    // The request got no answer; the text never holds a token.
    static Derived networkError(const QString& text)
    {
        return {CodeEnum::networkError, QStringLiteral("%1 could not be reached: ").arg(name()) + text};
    }
    static Derived insecureAddress()
    {
        return {CodeEnum::insecureAddress, QStringLiteral("The %1 API address must use https").arg(name())};
    }

private:
    static QString name() { return QString::fromLatin1(Derived::kPlatformName); }
};

// The adapter's own error for a failed call: the one mapping all adapters
// share. `Error` is a PlatformError with a rateLimitExhausted that takes
// the call's label or nothing.
template <class Error>
[[noreturn]] void throwAsPlatformError(const PlatformCallError& failure)
{
    switch (failure.code()) {
    case PlatformCallErrorCode::rateLimitExhausted:
        if constexpr (requires { Error::rateLimitExhausted(failure.message()); })
            throw Error::rateLimitExhausted(failure.message());
        else
            throw Error::rateLimitExhausted();
    case PlatformCallErrorCode::transport:
        throw Error::networkError(failure.message());
    case PlatformCallErrorCode::insecureAddress:
        throw Error::insecureAddress();
    case PlatformCallErrorCode::notHttp:
    case PlatformCallErrorCode::badAddress:
        break;
    }
    throw Error::invalidResponse();
}

// Who is calling, for the log lines and for cutting the credential out of
// failure texts.
struct PlatformCallLabel {
    QString displayName;  // "Discord"
    QString what;         // the method, or method and path
    QString secret;
    // Seconds to wait after a 429; platformRetryDelay when unset.
    double (*retryDelay)(const HttpResponse&) = nullptr;
};

inline constexpr int kPlatformRateLimitRetries = 5;

// Seconds to wait after a 429: the Retry-After header, else 5; kept
// between zero and an hour.
double platformRetryDelay(const HttpResponse& response);
// The number of seconds in a 429's Retry-After header, if it has one.
std::optional<double> platformRetryAfterHeader(const HttpResponse& response);
// Any wait kept between zero and an hour; 5 for one that is not a number.
double platformBoundedDelay(std::optional<double> seconds);

// Sends the request and reads the whole answer; a 429 is waited out and
// sent again, at most five times, then fails as rateLimitExhausted.
QCoro::Task<HttpResponse> fetchPlatformCall(QPointer<QNetworkAccessManager> session, HttpRequest call,
                                            PlatformCallLabel label, CancelToken cancel = {});

// How a platform's API takes its token.
enum class PlatformTokenPlace {
    path,    // already in the call's path (Telegram)
    bot,     // "Authorization: Bot <token>"
    bearer,  // "Authorization: Bearer <token>"
};

// What all of one platform's API calls share.
struct PlatformAPIStyle {
    QString displayName;
    PlatformTokenPlace tokenPlace = PlatformTokenPlace::bearer;
    std::chrono::milliseconds timeLimit{15'000};
    QByteArray contentType = "application/json";
    QByteArray userAgent;  // Qt's own when empty
    double (*retryDelay)(const HttpResponse&) = nullptr;
};

// One call: the method, the path after the API base, the JSON body when
// there is one.
struct PlatformAPICall {
    QByteArray method = "POST";
    QString path;
    std::optional<QJsonObject> body;
    QString token;
    QString what;  // the label of the log lines and of a rateLimitExhausted
    std::optional<std::chrono::milliseconds> timeLimit;  // the style's when unset
    CancelToken cancel;
};

// An adapter's way to its platform's API: the address checked once (https,
// or plain http to the loopback only), every request built the same way.
class PlatformAPIClient {
public:
    PlatformAPIClient(PlatformAPIStyle style, QString apiBase, QNetworkAccessManager* session);

    const QString& apiBase() const { return m_apiBase; }

    // The request a call sends, credential and headers set.
    HttpRequest request(const PlatformAPICall& call, const QUrl& url) const;
    // Sends the call and reads the whole answer, whatever its status.
    // Fails with PlatformCallError: insecureAddress for an address the
    // token may not go to, badAddress for a path that makes no URL, then as
    // fetchPlatformCall.
    QCoro::Task<HttpResponse> fetch(PlatformAPICall call) const;
    // The same, failing with the adapter's own errors. The call works on
    // copies, so the adapter may go while it waits.
    template <class Error>
    QCoro::Task<HttpResponse> send(PlatformAPICall call) const;

private:
    PlatformAPIStyle m_style;
    QString m_apiBase;
    QPointer<QNetworkAccessManager> m_session;
    bool m_addressAllowed = false;
};

template <class Error>
QCoro::Task<HttpResponse> sendPlatformCall(PlatformAPIClient api, PlatformAPICall call)
{
    try {
        QCoro::Task<HttpResponse> fetching = api.fetch(std::move(call));
        HttpResponse response = co_await fetching;
        co_return response;
    } catch (const PlatformCallError& failure) {
        throwAsPlatformError<Error>(failure);
    }
}

template <class Error>
QCoro::Task<HttpResponse> PlatformAPIClient::send(PlatformAPICall call) const
{
    return sendPlatformCall<Error>(*this, std::move(call));
}

// The body as a JSON object; nothing when it is not one.
std::optional<QJsonObject> platformJsonObject(const QByteArray& body);

// The body as a JSON object, else the adapter's invalidResponse.
template <class Error>
QJsonObject platformJsonAnswer(const QByteArray& body)
{
    std::optional<QJsonObject> answer = platformJsonObject(body);
    if (!answer)
        throw Error::invalidResponse();
    return std::move(*answer);
}

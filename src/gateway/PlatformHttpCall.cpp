/*
 * Sends a chat platform's API calls and waits out its rate limits. PlatformAPIClient judges the
 * base address once, and fetch() acts on that verdict before it builds the URL, the request and a
 * label for fetchPlatformCall(). That loop hands back the first answer whose status is not 429;
 * after a 429 it sleeps and sends the same request again. Other statuses, 500 included, reach the
 * caller as answers, while a call without one ends in a PlatformCallError.
 */
#include "gateway/PlatformHttpCall.h"

#include "core/Logging.h"
#include "gateway/PlatformAPIAddress.h"
#include "providers/ProviderHttpErrors.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

constexpr double kDefaultRetryAfterSeconds = 5;
constexpr double kLongestRetryAfterSeconds = 3600;

} // namespace

std::optional<double> platformRetryAfterHeader(const HttpResponse& response)
{
    if (const std::optional<QByteArray> header = response.header("Retry-After"))
        return parseRetryAfter(*header);
    return std::nullopt;
}

// A missing, negative, infinite or NaN wait becomes 5, and a long one is capped: 7200 gives 3600,
// while 0 stays 0. Without the finite test, infinity would turn into an hour instead of 5.
double platformBoundedDelay(std::optional<double> seconds)
{
    const double value = seconds.value_or(kDefaultRetryAfterSeconds);
    if (!std::isfinite(value) || value < 0)
        return kDefaultRetryAfterSeconds;
    return std::min(value, kLongestRetryAfterSeconds);
}

double platformRetryDelay(const HttpResponse& response)
{
    return platformBoundedDelay(platformRetryAfterHeader(response));
}

QCoro::Task<HttpResponse> fetchPlatformCall(QPointer<QNetworkAccessManager> session, HttpRequest call,
                                            PlatformCallLabel label, CancelToken cancel)
{
    for (int attempt = 0;; ++attempt) {
        // The session is held weakly and checked again in each round, because it can be destroyed
        // during the sleep below.
        if (!session)
            throw PlatformCallError(PlatformCallErrorCode::transport, u"the network is gone"_s);
        std::optional<HttpResponse> response;
        try {
            QCoro::Task<std::optional<HttpResponse>> fetching = fetchHttp(session.data(), call, cancel);
            response = co_await fetching;
        } catch (const HttpTransportError& error) {
            throw PlatformCallError(PlatformCallErrorCode::transport, redactingSecret(error.message(), label.secret));
        }
        if (!response)
            throw PlatformCallError(PlatformCallErrorCode::notHttp, u"the answer is not HTTP"_s);
        if (response->statusCode != 429)
            co_return std::move(*response);
        // `attempt` starts at 0 and is 5 after the first request and five retries, so the sixth
        // 429 in a row ends the call.
        if (attempt >= kPlatformRateLimitRetries) {
            qCCritical(lcGateway, "%s rate limit retries exhausted (%d attempts) for %s", qPrintable(label.displayName),
                       attempt, qPrintable(label.what));
            throw PlatformCallError(PlatformCallErrorCode::rateLimitExhausted, label.what);
        }
        const double delay = label.retryDelay ? label.retryDelay(*response) : platformRetryDelay(*response);
        qCCritical(lcGateway, "%s rate limited — retry %d/5 after %fs", qPrintable(label.displayName), attempt + 1,
                   delay);
        // Seconds become whole milliseconds, so 1.5 waits 1500. A label's own function is not
        // bounded here and must keep its result in range itself.
        QCoro::Task<> pausing = cancellableSleep(std::chrono::milliseconds(qint64(delay * 1000)), cancel);
        co_await pausing;
    }
}

PlatformAPIClient::PlatformAPIClient(PlatformAPIStyle style, QString apiBase, QNetworkAccessManager* session)
    : m_style(std::move(style)), m_apiBase(std::move(apiBase)), m_session(session)
{
    // fetch() joins base and path as plain text. A base ending in "/v1//" is cut to "/v1", and the
    // path has to bring its own leading slash.
    while (m_apiBase.endsWith(u'/'))
        m_apiBase.chop(1);
    m_addressAllowed = isAllowedPlatformAPIAddress(QUrl(m_apiBase));
}

HttpRequest PlatformAPIClient::request(const PlatformAPICall& call, const QUrl& url) const
{
    HttpRequest request;
    request.request.setUrl(url);
    request.method = call.method;
    request.setTimeLimit(call.timeLimit.value_or(m_style.timeLimit));
    switch (m_style.tokenPlace) {
    case PlatformTokenPlace::path:
        request.holdsCredential = true;
        break;
    case PlatformTokenPlace::bot:
        request.setCredential("Authorization", "Bot " + call.token.toUtf8());
        break;
    case PlatformTokenPlace::bearer:
        request.setCredential("Authorization", "Bearer " + call.token.toUtf8());
        break;
    }
    request.setHeader("Content-Type", m_style.contentType);
    if (!m_style.userAgent.isEmpty())
        request.setHeader("User-Agent", m_style.userAgent);
    if (call.body)
        request.body = QJsonDocument(*call.body).toJson(QJsonDocument::Compact);
    return request;
}

// Not a coroutine itself: both address errors are thrown by the call, before there is a task to
// await. Callers must therefore make the call inside their try block, as sendPlatformCall() does.
QCoro::Task<HttpResponse> PlatformAPIClient::fetch(PlatformAPICall call) const
{
    if (!m_addressAllowed)
        throw PlatformCallError(PlatformCallErrorCode::insecureAddress, m_style.displayName);
    const QUrl url(m_apiBase + call.path);
    if (!url.isValid())
        throw PlatformCallError(PlatformCallErrorCode::badAddress, m_style.displayName);
    PlatformCallLabel label{m_style.displayName, call.what, call.token, m_style.retryDelay};
    HttpRequest request = this->request(call, url);
    return fetchPlatformCall(m_session, std::move(request), std::move(label), call.cancel);
}

std::optional<QJsonObject> platformJsonObject(const QByteArray& body)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // A valid array is refused like a broken or empty body; "{}" passes as an empty object.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

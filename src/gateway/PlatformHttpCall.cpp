#include "gateway/PlatformHttpCall.h"

#include "core/Logging.h"
#include "providers/ProviderHttpErrors.h"

#include <QNetworkAccessManager>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

constexpr double kDefaultRetryAfterSeconds = 5;
constexpr double kLongestRetryAfterSeconds = 3600;

} // namespace

double platformRetryDelay(const HttpResponse& response)
{
    std::optional<double> seconds;
    if (const std::optional<QByteArray> header = response.header("Retry-After"))
        seconds = parseRetryAfter(*header);
    const double value = seconds.value_or(kDefaultRetryAfterSeconds);
    if (!std::isfinite(value) || value < 0)
        return kDefaultRetryAfterSeconds;
    return std::min(value, kLongestRetryAfterSeconds);
}

QCoro::Task<HttpResponse> fetchPlatformCall(QPointer<QNetworkAccessManager> session, HttpRequest call,
                                            PlatformCallLabel label, CancelToken cancel)
{
    for (int attempt = 0;; ++attempt) {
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
        if (attempt >= kPlatformRateLimitRetries) {
            qCCritical(lcGateway, "%s rate limit retries exhausted (%d attempts) for %s", qPrintable(label.displayName),
                       attempt, qPrintable(label.what));
            throw PlatformCallError(PlatformCallErrorCode::rateLimitExhausted, label.what);
        }
        const double delay = platformRetryDelay(*response);
        qCCritical(lcGateway, "%s rate limited — retry %d/5 after %fs", qPrintable(label.displayName), attempt + 1,
                   delay);
        QCoro::Task<> pausing = cancellableSleep(std::chrono::milliseconds(qint64(delay * 1000)), cancel);
        co_await pausing;
    }
}

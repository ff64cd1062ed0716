/*
 * Decides from a failed call's exception and its attempt number whether another call follows and
 * how long to wait first. retryDelay is the main path: errors that isRetryableError accepts get
 * the jittered back-off of delay, while API errors are judged by their HTTP status, carried by the
 * error or found in its text by statusInText. A 429 prefers the wait the provider asked for.
 * Nothing here sleeps or counts attempts, so the caller has to do both.
 */
#include "providers/RetryPolicy.h"

#include "providers/AssistantServiceError.h"
#include "core/HttpRequest.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

std::optional<int> firstStatus(const QRegularExpression& pattern, const QString& text)
{
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const int status = match.captured(1).toInt(&ok);
    return ok ? std::optional<int>(status) : std::nullopt;
}

} // namespace

const RetryPolicy& RetryPolicy::standard()
{
    // Built on the first call and shared from then on; the language initialises it once even when
    // several threads make that first call.
    static const RetryPolicy policy;
    return policy;
}

bool RetryPolicy::isRetryableError(const std::exception& error)
{
    // The dynamic type decides, so the caught exception must arrive by reference; a copy sliced to
    // std::exception would match neither cast.
    if (const auto* serviceError = dynamic_cast<const AssistantServiceError*>(&error))
        return serviceError->code() == AssistantServiceErrorCode::networkError;
    if (const auto* transportError = dynamic_cast<const HttpTransportError*>(&error))
        return transportError->isTransient();
    return false;
}

double RetryPolicy::delay(int attempt) const
{
    // generateDouble() never reaches 1; the upper bound is drawn as often as
    // any other value of a continuous range, which is to say almost never.
    return delay(attempt, QRandomGenerator::global()->generateDouble());
}

double RetryPolicy::delay(int attempt, double position) const
{
    const double factor = jitterLower + (jitterUpper - jitterLower) * std::clamp(position, 0.0, 1.0);
    // With the defaults, attempt 3 at position 0.5 waits 2 × 4 × 1.0 = 8 seconds, and the jitter
    // spreads that from 6.4 to 9.6. An attempt below 1 counts as 1.
    return baseDelay * std::pow(2.0, double(std::max(attempt, 1) - 1)) * factor;
}

std::optional<double> RetryPolicy::retryDelay(const std::exception& error, int attempt) const
{
    // With four attempts, failures 1 to 3 may be followed by a wait and failure 4 is final.
    const bool attemptLeft = attempt < maxAttempts;
    if (isRetryableError(error))
        return attemptLeft ? std::optional<double>(delay(attempt)) : std::nullopt;

    const auto* serviceError = dynamic_cast<const AssistantServiceError*>(&error);
    if (!serviceError || serviceError->code() != AssistantServiceErrorCode::apiError)
        return std::nullopt;
    const QString& text = serviceError->detail();
    // The status the answer had; the text only for errors made without one.
    std::optional<int> status = serviceError->httpStatus();
    if (!status)
        status = statusInText(text);
    if (!status || !isRetryableStatus(*status) || !attemptLeft)
        return std::nullopt;
    if (*status == 429) {
        // The provider's own header first, then what the text says.
        std::optional<double> retryAfter = serviceError->retryAfterSeconds();
        if (!retryAfter)
            retryAfter = retryAfterInText(text);
        // The bounds turn a wait of 0 into 1 second and one of 600 into 120. A 429 that names no
        // wait falls through to the back-off.
        if (retryAfter)
            return std::clamp(*retryAfter, kShortestRetryAfter, kLongestRetryAfter);
    }
    return delay(attempt);
}

std::optional<int> RetryPolicy::statusInText(const QString& text)
{
    // Our own "Status nnn: <body>" names the answer's status at the start;
    // whatever the body quotes after it is the provider's text.
    static const QRegularExpression ownForm(u"^Status (\\d{3}):"_s);
    if (const std::optional<int> status = firstStatus(ownForm, text))
        return status;
    static const QRegularExpression patterns[] = {
        QRegularExpression(u"HTTP\\s+(\\d{3})"_s, QRegularExpression::CaseInsensitiveOption),
        QRegularExpression(u"status[\\s_:]+(\\d{3})"_s, QRegularExpression::CaseInsensitiveOption),
        QRegularExpression(u"(\\d{3})\\s+(Too Many Requests|Internal Server Error|Bad Gateway|Service Unavailable)"_s,
                           QRegularExpression::CaseInsensitiveOption),
    };
    // Pattern order beats position in the text: "502 Bad Gateway, HTTP 503" yields 503.
    for (const QRegularExpression& pattern : patterns) {
        if (const std::optional<int> status = firstStatus(pattern, text))
            return status;
    }
    return std::nullopt;
}

std::optional<double> RetryPolicy::retryAfterInText(const QString& text)
{
    static const QRegularExpression pattern(u"retry[\\-_\\s]*after[\\s:]+(\\d+\\.?\\d*)"_s,
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const double seconds = match.captured(1).toDouble(&ok);
    // Digits too large for a double clear ok and count as no wait named.
    return ok ? std::optional<double>(seconds) : std::nullopt;
}

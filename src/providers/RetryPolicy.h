#pragma once

#include <QSet>
#include <QString>

#include <exception>
#include <optional>

// When and how long a failed model call waits before it is made again:
// transient network failures and the HTTP statuses 429, 500, 502 and 503
// are retried with exponential back-off and jitter, a 429 that says how
// long to wait (Retry-After) waits that long instead; everything else fails
// at once.
struct RetryPolicy {
    int maxAttempts = 4;       // calls for one answer, the first included
    double baseDelay = 2.0;    // seconds
    double jitterLower = 0.8;  // the random factor of every back-off lies
    double jitterUpper = 1.2;  // between these two, both included
    QSet<int> retryableHTTPCodes{429, 500, 502, 503};

    // The one policy of model calls.
    static const RetryPolicy& standard();

    bool isRetryableStatus(int statusCode) const { return retryableHTTPCodes.contains(statusCode); }
    // A transient network failure: AssistantServiceError networkError, or a
    // transport failure that may pass (time-out, connection refused or
    // lost, host not found, …). A cancelled request is not one.
    static bool isRetryableError(const std::exception& error);

    // baseDelay × 2^(attempt−1) × a random factor of the jitter range;
    // `attempt` is 1 for the first failure.
    double delay(int attempt) const;
    // The same with the factor at `position` (0 to 1) of the jitter range.
    double delay(int attempt, double position) const;

    // The wait in seconds before the next call after call number `attempt`
    // failed with `error`, or nothing when the error is to be thrown (not
    // transient, or no attempt left). Cancellations are the caller's.
    std::optional<double> retryDelay(const std::exception& error, int attempt) const;

    // The HTTP status a failure text names: the leading "Status 429: …" of
    // a provider status error, else "HTTP 503", "status 429", "502 Bad
    // Gateway", tried in that order. An error that carries its status
    // (AssistantServiceError::httpStatus) is judged by that instead.
    static std::optional<int> statusInText(const QString& text);
    // The seconds of a "retry after" in a failure text ("retry-after: 30",
    // "Retry_After 2.5", …).
    static std::optional<double> retryAfterInText(const QString& text);

    // A Retry-After wait is kept between these bounds, in seconds.
    static constexpr double kShortestRetryAfter = 1;
    static constexpr double kLongestRetryAfter = 120;
};

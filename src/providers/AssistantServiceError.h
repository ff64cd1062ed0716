#pragma once

#include "core/ComponentError.h"

#include <QString>

#include <optional>

enum class AssistantServiceErrorCode {
    apiError,
    networkError,
    decodingError,
    budgetBlocked,
    budgetPaused,
    taskTokenExceeded,
    monthlyTokenExceeded,
    noModelConfigured,
    cancelled,
};

// The error of the turn engine and the provider layer. Its message is the
// text the chat shows when a turn fails; the retry wrapper classifies by
// the code and reads HTTP statuses out of the apiError texts.
class AssistantServiceError : public ComponentError<AssistantServiceErrorCode> {
public:
    static AssistantServiceError apiError(const QString& message);
    static AssistantServiceError networkError(const QString& message);
    static AssistantServiceError decodingError(const QString& message);
    static AssistantServiceError budgetBlocked(const QString& scope, double current, double limit);
    static AssistantServiceError budgetPaused(const QString& scope, double current, double limit);
    static AssistantServiceError taskTokenExceeded(const QString& complexity, qint64 used, qint64 limit);
    static AssistantServiceError monthlyTokenExceeded(qint64 used, qint64 limit);
    static AssistantServiceError noModelConfigured();
    static AssistantServiceError cancelled();

    // The user text of the case.
    const QString& errorDescription() const { return message(); }

    // The case's own text: the message of apiError, networkError and
    // decodingError, the scope of the budget cases, the complexity of
    // taskTokenExceeded; empty otherwise.
    const QString& detail() const { return m_detail; }
    // The amounts of the budget and token cases (spend in dollars, or tokens).
    double current() const { return m_current; }
    double limit() const { return m_limit; }

    // What the provider's Retry-After header asked for, when the failed
    // answer carried one; the text stays as it is.
    std::optional<double> retryAfterSeconds() const { return m_retryAfterSeconds; }
    AssistantServiceError withRetryAfter(std::optional<double> seconds) const;
    // The HTTP status the failed answer really had (an apiError from a
    // status outside 200 to 299, or one a provider reported inside a
    // stream), so nothing has to read it back out of a quoted body.
    std::optional<int> httpStatus() const { return m_httpStatus; }
    AssistantServiceError withHttpStatus(std::optional<int> status) const;

private:
    AssistantServiceError(AssistantServiceErrorCode code, QString text, QString detail = {}, double current = 0,
                          double limit = 0);

    QString m_detail;
    double m_current = 0;
    double m_limit = 0;
    std::optional<double> m_retryAfterSeconds;
    std::optional<int> m_httpStatus;
};

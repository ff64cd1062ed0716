/*
 * Builds the errors of the provider layer, one factory for each code. A factory joins the code
 * with the finished text for the user and keeps the raw parts, such as the message, scope or
 * amounts, in their own fields, so that a caller can read them without taking the text apart.
 * withRetryAfter and withHttpStatus then add what the HTTP answer said, each on a copy, so the
 * error they are called on stays unchanged.
 */
#include "providers/AssistantServiceError.h"

#include "core/Text.h"

namespace {

// Whole thousands, truncated: 12,999 tokens read "12k".
QString thousands(qint64 count)
{
    // Integer division drops the rest, so a count below 1,000 reads "0k", and 8,400 used of 8,000
    // reads "8k / 8k".
    return QString::number(count / 1000) + u'k';
}

} // namespace

AssistantServiceError::AssistantServiceError(AssistantServiceErrorCode code, QString text, QString detail,
                                             double current, double limit)
    : ComponentError(code, std::move(text)), m_detail(std::move(detail)), m_current(current), m_limit(limit)
{
}

AssistantServiceError AssistantServiceError::apiError(const QString& message)
{
    // The message serves as both the shown text and the detail; the network and decoding cases
    // wrap it in a hint and keep it bare in the detail.
    return {AssistantServiceErrorCode::apiError, message, message};
}

AssistantServiceError AssistantServiceError::networkError(const QString& message)
{
    return {AssistantServiceErrorCode::networkError,
            QStringLiteral("Could not reach the API. Check your internet connection and try again.\n(") + message
                + u')',
            message};
}

AssistantServiceError AssistantServiceError::decodingError(const QString& message)
{
    return {AssistantServiceErrorCode::decodingError,
            QStringLiteral("The model returned an unexpected response format. Try again or switch models.\n(")
                + message + u')',
            message};
}

AssistantServiceError AssistantServiceError::budgetBlocked(const QString& scope, double current, double limit)
{
    // The three-argument arg() fills all places in one pass, so a scope that itself holds "%2" is
    // not filled in again.
    return {AssistantServiceErrorCode::budgetBlocked,
            QStringLiteral("Spending limit reached for %1 (%2 / %3). Go to Settings → Diagnostics → Budget & Cost "
                           "to raise the cap.")
                .arg(scope, usdText(current), usdText(limit)),
            scope, current, limit};
}

AssistantServiceError AssistantServiceError::budgetPaused(const QString& scope, double current, double limit)
{
    return {AssistantServiceErrorCode::budgetPaused,
            QStringLiteral("Spending limit hit for %1 (%2 / %3). Click Retry to continue, or adjust in Settings → "
                           "Diagnostics → Budget & Cost.")
                .arg(scope, usdText(current), usdText(limit)),
            scope, current, limit};
}

AssistantServiceError AssistantServiceError::taskTokenExceeded(const QString& complexity, qint64 used, qint64 limit)
{
    // The token cases share the amount fields with the budget cases, hence the doubles, which hold
    // whole counts exactly up to 2^53.
    return {AssistantServiceErrorCode::taskTokenExceeded,
            QStringLiteral("Token limit reached for this %1 task (%2 / %3 tokens). Start a new conversation to reset.")
                .arg(complexity, thousands(used), thousands(limit)),
            complexity, double(used), double(limit)};
}

AssistantServiceError AssistantServiceError::monthlyTokenExceeded(qint64 used, qint64 limit)
{
    // The empty braces hold the place of the detail, so that the amounts reach the right
    // parameters.
    return {AssistantServiceErrorCode::monthlyTokenExceeded,
            QStringLiteral("Monthly token limit reached (%1 / %2 tokens). Resets automatically next month, or adjust "
                           "in Settings.")
                .arg(thousands(used), thousands(limit)),
            {}, double(used), double(limit)};
}

AssistantServiceError AssistantServiceError::noModelConfigured()
{
    return {AssistantServiceErrorCode::noModelConfigured,
            QStringLiteral("No model configured. Open Settings → Model tab to add an API key.")};
}

AssistantServiceError AssistantServiceError::cancelled()
{
    return {AssistantServiceErrorCode::cancelled, QStringLiteral("Cancelled.")};
}

AssistantServiceError AssistantServiceError::withRetryAfter(std::optional<double> seconds) const
{
    AssistantServiceError copy = *this;
    copy.m_retryAfterSeconds = seconds;
    return copy;
}

AssistantServiceError AssistantServiceError::withHttpStatus(std::optional<int> status) const
{
    AssistantServiceError copy = *this;
    copy.m_httpStatus = status;
    return copy;
}

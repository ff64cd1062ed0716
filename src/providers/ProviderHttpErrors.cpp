#include "providers/ProviderHttpErrors.h"

#include "core/HttpRequest.h"
#include "core/Text.h"

AssistantServiceError providerStatusError(int statusCode, const QByteArray& body,
                                          const std::optional<QByteArray>& retryAfterHeader, const QString& credential)
{
    std::optional<double> retryAfter;
    if (retryAfterHeader)
        retryAfter = parseRetryAfter(*retryAfterHeader);
    if (statusCode == 401) {
        return AssistantServiceError::apiError(
                   QStringLiteral("Authentication failed (401). Check your API key or re-login with OAuth."))
            .withRetryAfter(retryAfter)
            .withHttpStatus(statusCode);
    }
    // Cut out the secret before cutting the text, so no part of it is left.
    const QString excerpt = redactingSecret(decodeUtf8Strictly(body).value_or(QString()), credential).left(400);
    return AssistantServiceError::apiError(QStringLiteral("Status %1: %2").arg(statusCode).arg(excerpt))
        .withRetryAfter(retryAfter)
        .withHttpStatus(statusCode);
}

AssistantServiceError nonHttpResponseError()
{
    return AssistantServiceError::networkError(QStringLiteral("Non-HTTP response"));
}

QString redactingSecret(QString text, const QString& secret)
{
    if (!secret.isEmpty())
        text.replace(secret, QStringLiteral("[redacted]"));
    return text;
}

AssistantServiceError redactingSecret(const AssistantServiceError& error, const QString& secret)
{
    if (secret.isEmpty() || !error.errorDescription().contains(secret))
        return error;
    const QString detail = redactingSecret(error.detail(), secret);
    AssistantServiceError redacted = AssistantServiceError::apiError(detail);
    switch (error.code()) {
    case AssistantServiceErrorCode::networkError:
        redacted = AssistantServiceError::networkError(detail);
        break;
    case AssistantServiceErrorCode::decodingError:
        redacted = AssistantServiceError::decodingError(detail);
        break;
    default:
        break;
    }
    return redacted.withRetryAfter(error.retryAfterSeconds()).withHttpStatus(error.httpStatus());
}

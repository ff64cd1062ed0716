/*
 * Turns failed provider answers into errors and later into sentences for the user, keeping the
 * credential out of the text. providerStatusError writes "Status <code>: <body>", and
 * wordedProviderFailure recognises that same form and rewords it, so the two must change together.
 * The redactingSecret overloads clean a plain text or rebuild a whole error.
 */
#include "providers/ProviderHttpErrors.h"

#include "core/HttpRequest.h"
#include "core/RedactedPreview.h"
#include "core/SecretValues.h"
#include "core/Text.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

AssistantServiceError providerStatusError(int statusCode, const QByteArray& body,
                                          const std::optional<QByteArray>& retryAfterHeader, const QString& credential)
{
    std::optional<double> retryAfter;
    if (retryAfterHeader)
        retryAfter = parseRetryAfter(*retryAfterHeader);
    // The 401 text leaves out the server's body and does not have the "Status" form, so
    // wordedProviderFailure passes it through unchanged.
    if (statusCode == 401) {
        return AssistantServiceError::apiError(
                   QStringLiteral("Authentication failed (401). Check your API key or re-login with OAuth."))
            .withRetryAfter(retryAfter)
            .withHttpStatus(statusCode);
    }
    // Cut out the secret before cutting the text, so no part of it is left.
    const QString excerpt = RedactedPreview::left(redactingSecret(decodeUtf8Strictly(body).value_or(QString()), credential), 400);
    // The excerpt goes in last, so a "%1" inside the server's text is not taken for a placeholder.
    // A body that cannot be decoded as UTF-8 gives an empty excerpt.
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
    if (secret.isEmpty())
        return text;
    return SecretRedaction::withoutValues(text, {secret});
}

AssistantServiceError redactingSecret(const AssistantServiceError& error, const QString& secret)
{
    // An error that does not show the secret is returned as it is, which keeps its original code.
    if (secret.isEmpty() || redactingSecret(error.errorDescription(), secret) == error.errorDescription())
        return error;
    const QString detail = redactingSecret(error.detail(), secret);
    AssistantServiceError redacted = AssistantServiceError::apiError(detail);
    // The error is built anew from the cleaned detail. Network and decoding errors keep their
    // kind, while any other code becomes an apiError; the retry delay and HTTP status are carried
    // over below.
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

namespace {

// The message of the usual error bodies: {"error": {"message": …}},
// {"error": "…"}, {"message": "…"}, {"detail": "…"}; else the text itself.
QString serverMessage(const QString& body)
{
    const QJsonObject object = QJsonDocument::fromJson(body.toUtf8()).object();
    // Text that is not JSON, a JSON array and an empty object all end up here and are shown as
    // they came. So is a JSON body that lost its closing brace when providerStatusError shortened
    // it.
    if (object.isEmpty())
        return body.trimmed();
    const QJsonValue error = object.value(QStringLiteral("error"));
    if (error.isObject() && error.toObject().value(QStringLiteral("message")).isString())
        return error.toObject().value(QStringLiteral("message")).toString();
    // Takes the first text that is not blank, in this order. If none is found the result is empty,
    // and the caller shows only the meaning of the status.
    for (const QJsonValue& value : {error, object.value(QStringLiteral("message")), object.value(QStringLiteral("detail"))}) {
        if (value.isString() && !value.toString().trimmed().isEmpty())
            return value.toString();
    }
    return QString();
}

QString statusMeaning(int status)
{
    switch (status) {
    case 400: return QStringLiteral("The model server refused the request");
    case 402: return QStringLiteral("The model provider wants payment first");
    case 403: return QStringLiteral("The model provider refused access");
    case 404: return QStringLiteral("The model server does not know this address or model");
    case 408: return QStringLiteral("The model server timed out");
    case 413: return QStringLiteral("The request was too large for the model server");
    case 429: return QStringLiteral("The model provider is limiting requests");
    case 500: return QStringLiteral("The model server had an internal error");
    case 502:
    case 504: return QStringLiteral("The model server's gateway failed");
    case 503:
    case 529: return QStringLiteral("The model server is overloaded or down");
    default: break;
    }
    // Codes without their own text fall into two groups: 507 reads as a server failure, 422 as a
    // refused request.
    return status >= 500 ? QStringLiteral("The model server failed") : QStringLiteral("The model server refused the request");
}

} // namespace

QString wordedProviderFailure(const QString& description)
{
    // The dot must match line breaks too, since the body after "Status 500: " may span several
    // lines and would otherwise not match.
    static const QRegularExpression statusForm(QStringLiteral("^Status (\\d{3}): ?(.*)$"),
                                               QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = statusForm.match(description);
    if (!match.hasMatch())
        return description;
    const int status = match.captured(1).toInt();
    // Whitespace runs and line breaks collapse to single spaces before the length is measured, so
    // the 300 limit counts what is shown.
    QString said = serverMessage(match.captured(2)).simplified();
    if (said.size() > 300)
        said = RedactedPreview::left(said, 300) + QStringLiteral("…");
    QString text = statusMeaning(status) + QStringLiteral(" (HTTP %1)").arg(status);
    if (!said.isEmpty())
        text += QStringLiteral(": ") + said;
    // A full stop is added only where the text has no ending yet. For example, "Status 429:
    // {"message":"Slow down"}" becomes "The model provider is limiting requests (HTTP 429): Slow
    // down."
    if (!text.endsWith(QLatin1Char('.')) && !text.endsWith(QStringLiteral("…")))
        text += QLatin1Char('.');
    return text;
}

#pragma once

#include "providers/AssistantServiceError.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The failures of a model call that got an answer outside 200 to 299:
// status 401 gives "Authentication failed (401). Check your API key or
// re-login with OAuth.", any other "Status <code>: <first 400 characters of
// the body>" (nothing after the colon when the body is not UTF-8). The
// retry wrapper reads the status back out of that text, and the Retry-After
// header rides along on the error. `credential`, when given, is cut out of
// the excerpt so a provider that echoes it cannot show it. The error
// carries the status (httpStatus).
AssistantServiceError providerStatusError(int statusCode, const QByteArray& body,
                                          const std::optional<QByteArray>& retryAfterHeader = std::nullopt,
                                          const QString& credential = {});

// An answer that is not HTTP: networkError "Non-HTTP response".
AssistantServiceError nonHttpResponseError();

// `text` with every occurrence of `secret` replaced by "[redacted]"; the
// text unchanged for an empty secret.
QString redactingSecret(QString text, const QString& secret);

// The same error with `secret` cut out of its texts (an error a provider
// reported inside a stream, quoting what it was sent). Only the cases that
// quote outside text (apiError, networkError, decodingError) can hold it.
AssistantServiceError redactingSecret(const AssistantServiceError& error, const QString& secret);

// A failure description in words a person reads: "Status 500: {json}"
// becomes "The model server had an internal error (HTTP 500): <the
// server's own message>." (the message taken out of the usual JSON error
// shapes); any other text comes back unchanged.
QString wordedProviderFailure(const QString& description);

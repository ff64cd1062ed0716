#pragma once

#include "core/CancelToken.h"
#include "core/ComponentError.h"
#include "core/HttpRequest.h"

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

enum class PlatformCallErrorCode { rateLimitExhausted, transport, notHttp };

// Why a chat platform's API call got no answer to read; each adapter turns
// it into its own error. The text never holds the credential.
class PlatformCallError : public ComponentError<PlatformCallErrorCode> {
public:
    using ComponentError::ComponentError;
};

// Who is calling, for the log lines and for cutting the credential out of
// failure texts.
struct PlatformCallLabel {
    QString displayName;  // "Discord"
    QString what;         // the method, or method and path
    QString secret;
};

inline constexpr int kPlatformRateLimitRetries = 5;

// Seconds to wait after a 429: the Retry-After header, else 5; kept
// between zero and an hour.
double platformRetryDelay(const HttpResponse& response);

// Sends the request and reads the whole answer; a 429 is waited out and
// sent again, at most five times, then fails as rateLimitExhausted.
QCoro::Task<HttpResponse> fetchPlatformCall(QPointer<QNetworkAccessManager> session, HttpRequest call,
                                            PlatformCallLabel label, CancelToken cancel = {});

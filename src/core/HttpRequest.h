#pragma once

#include "core/CancelToken.h"
#include "core/ComponentError.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

// One HTTP request ready to send. QNetworkRequest holds the address, the
// headers and the idle limit; the method, the body and the bounds of the
// answer travel beside it.
struct HttpRequest {
    // Bounds of an answer nobody chose others for.
    static constexpr std::chrono::milliseconds kDefaultDeadline{120'000};
    static constexpr qint64 kDefaultSizeCap = 16 * 1024 * 1024;

    QNetworkRequest request;
    QByteArray method = "GET";
    QByteArray body;
    // The longest the whole exchange may take, from sending to the last
    // byte: a server that trickles its answer still fails here, however
    // often it sends. Zero: none.
    std::chrono::milliseconds deadline = kDefaultDeadline;
    // The most answer bytes; a larger answer fails the request as soon as
    // it is announced or its unread bytes pass the cap, and a stream read
    // as it comes within Qt's 100 ms progress reports. Zero: none.
    qint64 sizeCap = kDefaultSizeCap;

    // A POST of a JSON body ("Content-Type: application/json").
    static HttpRequest postJson(const QUrl& url, QByteArray body, std::chrono::milliseconds timeLimit);
    static HttpRequest get(const QUrl& url, std::chrono::milliseconds timeLimit);

    // Set by setCredential, and by hand when the body holds a secret (a key
    // in a JSON body, an OAuth code or refresh token).
    bool holdsCredential = false;

    QUrl url() const { return request.url(); }
    void setHeader(const QByteArray& name, const QByteArray& value) { request.setRawHeader(name, value); }
    // A header that holds a secret: an API key, a bearer token.
    void setCredential(const QByteArray& name, const QByteArray& value);
    // True when a header or the body holds a secret. Such a request follows
    // redirects only within its own origin (scheme, host and port), so the
    // secret never reaches a host it was not meant for.
    bool carriesCredential() const;
    bool hasHeader(const QByteArray& name) const { return request.hasRawHeader(name); }
    QByteArray header(const QByteArray& name) const { return request.rawHeader(name); }
    // The longest the request may take, waiting for the next byte and as a
    // whole (a longer deadline may be set after this, for a stream).
    void setTimeLimit(std::chrono::milliseconds limit)
    {
        request.setTransferTimeout(int(limit.count()));
        deadline = limit;
    }
    std::chrono::milliseconds timeLimit() const { return std::chrono::milliseconds(request.transferTimeout()); }

    // Starts the request under its redirect policy, its deadline and its
    // size cap; the caller owns the reply.
    QNetworkReply* send(QNetworkAccessManager& session) const;
};

// A whole HTTP answer.
struct HttpResponse {
    int statusCode = 0;
    QList<QNetworkReply::RawHeaderPair> headers;
    QByteArray body;

    bool isSuccess() const { return statusCode >= 200 && statusCode <= 299; }
    // The first header of that name, compared without letter case.
    std::optional<QByteArray> header(QByteArrayView name) const;
};

// A request that got no usable HTTP answer: no connection, a time-out, a
// connection lost mid-body, an address that cannot be requested. The code is
// Qt's; the message is the text the user may see.
class HttpTransportError : public ComponentError<QNetworkReply::NetworkError> {
public:
    using ComponentError::ComponentError;

    // The reply's failure, with a readable text for a time-out.
    static HttpTransportError fromReply(const QNetworkReply& reply);
    // An address that is not an absolute http(s) URL.
    static HttpTransportError badURL();

    // The answer was larger than the request's size cap.
    static HttpTransportError tooLarge(qint64 sizeCap);

    bool isTimeout() const;
    bool isTooLarge() const;
    // The server could not be reached at all (refused, unknown host, time-out).
    bool isConnectionFailure() const;
    // A failure that may pass when the request is made again.
    bool isTransient() const;
};

// Deletes a reply through the event loop, so signals in flight are safe.
struct NetworkReplyDeleter {
    void operator()(QNetworkReply* reply) const;
};
using NetworkReplyPointer = std::unique_ptr<QNetworkReply, NetworkReplyDeleter>;

// Aborts `reply`, on its own thread, once `cancel` is cancelled, for as long
// as the registration lives. A reply that is gone by then (its session went
// first, taking it along) is left alone.
[[nodiscard]] CancelToken::Registration abortOnCancel(const CancelToken& cancel, QNetworkReply* reply);

// The HTTP status of a reply whose headers have arrived; nothing before
// that and for answers that are not HTTP.
std::optional<int> httpStatusOf(const QNetworkReply& reply);
// True when the reply failed below HTTP (connection, time-out, a body
// that broke off, its request's deadline or size cap), as opposed to
// answering with an error status.
bool failedInTransport(const QNetworkReply& reply);

// Sends the request and reads the whole answer. Nothing when the answer is
// not HTTP; throws HttpTransportError when no complete answer came, and
// OperationCancelledError (the request aborted) once `cancel` is cancelled.
QCoro::Task<std::optional<HttpResponse>> fetchHttp(QNetworkAccessManager* session, HttpRequest request,
                                                   CancelToken cancel = {});

// Seconds from a Retry-After value: a number of seconds or an HTTP date.
std::optional<double> parseRetryAfter(const QByteArray& value);

// True for an absolute http or https URL with a host.
bool isRequestableURL(const QUrl& url);

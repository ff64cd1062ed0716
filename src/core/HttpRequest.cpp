#include "core/HttpRequest.h"

#include "core/SecretRedaction.h"

#include "core/TcpNoDelay.h"

#include <QAbstractEventDispatcher>
#include <QDateTime>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

#include <cmath>
#include <coroutine>

HttpRequest HttpRequest::postJson(const QUrl& url, QByteArray body, std::chrono::milliseconds timeLimit)
{
    HttpRequest request;
    request.request.setUrl(url);
    request.method = "POST";
    request.body = std::move(body);
    request.setHeader("Content-Type", "application/json");
    request.setTimeLimit(timeLimit);
    return request;
}

HttpRequest HttpRequest::get(const QUrl& url, std::chrono::milliseconds timeLimit)
{
    HttpRequest request;
    request.request.setUrl(url);
    request.setTimeLimit(timeLimit);
    return request;
}

namespace {

// Headers that hold a secret wherever they are set; setCredential marks others.
constexpr const char* kCredentialHeaders[] = {"authorization", "proxy-authorization", "cookie", "x-api-key",
                                               "x-goog-api-key", "x-subscription-token", "api-key"};

// Why a reply was stopped by its own bounds, kept on the reply so its
// failure reads as that rather than as a cancellation.
constexpr const char* kStopReasonProperty = "tovimbleStopReason";
constexpr const char* kSizeCapProperty = "tovimbleSizeCap";
constexpr int kPastDeadline = 1;
constexpr int kTooLarge = 2;

void stopReply(QNetworkReply* reply, int reason)
{
    if (reply->property(kStopReasonProperty).isValid())
        return;
    // Also on a reply that has just finished: it still fails.
    reply->setProperty(kStopReasonProperty, reason);
    // Queued: aborting inside one of the reply's own signals makes it
    // report its end twice.
    QMetaObject::invokeMethod(
        reply, [reply] { if (!reply->isFinished()) reply->abort(); }, Qt::QueuedConnection);
}

} // namespace

void HttpRequest::setCredential(const QByteArray& name, const QByteArray& value)
{
    setHeader(name, value);
    holdsCredential = true;
}

bool HttpRequest::carriesCredential() const
{
    if (holdsCredential)
        return true;
    for (const QByteArray& name : request.rawHeaderList()) {
        for (const char* credential : kCredentialHeaders) {
            if (name.compare(credential, Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

QNetworkReply* HttpRequest::send(QNetworkAccessManager& session) const
{
    QNetworkRequest sent = request;
    // Qt follows a redirect to any host by default and sends every header
    // again. A request that never follows redirects keeps that.
    const QVariant policy = sent.attribute(QNetworkRequest::RedirectPolicyAttribute);
    const bool neverFollows = policy.isValid() && policy.toInt() == QNetworkRequest::ManualRedirectPolicy;
    if (carriesCredential() && !neverFollows)
        sent.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    QNetworkReply* reply =
        method == "GET" && body.isEmpty() ? session.get(sent) : session.sendCustomRequest(sent, method, body);
    sendWithoutNagle(reply);
    if (deadline.count() > 0) {
        auto* timer = new QTimer(reply);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, reply, [reply] { stopReply(reply, kPastDeadline); });
        QObject::connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
        timer->start(deadline);
    }
    if (sizeCap > 0) {
        const qint64 cap = sizeCap;
        // An answer that announces a larger body is stopped before the body.
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, cap] {
            if (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > cap)
                stopReply(reply, kTooLarge);
        });
        // Unread bytes, at every arrival: a whole answer is read at its end.
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, cap] {
            if (reply->bytesAvailable() > cap)
                stopReply(reply, kTooLarge);
        });
        // All bytes, read or not (Qt reports them at most every 100 ms): a
        // stream read as it comes.
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, cap](qint64 received, qint64) {
            if (received > cap)
                stopReply(reply, kTooLarge);
        });
    }
    reply->setProperty(kSizeCapProperty, sizeCap);
    return reply;
}

std::optional<QByteArray> HttpResponse::header(QByteArrayView name) const
{
    for (const QNetworkReply::RawHeaderPair& pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return pair.second;
    }
    return std::nullopt;
}

HttpTransportError HttpTransportError::fromReply(const QNetworkReply& reply)
{
    switch (reply.property(kStopReasonProperty).toInt()) {
    case kPastDeadline:
        return HttpTransportError(QNetworkReply::TimeoutError,
                                  QStringLiteral("The request took longer than its time limit."));
    case kTooLarge:
        return tooLarge(reply.property(kSizeCapProperty).toLongLong());
    default:
        break;
    }
    // The transfer time limit aborts the reply, which Qt reports as a
    // cancellation; nothing else here cancels a reply that is still read.
    if (reply.error() == QNetworkReply::OperationCanceledError || reply.error() == QNetworkReply::TimeoutError)
        return HttpTransportError(QNetworkReply::TimeoutError, QStringLiteral("The request timed out."));
    if (reply.error() == QNetworkReply::InsecureRedirectError)
        return HttpTransportError(QNetworkReply::InsecureRedirectError,
                                  QStringLiteral("The server redirected the request to another address; a request "
                                                 "carrying a key follows redirects only within its own server."));
    QString text = reply.errorString();
    if (text.isEmpty())
        text = QStringLiteral("The network connection failed.");
    return HttpTransportError(reply.error() == QNetworkReply::NoError ? QNetworkReply::UnknownNetworkError : reply.error(),
                              text);
}

HttpTransportError HttpTransportError::badURL()
{
    return HttpTransportError(QNetworkReply::ProtocolUnknownError, QStringLiteral("The address is not a valid URL."));
}

HttpTransportError HttpTransportError::tooLarge(qint64 sizeCap)
{
    return HttpTransportError(QNetworkReply::UnknownContentError,
                              QStringLiteral("The answer is larger than the %1 allowed for it.")
                                  .arg(QLocale::c().formattedDataSize(sizeCap, 0)));
}

bool HttpTransportError::isTooLarge() const
{
    return code() == QNetworkReply::UnknownContentError;
}

bool HttpTransportError::isTimeout() const
{
    return code() == QNetworkReply::TimeoutError;
}

bool HttpTransportError::isConnectionFailure() const
{
    switch (code()) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
        return true;
    default:
        return false;
    }
}

bool HttpTransportError::isTransient() const
{
    switch (code()) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProtocolFailure:
        return true;
    default:
        return false;
    }
}

void NetworkReplyDeleter::operator()(QNetworkReply* reply) const
{
    if (reply)
        reply->deleteLater();
}

CancelToken::Registration abortOnCancel(const CancelToken& cancel, QNetworkReply* reply)
{
    // Guarded, and read only on the reply's thread: a cancel from another
    // thread asks that thread's dispatcher, which outlives the reply.
    const QPointer<QNetworkReply> guarded(reply);
    QThread* const home = reply->thread();
    return cancel.onCancel([guarded, home] {
        const auto abort = [guarded] {
            if (guarded)
                guarded->abort();
        };
        if (QThread::currentThread() == home)
            abort();
        else if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(home))
            QMetaObject::invokeMethod(dispatcher, abort, Qt::QueuedConnection);
    });
}

std::optional<int> httpStatusOf(const QNetworkReply& reply)
{
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return std::nullopt;
    return status.toInt();
}

bool failedInTransport(const QNetworkReply& reply)
{
    // Past its deadline or its cap, even when the last bytes came in before
    // the abort did.
    if (reply.property(kStopReasonProperty).isValid())
        return true;
    const QNetworkReply::NetworkError error = reply.error();
    if (error == QNetworkReply::NoError)
        return false;
    if (!httpStatusOf(reply))
        return true;
    // With a status, Qt also reports 4xx and 5xx answers as errors (the
    // content, protocol-operation and server groups); those are answers.
    // Connection and proxy errors, and a body that broke off, are not.
    return error < QNetworkReply::ContentAccessDenied || error == QNetworkReply::ProtocolFailure;
}

namespace {

// Qt ends a reply whose connection closed in the middle of its body as if it
// were whole when it notices the close while reading rather than as a socket
// error. An announced length tells; a compressed body is measured after
// decoding, so it cannot.
bool endedBeforeItsLength(const QNetworkReply& reply, const QByteArray& method, int status)
{
    if (method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200))
        return false;
    const QByteArray encoding = reply.rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity")
        return false;
    bool ok = false;
    const qint64 announced = reply.rawHeader("Content-Length").trimmed().toLongLong(&ok);
    return ok && announced >= 0 && reply.bytesAvailable() < announced;
}

} // namespace

QCoro::Task<std::optional<HttpResponse>> fetchHttp(QNetworkAccessManager* session, HttpRequest request,
                                                   CancelToken cancel)
{
    cancel.throwIfCancelled();
    if (!isRequestableURL(request.url()))
        throw HttpTransportError::badURL();
    // Nothing leaves before the redaction knows the keyring's secrets. The
    // session's owner may have gone meanwhile (an app that quits at start),
    // and with it whoever asked: the request is dropped and its caller,
    // which is gone, is never resumed.
    const QPointer<QNetworkAccessManager> owner(session);
    co_await SecretRedaction::whenKnownSecretsLoaded();
    if (!owner)
        co_await std::suspend_always{};
    cancel.throwIfCancelled();
    NetworkReplyPointer reply(request.send(*owner));
    {
        QNetworkReply* pending = reply.get();
        const CancelToken::Registration aborting = abortOnCancel(cancel, pending);
        co_await qCoro(pending).waitForFinished();
    }
    cancel.throwIfCancelled();
    if (failedInTransport(*reply))
        throw HttpTransportError::fromReply(*reply);
    const std::optional<int> status = httpStatusOf(*reply);
    if (!status)
        co_return std::nullopt;
    if (endedBeforeItsLength(*reply, request.method, *status))
        throw HttpTransportError(QNetworkReply::RemoteHostClosedError,
                                 QStringLiteral("The connection closed before the whole answer arrived."));
    // The whole body in one arrival, at the end, is checked here.
    if (request.sizeCap > 0 && reply->bytesAvailable() > request.sizeCap)
        throw HttpTransportError::tooLarge(request.sizeCap);
    co_return HttpResponse{*status, reply->rawHeaderPairs(), reply->readAll()};
}

std::optional<double> parseRetryAfter(const QByteArray& value)
{
    const QByteArray text = value.trimmed();
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    // toDouble also reads "inf" and "nan", which are no wait at all.
    if (ok)
        return std::isfinite(seconds) && seconds >= 0 ? std::optional<double>(seconds) : std::nullopt;
    const QDateTime when = QLocale::c().toDateTime(QString::fromLatin1(text), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!when.isValid())
        return std::nullopt;
    const QDateTime utc(when.date(), when.time(), Qt::UTC);
    return std::max(0.0, double(QDateTime::currentDateTimeUtc().msecsTo(utc)) / 1000.0);
}

bool isRequestableURL(const QUrl& url)
{
    const QString scheme = url.scheme();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

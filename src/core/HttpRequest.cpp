#include "core/HttpRequest.h"

#include "core/TcpNoDelay.h"

#include <QDateTime>
#include <QLocale>
#include <QNetworkAccessManager>

#include <qcoro/qcoronetworkreply.h>

#include <cmath>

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

QNetworkReply* HttpRequest::send(QNetworkAccessManager& session) const
{
    QNetworkReply* reply =
        method == "GET" && body.isEmpty() ? session.get(request) : session.sendCustomRequest(request, method, body);
    sendWithoutNagle(reply);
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
    // The transfer time limit aborts the reply, which Qt reports as a
    // cancellation; nothing else here cancels a reply that is still read.
    if (reply.error() == QNetworkReply::OperationCanceledError || reply.error() == QNetworkReply::TimeoutError)
        return HttpTransportError(QNetworkReply::TimeoutError, QStringLiteral("The request timed out."));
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

std::optional<int> httpStatusOf(const QNetworkReply& reply)
{
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return std::nullopt;
    return status.toInt();
}

bool failedInTransport(const QNetworkReply& reply)
{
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

QCoro::Task<std::optional<HttpResponse>> fetchHttp(QNetworkAccessManager* session, HttpRequest request,
                                                   CancelToken cancel)
{
    cancel.throwIfCancelled();
    if (!isRequestableURL(request.url()))
        throw HttpTransportError::badURL();
    NetworkReplyPointer reply(request.send(*session));
    {
        QNetworkReply* pending = reply.get();
        const CancelToken::Registration abortOnCancel = cancel.onCancel([pending] {
            QMetaObject::invokeMethod(pending, &QNetworkReply::abort, Qt::AutoConnection);
        });
        co_await qCoro(pending).waitForFinished();
    }
    cancel.throwIfCancelled();
    if (failedInTransport(*reply))
        throw HttpTransportError::fromReply(*reply);
    const std::optional<int> status = httpStatusOf(*reply);
    if (!status)
        co_return std::nullopt;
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

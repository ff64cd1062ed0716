/*
 * Sends one browser request as a chain of single hops and returns the answer of the last one. For
 * each hop, send settles an address through the URL guard or takes the one the caller already
 * checked, runs the caller's checkHop, and builds the request with hopRequest around that address.
 * Cookies from every answer go into the session's jar before a redirect is considered, so the next
 * hop can carry them. One clock covers the whole chain, including name resolution.
 */
#include "tools/web/BrowserSession.h"

#include "core/HttpRequest.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkCookie>

using namespace Qt::StringLiterals;

QByteArray BrowserResponse::header(QByteArrayView name) const
{
    for (const QNetworkReply::RawHeaderPair& pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return pair.second;
    }
    // A caller cannot tell an absent header from one with an empty value.
    return {};
}

BrowserSession::BrowserSession(QNetworkAccessManager& manager, BrowserURLPolicy policy)
    : m_manager(manager), m_policy(std::move(policy))
{
}

bool BrowserSession::sameOrigin(const QUrl& a, const QUrl& b)
{
    const QString scheme = a.scheme().toLower();
    const int defaultPort = scheme == u"https"_s ? 443 : 80;
    return scheme == b.scheme().toLower() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(defaultPort) == b.port(defaultPort);
}

namespace {

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request for one hop, addressed to the checked address; the name goes
// in the Host header and is what a TLS certificate must be issued for.
HttpRequest hopRequest(const QUrl& url, const QHostAddress& address, const BrowserRequest& request,
                       QNetworkCookieJar& cookies, std::chrono::milliseconds remaining)
{
    QUrl wire = url;
    wire.setHost(address.toString());
    HttpRequest hop;
    hop.request = QNetworkRequest(wire);
    hop.method = request.method;
    hop.body = request.body.value_or(QByteArray());
    hop.request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Qt would file and look up cookies by the wire URL, whose host is a bare address. They are
    // handled by hand instead, under the URL with the real name.
    hop.request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    hop.request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // The idle limit never outlasts the budget: with 60 s left it is 30 s, with 12 s left it is 12
    // s.
    hop.request.setTransferTimeout(int(std::min(remaining, BrowserSession::kIdleLimit).count()));
    hop.deadline = remaining;
    hop.sizeCap = request.sizeCap;
    for (const auto& [name, value] : request.headers)
        hop.setHeader(name, value);
    if (!hop.hasHeader("Host")) {
        QString host = url.host(QUrl::FullyEncoded);
        // QUrl gives an IPv6 host without brackets, but the Host header needs them to set the
        // address apart from a port.
        if (host.contains(u':'))
            host = u'[' + host + u']';
        if (url.port() >= 0)
            host += u':' + QString::number(url.port());
        hop.setHeader("Host", host.toUtf8());
    }
    if (url.scheme().toLower() == u"https"_s)
        hop.request.setPeerVerifyName(url.host());
    QByteArray cookieHeader;
    for (const QNetworkCookie& cookie : cookies.cookiesForUrl(url)) {
        if (!cookieHeader.isEmpty())
            cookieHeader += "; ";
        cookieHeader += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
    }
    if (!cookieHeader.isEmpty())
        hop.setHeader("Cookie", cookieHeader);
    return hop;
}

} // namespace

QCoro::Task<BrowserResponse> BrowserSession::send(BrowserRequest request, std::optional<QHostAddress> firstAddress,
                                                  CancelToken cancel)
{
    QElapsedTimer clock;
    clock.start();
    QUrl url = request.url;
    for (int hop = 0;; ++hop) {
        QHostAddress address;
        if (hop == 0 && firstAddress) {
            address = *firstAddress;
        } else {
            auto checking = BrowserURLGuard::checkedAddress(url, m_policy);
            address = co_await checking;
        }
        // Runs after the guard and before anything is sent, so a throw here means this hop never
        // reaches the network.
        if (request.checkHop)
            request.checkHop(url, address);
        const auto remaining = request.timeLimit - std::chrono::milliseconds(clock.elapsed());
        if (remaining.count() <= 0)
            throw HttpTransportError(QNetworkReply::TimeoutError, u"The request took longer than its time limit."_s);
        auto fetching = fetchHttp(&m_manager, hopRequest(url, address, request, m_cookies, remaining), cancel);
        const std::optional<HttpResponse> answer = co_await fetching;
        if (!answer)
            co_return BrowserResponse{url, 0, {}, {}};
        for (const auto& [name, value] : answer->headers) {
            if (name.compare("Set-Cookie", Qt::CaseInsensitive) == 0)
                m_cookies.setCookiesFromUrl(QNetworkCookie::parseCookies(value), url);
        }
        const QByteArray location = answer->header("Location").value_or(QByteArray());
        if (!isRedirect(answer->statusCode) || location.isEmpty())
            co_return BrowserResponse{url, answer->statusCode, answer->headers, answer->body};
        // Hops count from 0, so ten redirects are followed and the eleventh request may not
        // redirect again.
        if (hop >= kMaxRedirects)
            throw HttpTransportError(QNetworkReply::TooManyRedirectsError, u"Too many redirects."_s);
        const QUrl next = url.resolved(QUrl::fromEncoded(location.trimmed()));
        if (!next.isValid())
            throw HttpTransportError(QNetworkReply::ProtocolFailure, u"The server redirected to an invalid address."_s);
        // A 303, and a 301 or 302 after a POST, continue as a GET without the body.
        if ((answer->statusCode == 303 && request.method != "HEAD")
            || ((answer->statusCode == 301 || answer->statusCode == 302) && request.method == "POST")) {
            request.method = "GET";
            request.body.reset();
            // Content-Type described the body just dropped. A 307 or 308 skips this block and
            // repeats the method, headers and body.
            request.headers.removeIf([](const auto& header) {
                return header.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
            });
        }
        // A relative Location was resolved against the current URL. The next pass puts the result
        // through the guard, as firstAddress serves hop 0 only.
        url = next;
    }
}

#pragma once

#include "core/CancelToken.h"
#include "tools/web/BrowserURLGuard.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QPair>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

// One browser request: the method, headers and body as sent on the first
// hop, and the longest the whole exchange (every redirect included) may take.
struct BrowserRequest {
    QUrl url;
    QByteArray method = "GET";
    QList<QPair<QByteArray, QByteArray>> headers;
    std::optional<QByteArray> body;
    std::chrono::milliseconds timeLimit{60'000};
    // The most answer bytes of one hop.
    qint64 sizeCap = 16 * 1024 * 1024;
    // The caller's own rule for every hop, the first included, once the
    // guard has judged its address: it throws to stop the exchange there
    // (a key that must not leave its origin or go out in the clear).
    std::function<void(const QUrl& url, const QHostAddress& address)> checkHop;
};

// The answer of the last hop.
struct BrowserResponse {
    QUrl finalURL;
    int statusCode = 0;  // 0 when the answer is not HTTP
    QList<QNetworkReply::RawHeaderPair> headers;
    QByteArray body;

    // The first header of that name, any letter case; "" when absent.
    QByteArray header(QByteArrayView name) const;
};

// The browser's HTTP session: every browser request goes through it and
// shares its in-memory cookies. Redirects are followed here, never by the
// network stack: each hop's address passes the URL guard, and the
// connection goes to the address the guard judged (the name travels in the
// Host header and, for TLS, as the name the certificate must carry), so a
// name cannot answer one address to the check and another to the request.
// The manager and the guard's policy come from outside. Main thread.
class BrowserSession {
public:
    static constexpr int kMaxRedirects = 10;
    // The longest wait for more data, whatever the whole limit.
    static constexpr std::chrono::milliseconds kIdleLimit{30'000};

    BrowserSession(QNetworkAccessManager& manager, BrowserURLPolicy policy);

    const BrowserURLPolicy& policy() const { return m_policy; }

    // Same scheme, host and port (the scheme's default when none is written).
    static bool sameOrigin(const QUrl& a, const QUrl& b);

    // Throws BrowserURLError when a hop's address is refused and
    // HttpTransportError when no answer came. `firstAddress`, when given,
    // is the checked address of the request's own URL.
    QCoro::Task<BrowserResponse> send(BrowserRequest request, std::optional<QHostAddress> firstAddress = std::nullopt,
                                      CancelToken cancel = {});

    QNetworkCookieJar& cookieJar() { return m_cookies; }

private:
    QNetworkAccessManager& m_manager;
    BrowserURLPolicy m_policy;
    QNetworkCookieJar m_cookies;
};

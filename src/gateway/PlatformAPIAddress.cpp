/*
 * Judges URLs by scheme and host text alone, without a name lookup; the WebSocket check swaps in
 * the matching HTTP scheme and reuses that rule.
 */
#include "gateway/PlatformAPIAddress.h"

#include <QHostAddress>

using namespace Qt::StringLiterals;

bool isAllowedPlatformAPIAddress(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"https"_s)
        return true;
    if (scheme != u"http"_s)
        return false;
    const QHostAddress literal(url.host());
    return !literal.isNull() && literal.isLoopback();
}

bool isAllowedPlatformSocketAddress(const QUrl& url)
{
    QUrl asHttp = url;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"wss"_s)
        asHttp.setScheme(u"https"_s);
    else if (scheme == u"ws"_s)
        asHttp.setScheme(u"http"_s);
    else
        return false;
    return isAllowedPlatformAPIAddress(asHttp);
}

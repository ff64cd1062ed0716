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

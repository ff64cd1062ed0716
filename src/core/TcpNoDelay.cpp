/*
 * Finds this process's own TCP sockets through /proc/self/fd and sets TCP_NODELAY on those whose
 * peer matches a URL. A reply's signals start the search, which filters the open descriptors by
 * socket type, current option and peer. Nothing is remembered between searches, so each works from
 * the descriptors open at that moment.
 */
#include "core/TcpNoDelay.h"

#include <QHostAddress>
#include <QNetworkReply>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>

namespace {

int defaultPort(const QUrl& url)
{
    return url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
}

// Whether the connected peer of `fd` is `port` on `address` (any address
// when null).
bool isPeer(int fd, const QHostAddress& address, int port)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Fails on a socket that is not connected yet, so such a socket is passed over until a later
    // search.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return false;
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)
        return false;
    QHostAddress peerAddress;
    quint16 peerPort = 0;
    if (peer.ss_family == AF_INET) {
        const auto* inet = reinterpret_cast<const sockaddr_in*>(&peer);
        peerPort = ntohs(inet->sin_port);
        // QHostAddress takes an IPv4 number in host byte order, hence ntohl; the IPv6 bytes below
        // go in as they stand.
        peerAddress.setAddress(ntohl(inet->sin_addr.s_addr));
    } else {
        const auto* inet6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        peerPort = ntohs(inet6->sin6_port);
        peerAddress.setAddress(inet6->sin6_addr.s6_addr);
    }
    return peerPort == port && (address.isNull() || peerAddress.isEqual(address, QHostAddress::TolerantConversion));
}

} // namespace

int disableNagleOnConnectionsTo(const QUrl& url)
{
    const QHostAddress address(url.host());  // null for a host name
    const int port = defaultPort(url);
    DIR* descriptors = ::opendir("/proc/self/fd");
    if (!descriptors)
        return 0;
    const int listing = ::dirfd(descriptors);
    int changed = 0;
    while (const dirent* entry = ::readdir(descriptors)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor that this listing itself
        // holds open.
        if (end == entry->d_name || *end != '\0' || fd == listing)
            continue;
        int type = 0;
        socklen_t length = sizeof type;
        if (::getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
            continue;
        int noDelay = 0;
        length = sizeof noDelay;
        // Sockets that are not TCP fail here, and those already set are left out of the count.
        if (::getsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) != 0 || noDelay)
            continue;
        if (!isPeer(int(fd), address, port))
            continue;
        const int on = 1;
        if (::setsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0)
            ++changed;
    }
    ::closedir(descriptors);
    return changed;
}

void sendWithoutNagle(QNetworkReply* reply)
{
    const QUrl url = reply->url();
    if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0
        && url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return;
    // The URL is captured by value; with the reply as context, the connections end with it.
    const auto disable = [url] { disableNagleOnConnectionsTo(url); };
    QObject::connect(reply, &QNetworkReply::socketStartedConnecting, reply, disable);
    QObject::connect(reply, &QNetworkReply::requestSent, reply, disable);
}

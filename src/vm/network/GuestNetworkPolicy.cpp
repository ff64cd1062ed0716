#include "vm/network/GuestNetworkPolicy.h"

#include "tools/web/BrowserURLGuard.h"

#include <QtEndian>

#include <cerrno>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

enum class LocalRoute { thisComputer, elsewhere, unknown };

// Asks the kernel where a connection to `address` would go (an
// RTM_GETROUTE lookup, as "ip route get" does). Its local table holds every
// address it delivers to this computer: those of the interfaces, but also
// a whole prefix on the loopback and AnyIP routes ("ip route add local"),
// which no interface lists.
LocalRoute guestPolicyRouteOf(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    struct Request {
        nlmsghdr header;
        rtmsg route;
        char attributes[64];
    } request{};
    const int family = isV4 ? AF_INET : AF_INET6;
    const int length = isV4 ? 4 : 16;
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = family;
    request.route.rtm_dst_len = length * 8;
    auto* destination = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    destination->rta_type = RTA_DST;
    destination->rta_len = RTA_LENGTH(length);
    if (isV4) {
        const quint32 network = qToBigEndian(v4);
        std::memcpy(RTA_DATA(destination), &network, 4);
    } else {
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        std::memcpy(RTA_DATA(destination), v6.c, 16);
    }
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(destination->rta_len);

    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return LocalRoute::unknown;
    const timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    LocalRoute result = LocalRoute::unknown;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) {
        alignas(nlmsghdr) char answer[8192];
        ssize_t received = -1;
        do
            received = ::recv(fd, answer, sizeof answer, 0);
        while (received < 0 && errno == EINTR);
        int remaining = int(received);
        // NLMSG_OK without its comparison of a signed length with the
        // header's unsigned one, which clang warns of.
        const auto whole = [](const nlmsghdr* message, int left) {
            return left >= int(sizeof(nlmsghdr)) && message->nlmsg_len >= sizeof(nlmsghdr)
                && message->nlmsg_len <= unsigned(left);
        };
        for (auto* message = reinterpret_cast<nlmsghdr*>(answer); received > 0 && whole(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_seq != request.header.nlmsg_seq)
                continue;
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                // No route at all: nothing local matched before the main table.
                if (error->error == -ENETUNREACH || error->error == -EHOSTUNREACH)
                    result = LocalRoute::elsewhere;
                break;
            }
            if (message->nlmsg_type == RTM_NEWROUTE) {
                const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
                const bool local = route->rtm_type == RTN_LOCAL || route->rtm_type == RTN_BROADCAST
                                   || route->rtm_type == RTN_ANYCAST || route->rtm_type == RTN_MULTICAST;
                result = local ? LocalRoute::thisComputer : LocalRoute::elsewhere;
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

void checkGuestAddress(const QHostAddress& address, const QString& reported)
{
    const auto protocol = address.protocol();
    if (protocol != QAbstractSocket::IPv4Protocol && protocol != QAbstractSocket::IPv6Protocol)
        throw GuestNetworkError(GuestNetworkErrorCode::addressRefused, u"Access to '"_s + reported + u"' is blocked: not an Internet address"_s);
    try {
        BrowserURLGuard::checkResolvedAddress(address, reported);
    } catch (const BrowserURLError& error) {
        throw GuestNetworkError(GuestNetworkErrorCode::addressRefused, error.message());
    }
}

} // namespace

void GuestNetworkPolicy::checkNotHostAddress(const QHostAddress& address, const QString& reported)
{
    switch (guestPolicyRouteOf(address)) {
    case LocalRoute::elsewhere:
        return;
    case LocalRoute::thisComputer:
        throw GuestNetworkError(GuestNetworkErrorCode::addressRefused,
                                u"Access to '"_s + reported + u"' is blocked: it is an address of this computer, whose own services the workspace may not reach"_s);
    case LocalRoute::unknown:
        break;
    }
    // Unsure is refused: the address may be this computer's.
    throw GuestNetworkError(GuestNetworkErrorCode::addressRefused,
                            u"Access to '"_s + reported + u"' is blocked: this computer cannot tell whether it is one of its own addresses"_s);
}

void GuestNetworkPolicy::checkAddress(const QHostAddress& address, const QString& reported) const
{
    checkGuestAddress(address, reported);
    checkNotHostAddress(address, reported);
}

const QList<quint16>& GuestNetworkPolicy::allowedPorts()
{
    static const QList<quint16> ports{53, 80, 443, 465, 587, 993, 8080, 8443};
    return ports;
}

void GuestNetworkPolicy::admit(const QHostAddress& address, quint16 port)
{
    m_admitted.append({address, port});
}

bool GuestNetworkPolicy::isAdmitted(const QHostAddress& address, quint16 port) const
{
    for (const auto& [admitted, admittedPort] : m_admitted) {
        if (admittedPort == port && admitted.isEqual(address, QHostAddress::ConvertV4MappedToIPv4))
            return true;
    }
    return false;
}

void GuestNetworkPolicy::checkPort(quint16 port) const
{
    if (!allowedPorts().contains(port))
        throw GuestNetworkError(GuestNetworkErrorCode::portNotAllowed,
                                u"Port %1 is not allowed; the guest may use ports 53, 80, 443, 465, 587, 993, 8080 and 8443"_s.arg(port));
}

std::variant<QHostAddress, QString> GuestNetworkPolicy::judge(const QUrl& url) const
{
    if (!url.isValid() || url.host().isEmpty())
        throw GuestNetworkError(GuestNetworkErrorCode::badRequest, u"Not a valid address"_s);
    const QString scheme = url.scheme().toLower();
    const int port = url.port(scheme == u"https"_s ? 443 : 80);
    if (port <= 0 || port > 65535)
        throw GuestNetworkError(GuestNetworkErrorCode::badRequest, u"Not a valid port"_s);
    QHostAddress literal;
    if (literal.setAddress(url.host()) && isAdmitted(literal, quint16(port)))
        return literal;

    std::optional<QString> name;
    try {
        name = BrowserURLGuard::validateWithoutResolving(url);
    } catch (const BrowserURLError& error) {
        throw GuestNetworkError(GuestNetworkErrorCode::addressRefused, error.message());
    }
    checkPort(quint16(port));
    if (name)
        return *name;
    // A literal the guard judged by its text: connect only to what it reads
    // as, and judge that too.
    if (literal.isNull())
        throw GuestNetworkError(GuestNetworkErrorCode::badRequest, u"'"_s + url.host() + u"' is not an address"_s);
    checkAddress(literal, url.host());
    return literal;
}

QHostAddress GuestNetworkPolicy::pickResolved(const QList<QHostAddress>& addresses, const QString& name, quint16 port) const
{
    checkPort(port);
    if (addresses.isEmpty())
        throw GuestNetworkError(GuestNetworkErrorCode::unresolved, u"'"_s + name + u"' does not resolve"_s);
    for (const QHostAddress& address : addresses)
        checkAddress(address, name);
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return address;
    }
    return addresses.first();
}

/*
 * Decides whether a URL may be fetched and which address to connect to. checkedAddress drives it:
 * validateWithoutResolving judges scheme, host text and path, then a name is resolved and every
 * address found is judged by its bytes and by a query to the kernel's routing table. Text checks
 * and byte checks end in the same IPv4 range test, also for IPv4 addresses carried inside IPv6
 * ones. Refusals are exceptions, so a check that returns has found nothing against the address.
 * Nothing is kept between calls; endpoints admitted by the policy skip the address checks.
 */
#include "tools/web/BrowserURLGuard.h"

#include "core/OneShotContinuation.h"

#include <QHostInfo>
#include <QObject>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <memory>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

BrowserURLError BrowserURLError::schemeNotAllowed(const QString& scheme)
{
    return BrowserURLError(Code::schemeNotAllowed,
                           u"URL scheme '"_s + scheme + u"' is not allowed \u2014 only http and https are supported"_s);
}

BrowserURLError BrowserURLError::hostBlocked(const QString& host)
{
    return BrowserURLError(Code::hostBlocked, u"Access to '"_s + host + u"' is blocked for security"_s);
}

// The text is whatever the caller reports: for a resolved name that is the name, not the private
// address behind it.
BrowserURLError BrowserURLError::privateIPBlocked(const QString& host)
{
    return BrowserURLError(Code::privateIPBlocked,
                           u"Access to private/internal IP '"_s + host + u"' is blocked for security"_s);
}

BrowserURLError BrowserURLError::thisComputer(const QString& host)
{
    return BrowserURLError(Code::thisComputer, u"Access to '"_s + host
                               + u"' is blocked: it is an address of this computer, whose own services the workspace may not reach"_s);
}

BrowserURLError BrowserURLError::hostNotFound(const QString& host)
{
    return BrowserURLError(Code::hostNotFound, u"The host name '"_s + host + u"' does not resolve: no address was found for it"_s);
}

namespace {

const QStringList kLoopbackNames = {
    u"localhost"_s, u"127.0.0.1"_s, u"0.0.0.0"_s, u"[::1]"_s, u"::1"_s, u"[::ffff:127.0.0.1]"_s,
    u"::ffff:127.0.0.1"_s, u"[0:0:0:0:0:0:0:1]"_s, u"0:0:0:0:0:0:0:1"_s, u"[::ffff:0:127.0.0.1]"_s,
};

const QStringList kMetadataNames = {
    u"169.254.169.254"_s,
    u"metadata.google.internal"_s,
    u"metadata.google"_s,
    u"metadata"_s,
    u"metadata.azure.com"_s,
    u"kubernetes.default"_s,
    u"kubernetes.default.svc.cluster.local"_s,
    u"host.docker.internal"_s,
    u"gateway.docker.internal"_s,
};

// Matched as lower-case prefixes of the path on any host, so a harmless-looking name in front of
// such a service is refused too.
const QStringList kMetadataPaths = {
    u"/computemetadata/"_s, u"/metadata/instance"_s, u"/latest/meta-data"_s, u"/latest/user-data"_s,
    u"/latest/api/token"_s, u"/openstack/"_s,         u"/opc/v1/"_s,          u"/opc/v2/"_s,
};

// Digits of `base` only, one optional "+" (a "-" only for zero), within
// `maxValue`; anything else does not read.
std::optional<quint64> readAddressNumber(QStringView text, int base, quint64 maxValue)
{
    bool negative = false;
    if (text.startsWith(u'+')) {
        text = text.mid(1);
    } else if (text.startsWith(u'-')) {
        negative = true;
        text = text.mid(1);
    }
    if (text.isEmpty())
        return std::nullopt;
    quint64 value = 0;
    for (const QChar c : text) {
        int digit = -1;
        if (c >= u'0' && c <= u'9')
            digit = c.unicode() - u'0';
        else if (base == 16 && c.toLower() >= u'a' && c.toLower() <= u'f')
            digit = c.toLower().unicode() - u'a' + 10;
        if (digit < 0 || digit >= base)
            return std::nullopt;
        // The limit is tested after each digit, so the value cannot overflow: callers allow at
        // most 0xffffffff, and one more digit on that still fits in 64 bits.
        value = value * quint64(base) + quint64(digit);
        if (value > maxValue)
            return std::nullopt;
    }
    // "-0" reads as 0, while "-1" does not read.
    if (negative && value != 0)
        return std::nullopt;
    return value;
}

QStringList addressParts(const QString& text, QChar separator)
{
    // Empty parts are dropped, so "127.0.0.1." with its trailing dot still gives four parts.
    return text.split(separator, Qt::SkipEmptyParts);
}

// The dotted-decimal reading: the parts that read as decimal bytes.
QList<quint8> dottedDecimalBytes(const QString& text)
{
    // Parts that do not read are left out rather than failing the whole, so callers must test for
    // exactly four bytes before using the result as an address.
    QList<quint8> bytes;
    for (const QString& part : addressParts(text, u'.')) {
        if (const std::optional<quint64> value = readAddressNumber(part, 10, 255))
            bytes.append(quint8(*value));
    }
    return bytes;
}

std::array<quint8, 4> ipv4Of(const QList<quint8>& bytes)
{
    // Needs at least four bytes; callers check the size first.
    return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

std::array<quint8, 4> ipv4BytesOf(quint32 value)
{
    // The highest byte comes first: 2130706433 is 0x7f000001 and gives 127.0.0.1.
    return {quint8(value >> 24), quint8(value >> 16), quint8(value >> 8), quint8(value)};
}

bool zeroBytes(const Q_IPV6ADDR& b, int from, int to)
{
    // Both ends are included: 0 to 15 covers the whole address.
    for (int i = from; i <= to; ++i) {
        if (b[i] != 0)
            return false;
    }
    return true;
}

void checkResolvedIPv6(const Q_IPV6ADDR& b, const QString& reported)
{
    const auto embedded = [&] { BrowserURLGuard::checkIPv4Bytes({b[12], b[13], b[14], b[15]}, reported); };
    if (zeroBytes(b, 0, 15))
        throw BrowserURLError::privateIPBlocked(reported);
    if (b[0] == 0) {
        if (zeroBytes(b, 1, 14) && b[15] == 1)
            throw BrowserURLError::privateIPBlocked(reported);
        // IPv4-mapped, ::ffff:a.b.c.d.
        if (zeroBytes(b, 1, 9) && b[10] == 255 && b[11] == 255)
            return embedded();
        // The translated form, ::ffff:0:a.b.c.d, with the ffff group one place earlier than in the
        // mapped form.
        if (zeroBytes(b, 1, 7) && b[8] == 255 && b[9] == 255 && b[10] == 0 && b[11] == 0)
            return embedded();
        // IPv4-compatible, ::a.b.c.d. The all-zero address and ::1 are excluded here, having been
        // refused above.
        if (zeroBytes(b, 1, 11) && !(b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1))
            return embedded();
        // The NAT64 prefix 64:ff9b::/96. A resolved address of this kind is judged by the IPv4
        // address it leads to, whereas checkIPv6Literal refuses the prefix outright when it is
        // written in the URL.
        if (b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zeroBytes(b, 4, 11))
            return embedded();
        return;
    }
    // 100::/64, the discard-only block.
    if (b[0] == 0x01 && zeroBytes(b, 1, 7))
        throw BrowserURLError::privateIPBlocked(reported);
    // fe80::/10 link-local and fec0::/10, the withdrawn site-local block
    // that some networks still route inside.
    if (b[0] == 0xfe && (b[1] & 0x80) != 0)
        throw BrowserURLError::privateIPBlocked(reported);
    // fc00::/7 is unique local, the IPv6 counterpart of private ranges; ff00::/8 is multicast.
    if (b[0] == 0xfc || b[0] == 0xfd || b[0] == 0xff)
        throw BrowserURLError::privateIPBlocked(reported);
    // 6to4 carries its IPv4 address right after the 2002 prefix: 2002:7f00:1:: holds 7f 00 00 01,
    // which is 127.0.0.1.
    if (b[0] == 0x20 && b[1] == 0x02)
        return BrowserURLGuard::checkIPv4Bytes({b[2], b[3], b[4], b[5]}, reported);
    // 2001:db8::/32 is for documentation, and 2001::/32 is Teredo tunnelling.
    if (b[0] == 0x20 && b[1] == 0x01 && ((b[2] == 0x0d && b[3] == 0xb8) || (b[2] == 0 && b[3] == 0)))
        throw BrowserURLError::privateIPBlocked(reported);
}

enum class LocalRoute { thisComputer, elsewhere, unknown };

// Asks the kernel where a connection to `address` would go (an
// RTM_GETROUTE lookup, as "ip route get" does). Its local table holds every
// address it delivers to this computer: those of the interfaces, but also
// a whole prefix on the loopback and AnyIP routes ("ip route add local"),
// which no interface lists.
LocalRoute routeOf(const QHostAddress& address)
{
    bool isV4 = false;
    // isV4 also becomes true for an IPv4-mapped IPv6 address, so that one is looked up in the IPv4
    // table.
    const quint32 v4 = address.toIPv4Address(&isV4);
    struct Request {
        nlmsghdr header;
        rtmsg route;
        char attributes[64];
    } request{};
    const int family = isV4 ? AF_INET : AF_INET6;
    const int length = isV4 ? 4 : 16;
    // Covers only the header and rtmsg for now, because the attribute's position is worked out
    // from this length. It is raised once the attribute is filled in: for IPv4 from 28 to 36
    // bytes, for IPv6 to 48.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = family;
    // A prefix length in bits, 32 or 128, meaning one exact address.
    request.route.rtm_dst_len = length * 8;
    auto* destination = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    destination->rta_type = RTA_DST;
    destination->rta_len = RTA_LENGTH(length);
    if (isV4) {
        // toIPv4Address answers in host byte order, but the kernel expects network order.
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
    // The receive below is synchronous, so its wait is bounded to two seconds. On a timeout the
    // result stays unknown, which checkNotThisComputer refuses.
    const timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    LocalRoute result = LocalRoute::unknown;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) {
        alignas(nlmsghdr) char answer[8192];
        ssize_t received = -1;
        // A signal may interrupt the wait without meaning a failure, so the read is repeated.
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
        // A failed or empty read never enters the loop. Each message must fit wholly in the bytes
        // left before its fields are read; NLMSG_NEXT lowers that count as it steps.
        for (auto* message = reinterpret_cast<nlmsghdr*>(answer); received > 0 && whole(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_seq != request.header.nlmsg_seq)
                continue;
            if (message->nlmsg_type == NLMSG_ERROR) {
                // Only the two "no route" errors count as elsewhere. Other errors say nothing
                // about where the address lies and leave the result unknown.
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                // No route at all: nothing local matched before the main table.
                if (error->error == -ENETUNREACH || error->error == -EHOSTUNREACH)
                    result = LocalRoute::elsewhere;
                break;
            }
            if (message->nlmsg_type == RTM_NEWROUTE) {
                const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
                // Broadcast, anycast and multicast count as this computer too, since services here
                // may receive what is sent to them.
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

} // namespace

namespace BrowserURLGuard {

void checkIPv4Bytes(const std::array<quint8, 4>& bytes, const QString& reported)
{
    const auto [a, b, c, d] = bytes;
    // The fourth byte never decides, as each refused range spans at least a whole /24.
    Q_UNUSED(d);
    const bool refused = a == 0 || a == 10 || (a == 100 && b >= 64 && b <= 127) || a == 127
        || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31)
        || (a == 192 && b == 0 && (c == 0 || c == 2)) || (a == 192 && b == 88 && c == 99)
        || (a == 192 && b == 168) || (a == 198 && (b == 18 || b == 19)) || (a == 198 && b == 51 && c == 100)
        || (a == 203 && b == 0 && c == 113) || a >= 224;
    if (refused)
        throw BrowserURLError::privateIPBlocked(reported);
}

void checkIPv4Literal(const QString& host)
{
    const QList<quint8> dotted = dottedDecimalBytes(host);
    if (dotted.size() == 4)
        return checkIPv4Bytes(ipv4Of(dotted), host);
    // A whole address may be written as one decimal number: 2130706433 is judged as 127.0.0.1.
    if (const std::optional<quint64> whole = host.isEmpty() ? std::nullopt : readAddressNumber(host, 10, 0xffffffffu))
        return checkIPv4Bytes(ipv4BytesOf(quint32(*whole)), host);
    const QStringList parts = addressParts(host, u'.');
    if (parts.size() != 4)
        return;
    QList<quint8> mixed;
    for (const QString& part : parts) {
        std::optional<quint64> value;
        if (part.startsWith(u"0x"_s))
            value = readAddressNumber(QStringView(part).mid(2), 16, 255);
        else if (part.startsWith(u'0') && part.size() >= 2)
            value = readAddressNumber(QStringView(part).mid(1), 8, 255);
        else
            value = readAddressNumber(part, 10, 255);
        if (value)
            mixed.append(quint8(*value));
    }
    if (mixed.size() == 4)
        checkIPv4Bytes(ipv4Of(mixed), host);
}

void checkIPv6Literal(const QString& original)
{
    // Prefixes are compared in lower case; the original spelling is kept for the message.
    const QString text = original.toLower();
    static const QStringList exact = {
        u"::"_s, u"0:0:0:0:0:0:0:0"_s, u"0000:0000:0000:0000:0000:0000:0000:0000"_s,
        u"::1"_s, u"0:0:0:0:0:0:0:1"_s, u"0000:0000:0000:0000:0000:0000:0000:0001"_s,
    };
    if (exact.contains(text))
        throw BrowserURLError::privateIPBlocked(original);
    for (const QString& prefix : {u"fe80:"_s, u"fe90:"_s, u"fea0:"_s, u"feb0:"_s, u"fc"_s, u"fd"_s}) {
        if (text.startsWith(prefix))
            throw BrowserURLError::privateIPBlocked(original);
    }
    // Acts only on a dotted tail. A tail in hex groups, such as "7f00:1", yields no four bytes and
    // is left to the byte check at the end.
    const auto judgeEmbedded = [&](const QString& rest) {
        const QList<quint8> bytes = dottedDecimalBytes(rest);
        if (bytes.size() == 4)
            checkIPv4Bytes(ipv4Of(bytes), original);
    };
    if (text.startsWith(u"::ffff:"_s))
        judgeEmbedded(text.mid(7));
    // Such a text also passes the test before this one, but there the tail begins with "0:127",
    // which is no decimal byte, so only this cut finds the address.
    if (text.startsWith(u"::ffff:0:"_s))
        judgeEmbedded(text.mid(9));
    if (text.startsWith(u"::"_s) && !text.startsWith(u"::ffff"_s))
        judgeEmbedded(text.mid(2));
    if (text.startsWith(u"2001:db8:"_s) || text.startsWith(u"2001:0db8:"_s))
        throw BrowserURLError::privateIPBlocked(original);
    if (text.startsWith(u"2001:0"_s)) {
        const QStringList groups = addressParts(text, u':');
        // The second group must be zero, however many digits it has. "2001:0db8:" shares the
        // prefix tested above but is not Teredo.
        static const QStringList zeros = {u"0"_s, u"00"_s, u"000"_s, u"0000"_s};
        if (groups.size() >= 2 && zeros.contains(groups[1]))
            throw BrowserURLError::privateIPBlocked(original);
    }
    if (text.startsWith(u"2002:"_s)) {
        const QStringList groups = addressParts(text, u':');
        if (groups.size() >= 3) {
            // The two groups after 2002 hold two address bytes each: 7f00 and 1 give 127, 0, 0 and
            // 1.
            const std::optional<quint64> high = readAddressNumber(groups[1], 16, 0xffff);
            const std::optional<quint64> low = readAddressNumber(groups[2], 16, 0xffff);
            if (high && low)
                checkIPv4Bytes({quint8(*high >> 8), quint8(*high), quint8(*low >> 8), quint8(*low)}, original);
        }
    }
    if (text.startsWith(u"ff"_s) || text.startsWith(u"100:"_s) || text.startsWith(u"0100:"_s)
        || text.startsWith(u"64:ff9b:"_s))
        throw BrowserURLError::privateIPBlocked(original);
    // The spellings above are only the common ones: "0::1", "::ffff:7f00:1"
    // and "febf::1" are the same addresses written otherwise. The bytes
    // decide; a text that is no address at all is refused.
    const qsizetype zone = text.indexOf(u'%');
    QHostAddress address;
    if (!address.setAddress(zone < 0 ? text : text.left(zone)) || address.protocol() != QAbstractSocket::IPv6Protocol)
        throw BrowserURLError::hostBlocked(original);
    checkResolvedIPv6(address.toIPv6Address(), original);
}

void checkResolvedAddress(const QHostAddress& address, const QString& reported)
{
    // The ranges come first, so the kernel is asked only about addresses they let pass.
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        checkResolvedIPv6(address.toIPv6Address(), reported);
    else if (address.protocol() == QAbstractSocket::IPv4Protocol)
        checkIPv4Bytes(ipv4BytesOf(address.toIPv4Address()), reported);
    else
        return;
    checkNotThisComputer(address, reported);
}

void checkNotThisComputer(const QHostAddress& address, const QString& reported)
{
    switch (routeOf(address)) {
    case LocalRoute::elsewhere:
        return;
    case LocalRoute::thisComputer:
        throw BrowserURLError::thisComputer(reported);
    case LocalRoute::unknown:
        break;
    }
    // Unsure is refused: the address may be this computer's.
    throw BrowserURLError(BrowserURLErrorCode::thisComputer,
                          u"Access to '"_s + reported + u"' is blocked: this computer cannot tell whether it is one of its own addresses"_s);
}

std::optional<QString> validateWithoutResolving(const QUrl& url)
{
    const QString scheme = url.scheme();
    if (scheme.isEmpty())
        throw BrowserURLError::schemeNotAllowed(u"none"_s);
    if (scheme.toLower() != u"http"_s && scheme.toLower() != u"https"_s)
        throw BrowserURLError::schemeNotAllowed(scheme);
    // The encoded form gives an international name in its ASCII spelling, which is also what the
    // lists hold and what gets resolved.
    const QString h = url.host(QUrl::FullyEncoded).toLower();
    if (h.isEmpty())
        throw BrowserURLError::hostBlocked(u"(no host)"_s);
    if (kLoopbackNames.contains(h))
        throw BrowserURLError::hostBlocked(h);
    QString t = h;
    while (t.startsWith(u'['))
        t.remove(0, 1);
    while (t.endsWith(u']'))
        t.chop(1);
    if (t.contains(u':'))
        checkIPv6Literal(t);
    // Takes any host: an ordinary name does not read as four bytes or a number and passes through
    // untouched.
    checkIPv4Literal(h);
    if (kMetadataNames.contains(h))
        throw BrowserURLError::hostBlocked(h);
    const QString path = url.path(QUrl::FullyEncoded);
    for (const QString& prefix : kMetadataPaths) {
        if (path.toLower().startsWith(prefix))
            throw BrowserURLError::hostBlocked(h + path);
    }
    // Literals were judged above.
    if (h.contains(u':') || dottedDecimalBytes(h).size() == 4 || readAddressNumber(h, 10, 0xffffffffu))
        return std::nullopt;
    // The lower-cased name has passed the text checks only; its addresses must still be judged.
    return h;
}

QCoro::Task<QHostAddress> checkedAddress(QUrl url, BrowserURLPolicy policy)
{
    const QString scheme = url.scheme().toLower();
    // The policy admits an address together with a port, so the scheme's default stands in when
    // the URL writes none.
    const int port = url.port(scheme == u"https"_s ? 443 : 80);
    QHostAddress literal;
    const bool isLiteral = literal.setAddress(url.host());
    // An admitted literal skips every later check, the metadata paths included, but the scheme
    // must still be http or https.
    if (isLiteral && (scheme == u"http"_s || scheme == u"https"_s) && policy.admits(literal, quint16(port)))
        co_return literal;

    const std::optional<QString> name = validateWithoutResolving(url);
    if (!name) {
        // Judged by its text; connect only to what it reads as, judged too.
        if (!isLiteral)
            throw BrowserURLError::hostBlocked(url.host().toLower());
        // The text checks never ask the kernel, so a public address belonging to this computer is
        // caught only here.
        checkResolvedAddress(literal, url.host().toLower());
        co_return literal;
    }

    QList<QHostAddress> addresses;
    if (policy.resolve) {
        auto resolving = policy.resolve(*name);
        addresses = co_await resolving;
    } else {
        // The callback and this coroutine share the continuation, so it stays alive for whichever
        // of them finishes last.
        auto answer = std::make_shared<OneShotContinuation<QHostInfo>>();
        // Qt drops the callback once this object is gone. It lives in the coroutine's frame, so a
        // lookup that outlasts the coroutine calls nothing.
        QObject context;
        QHostInfo::lookupHost(*name, &context, [answer](const QHostInfo& info) { answer->resume(info); });
        const QHostInfo info = co_await answer->answer();
        // A failed lookup leaves the list empty and ends as hostNotFound below.
        if (info.error() == QHostInfo::NoError)
            addresses = info.addresses();
    }
    if (addresses.isEmpty())
        throw BrowserURLError::hostNotFound(*name);
    for (const QHostAddress& address : addresses) {
        if (!policy.admits(address, quint16(port)))
            checkResolvedAddress(address, *name);
    }
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            co_return address;
    }
    // The list is not empty here, and without an IPv4 address the resolver's own order decides.
    co_return addresses.first();
}

QCoro::Task<void> validateURL(QUrl url)
{
    // Runs with the default policy, so no endpoint is admitted and the system resolver is used.
    // The address found is discarded; only the throw matters.
    auto checking = checkedAddress(std::move(url));
    co_await checking;
}

} // namespace BrowserURLGuard

BrowserURLPolicy BrowserURLPolicy::admittingLoopbackPort(quint16 port)
{
    BrowserURLPolicy policy;
    policy.admitted.append({QHostAddress(QHostAddress::LocalHost), port});
    return policy;
}

bool BrowserURLPolicy::admits(const QHostAddress& address, quint16 port) const
{
    for (const auto& [admittedAddress, admittedPort] : admitted) {
        if (admittedPort == port && admittedAddress.isEqual(address, QHostAddress::ConvertV4MappedToIPv4))
            return true;
    }
    return false;
}

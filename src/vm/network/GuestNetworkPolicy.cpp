/*
 * Decides where a guest request may connect, in two steps around a name lookup that the caller
 * makes. judge() takes the URL and yields an address or a name still to resolve; pickResolved()
 * takes what that name resolved to and yields one address. Both throw GuestNetworkError on
 * refusal, with the address guard's own errors turned into that type, so a caller catches one
 * exception. Endpoints stored by admit() are looked up by judge() for literal hosts, while
 * pickResolved() does not consult them.
 */
#include "vm/network/GuestNetworkPolicy.h"

#include "tools/web/BrowserURLGuard.h"

using namespace Qt::StringLiterals;

namespace {

void checkGuestAddress(const QHostAddress& address, const QString& reported)
{
    const auto protocol = address.protocol();
    // A default-constructed QHostAddress has an unknown protocol and ends here, before the guard
    // is asked about it.
    if (protocol != QAbstractSocket::IPv4Protocol && protocol != QAbstractSocket::IPv6Protocol)
        throw GuestNetworkError(GuestNetworkErrorCode::addressRefused, u"Access to '"_s + reported + u"' is blocked: not an Internet address"_s);
    try {
        BrowserURLGuard::checkResolvedAddress(address, reported);
    } catch (const BrowserURLError& error) {
        throw GuestNetworkError(GuestNetworkErrorCode::addressRefused, error.message());
    }
}

} // namespace

void GuestNetworkPolicy::checkAddress(const QHostAddress& address, const QString& reported) const
{
    // The guard's rules refuse this computer's own addresses too.
    checkGuestAddress(address, reported);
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
        // An IPv4 address and its IPv4-mapped IPv6 form count as the same endpoint, so either
        // spelling finds the entry.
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
    // Without a port in the URL the scheme supplies one: 443 for https, 80 for the rest.
    const int port = url.port(scheme == u"https"_s ? 443 : 80);
    if (port <= 0 || port > 65535)
        throw GuestNetworkError(GuestNetworkErrorCode::badRequest, u"Not a valid port"_s);
    QHostAddress literal;
    // This comes before the guard and the port list, so an admitted endpoint may use a port
    // outside allowedPorts(). For a name setAddress() fails and literal stays null.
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
    // All addresses are checked before one is picked: a name with one acceptable and one refused
    // address is refused whole, whichever would have been used.
    for (const QHostAddress& address : addresses)
        checkAddress(address, name);
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return address;
    }
    return addresses.first();
}

#pragma once

#include "core/ComponentError.h"

#include <QHostAddress>
#include <QString>
#include <QUrl>

#include <QList>
#include <QPair>

#include <array>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

enum class BrowserURLErrorCode { schemeNotAllowed, hostBlocked, privateIPBlocked, hostNotFound, thisComputer };

// An address the host must not request for the agent. The message is the
// text a tool shows.
class BrowserURLError : public ComponentError<BrowserURLErrorCode> {
public:
    using ComponentError::ComponentError;

    static BrowserURLError schemeNotAllowed(const QString& scheme);
    static BrowserURLError hostBlocked(const QString& host);
    static BrowserURLError privateIPBlocked(const QString& host);
    // An address the kernel delivers to this computer itself (a public or
    // global address of one of its interfaces), or one it cannot place.
    static BrowserURLError thisComputer(const QString& host);
    // A name that resolves to no address: no refusal, nothing to reach.
    static BrowserURLError hostNotFound(const QString& host);
};

// What a guard check may be told from outside: endpoints it lets through
// whatever they are (a test's server on this machine), and the resolver it
// asks (empty: the system's).
struct BrowserURLPolicy {
    using Resolver = std::function<QCoro::Task<QList<QHostAddress>>(QString)>;

    QList<QPair<QHostAddress, quint16>> admitted;
    Resolver resolve;

    // A policy that lets `port` on 127.0.0.1 through and nothing more.
    static BrowserURLPolicy admittingLoopbackPort(quint16 port);
    bool admits(const QHostAddress& address, quint16 port) const;
};

// The guard in front of every address the agent makes the host fetch: only
// web addresses, never the machine itself (its loopback, and every address
// of its own, however public), the local network, link-local and metadata
// services, container internals or reserved ranges. Literals
// are judged from their text and their bytes; a host name by every address
// it resolves to, and a name that does not resolve is refused. No state;
// the resolution is awaited, so the calling thread never blocks.
namespace BrowserURLGuard {

// Throws BrowserURLError when the address may not be fetched.
QCoro::Task<void> validateURL(QUrl url);

// Checks like validateURL and answers the address to connect to: the
// literal itself, or the first IPv4 address the name resolved to (else the
// first). Connecting there, and not resolving the name again, keeps a name
// that changes its answer between check and request from slipping through.
QCoro::Task<QHostAddress> checkedAddress(QUrl url, BrowserURLPolicy policy = {});

// The checks that need no resolution; throws like validateURL. Returns the
// host name still to resolve, or nothing when the host was a literal.
std::optional<QString> validateWithoutResolving(const QUrl& url);

// Judges one address (a literal's or a resolved one); `reported` is the text
// a refusal carries.
void checkIPv4Bytes(const std::array<quint8, 4>& bytes, const QString& reported);
void checkIPv4Literal(const QString& host);
void checkIPv6Literal(const QString& text);
// Refuses, besides the ranges, an address that is this computer's own.
void checkResolvedAddress(const QHostAddress& address, const QString& reported);
// Refuses `address` when the kernel would deliver a connection to it to
// this computer itself (its local routing table, asked at every judgement:
// one netlink query, far cheaper than the connection it guards), and when
// the kernel cannot say.
void checkNotThisComputer(const QHostAddress& address, const QString& reported);

} // namespace BrowserURLGuard

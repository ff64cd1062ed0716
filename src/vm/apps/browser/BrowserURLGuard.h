#pragma once

#include "core/ComponentError.h"

#include <QHostAddress>
#include <QString>
#include <QUrl>

#include <array>

#include <qcoro/qcorotask.h>

enum class BrowserURLErrorCode { schemeNotAllowed, hostBlocked, privateIPBlocked };

// An address the host must not request for the agent. The message is the
// text a tool shows.
class BrowserURLError : public ComponentError<BrowserURLErrorCode> {
public:
    using ComponentError::ComponentError;

    static BrowserURLError schemeNotAllowed(const QString& scheme);
    static BrowserURLError hostBlocked(const QString& host);
    static BrowserURLError privateIPBlocked(const QString& host);
};

// The guard in front of every address the agent makes the host fetch: only
// web addresses, never the machine itself, the local network, link-local
// and metadata services, container internals or reserved ranges. Literals
// are judged from their text; a host name by every address it resolves to,
// and a name that does not resolve is refused. No state; the resolution is
// awaited, so the calling thread never blocks.
namespace BrowserURLGuard {

// Throws BrowserURLError when the address may not be fetched.
QCoro::Task<void> validateURL(QUrl url);

// The checks that need no resolution; throws like validateURL. Returns the
// host name still to resolve, or nothing when the host was a literal.
std::optional<QString> validateWithoutResolving(const QUrl& url);

// Judges one address (a literal's or a resolved one); `reported` is the text
// a refusal carries.
void checkIPv4Bytes(const std::array<quint8, 4>& bytes, const QString& reported);
void checkIPv4Literal(const QString& host);
void checkIPv6Literal(const QString& text);
void checkResolvedAddress(const QHostAddress& address, const QString& reported);

} // namespace BrowserURLGuard

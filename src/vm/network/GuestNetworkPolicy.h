#pragma once

#include "core/ComponentError.h"

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <variant>

enum class GuestNetworkErrorCode { badRequest, portNotAllowed, addressRefused, unresolved, unreachable };

// Why the guest's proxy refused or failed a request; the message is the
// text the guest's tool reads in the answer.
class GuestNetworkError : public ComponentError<GuestNetworkErrorCode> {
public:
    using ComponentError::ComponentError;
};

// The one address policy for everything the guest sends out: the address
// guard's rules (web hosts only: no loopback, private, link-local, metadata
// or reserved addresses, a name judged by every address it resolves to), no
// address of this computer's own interfaces (a public or global one reaches
// the host's own services), and the outgoing ports the guest may use.
// Endpoints admitted explicitly (tests) pass whatever they are. Main thread
// only.
class GuestNetworkPolicy {
public:
    // The TCP ports the guest may reach: DNS over TCP, web, mail submission
    // and IMAP over TLS, and the two common alternate web ports.
    static const QList<quint16>& allowedPorts();

    // Lets the guest reach `address`:`port` although the rules refuse it
    // (a test's listener on the host's loopback).
    void admit(const QHostAddress& address, quint16 port);
    bool isAdmitted(const QHostAddress& address, quint16 port) const;

    // Judges a target before any resolution: its scheme (http or https),
    // host, port and path. Returns the address to connect to when the host
    // is a literal, else the name still to resolve. Throws GuestNetworkError.
    std::variant<QHostAddress, QString> judge(const QUrl& url) const;
    // Judges every address `name` resolved to and returns the one to
    // connect to: the first IPv4 one, else the first. Throws when any is
    // refused or there is none.
    QHostAddress pickResolved(const QList<QHostAddress>& addresses, const QString& name, quint16 port) const;

private:
    void checkPort(quint16 port) const;
    void checkAddress(const QHostAddress& address, const QString& reported) const;

    QList<QPair<QHostAddress, quint16>> m_admitted;
};

#pragma once

#include "vm/network/GuestNetworkPolicy.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

class QLocalServer;

// The guest's only way out. QEMU's user network runs restricted (the guest
// reaches nothing on the host or beyond), except one forward: a connection
// to guestAddress:guestPort becomes a connection to this proxy's Unix
// socket. The proxy speaks HTTP proxy: CONNECT host:port opens a tunnel, a
// request for an absolute http:// address is forwarded. Every target is
// judged by the policy: the name's every resolved address, the port, and for
// a forwarded request its path; the connection goes to the checked address,
// never to a name resolved again. Redirects come back as new requests, so
// every hop is judged. The guest has no resolver of its own: names travel
// in the requests and resolve here. Guest root can change nothing of this.
// Main thread only.
class GuestNetworkProxy : public QObject {
    Q_OBJECT

public:
    // Where the guest finds the proxy (the guest's tools are set to use it).
    static constexpr char guestAddress[] = "10.0.2.100";
    static constexpr quint16 guestPort = 3128;
    // Connections open at once; more are answered 503.
    static constexpr int maxConnections = 64;
    // A request's head (request line and headers) may not be larger.
    static constexpr qsizetype maxHeadBytes = 16384;

    explicit GuestNetworkProxy(QObject* parent = nullptr);
    ~GuestNetworkProxy() override;

    // Listens on a Unix socket at `path`, readable by this user only; false
    // (logged) when it cannot. Listening again elsewhere closes the first.
    bool listen(const QString& path);
    bool isListening() const;
    QString socketPath() const;
    int connectionCount() const { return m_connections; }

    GuestNetworkPolicy& policy() { return m_policy; }
    const GuestNetworkPolicy& policy() const { return m_policy; }

    // Internal, for the connections.
    void connectionEnded() { --m_connections; }
    // Logs a refusal; at most a few a minute, so a guest cannot flood the log.
    void logRefusal(const QByteArray& requestLine, const QString& reason);

private:
    void acceptConnections();

    GuestNetworkPolicy m_policy;
    QLocalServer* m_server = nullptr;
    int m_connections = 0;
    QElapsedTimer m_logWindow;
    int m_loggedInWindow = 0;
    int m_unloggedRefusals = 0;
};

#pragma once

#include "daemon/DaemonMessages.h"
#include "daemon/UnixSocket.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class DaemonTaskHost;

// The daemon's front door on "daemon.sock": one thread per connection
// reads frames, checks version and token, serves subscriptions and the
// shutdown itself and hands every task request to the host on the main
// thread, answering each with one response that echoes its correlation
// id. A subscribed connection stays open and receives the host's
// notifications through a writer of its own; replies and notifications to
// one connection never interleave (the connection's write lock).
class DaemonServer : public QObject {
    Q_OBJECT

public:
    // What one subscriber's notifications may hold unsent (queued, and the
    // one being written) before it is dropped and its connection closed.
    // A notification given to a subscriber with nothing unsent goes whole,
    // however large.
    static constexpr qint64 maxUnsentNotificationBytes = 4 << 20;

    // `socketPath` is "<data folder>/v2/daemon.sock".
    DaemonServer(DaemonTaskHost* host, QString token, QString socketPath, QObject* parent = nullptr);
    ~DaemonServer() override;

    const QString& socketPath() const;
    // Throws UnixSocketError when the socket cannot listen.
    void start();
    // Marks the server shutting down, drops every subscriber and removes
    // the socket file.
    void stop();
    // Any thread; never waits for a socket. A subscriber that would hold
    // more than maxUnsentNotificationBytes is dropped.
    void broadcast(const DaemonNotification& notification);
    // Answers and notifications that wait for the keyring's secrets to go
    // out (SecretRedaction's gate): what may quote the person goes only
    // once they are known, redacted with them.
    int heldOutCount() const;

    // Main thread, after a shutdown request was answered: stops every
    // task and the server, then calls this (the entry ends the process).
    std::function<void()> onShutdown;

    // Equal length and content, compared in constant time.
    static bool tokensMatch(const QString& given, const QString& expected);

    // What the connection threads share with the server.
    struct Shared;

private:
    void finishShutdown();

    QPointer<DaemonTaskHost> m_host;
    std::shared_ptr<Shared> m_shared;
};

#pragma once

#include "daemon/DaemonMessages.h"
#include "daemon/UnixSocket.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class DaemonTaskHost;

// What the daemon's socket admits at once.
struct DaemonConnectionLimits {
    // Open connections; past it the one idle longest gives way, or, when
    // none is idle, the new one is closed.
    int maxConnections = 64;
    // A connection that has sent nothing for this long while it owes a
    // request (one not subscribed, or one in the middle of a frame) is
    // closed. A subscriber that only listens is never idle.
    std::chrono::milliseconds idleLimit{30000};
    // A connection whose answers and notifications make no way out for this
    // long is closed.
    std::chrono::milliseconds writeLimit{10000};
    // What the frames whose token is not yet known may hold together;
    // the connection whose frame goes past it is closed.
    qint64 maxUnverifiedFrameBytes = 2 * qint64(UnixSocketConnection::maxFrameBody);
};

// The daemon's front door on "daemon.sock": one thread serves every
// connection from a poll loop (another accepts them). It reads frames as
// their bytes come, checks a frame's token as soon as it has arrived, before
// it takes the rest of the body, checks version and token again on the
// whole envelope, serves subscriptions and the shutdown itself and hands
// every task request to the host on the main thread, answering each with
// one response that echoes its correlation id. A connection reads no
// further request until its answer is out. A subscribed connection stays
// open and receives the host's notifications; replies and notifications to
// one connection go whole, one frame after another.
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
    DaemonServer(DaemonTaskHost* host, QString token, QString socketPath, DaemonConnectionLimits limits,
                 QObject* parent = nullptr);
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
    // What the connections' frame readers hold now, and the most they held
    // at once since start.
    qint64 frameBytesHeld() const;
    qint64 peakFrameBytesHeld() const;

    // Main thread, after a shutdown request was answered: stops every
    // task and the server, then calls this (the entry ends the process).
    std::function<void()> onShutdown;

    // Equal length and content, compared in constant time.
    static bool tokensMatch(const QString& given, const QString& expected);

    // What the connection loop shares with the server.
    struct Shared;

private:
    void finishShutdown();

    QPointer<DaemonTaskHost> m_host;
    std::shared_ptr<Shared> m_shared;
};

#pragma once

#include "core/CancelToken.h"
#include "core/ComponentError.h"
#include "integrations/EmailAccountConfig.h"

#include <QByteArray>
#include <QObject>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <coroutine>

enum class MailConnectionErrorCode {
    connectFailed,  // no TCP connection (refused, unknown host)
    tlsFailed,      // handshake or certificate check failed
    timedOut,       // connect or one read/write step over its limit
    closed,         // the peer closed the connection
    tooLarge,       // a line or response beyond its bound
    cancelled,
};

// What went wrong on the wire; the IMAP and SMTP clients turn it into
// their own errors.
class MailConnectionError : public ComponentError<MailConnectionErrorCode> {
public:
    using ComponentError::ComponentError;
};

// Limits and trust of one mail connection. Verification of the server's
// certificate always stays on; tests add their own CA to `tls`.
struct MailConnectionOptions {
    std::chrono::milliseconds connectTimeout{30000};
    // Silence allowed while one reply is awaited (each read, each write).
    std::chrono::milliseconds stepTimeout{60000};
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
};

// One TCP connection to a mail server, TLS from the first byte or after
// STARTTLS, read line by line with a time limit on every wait. Lives on
// the thread that made it; the clients await it step by step.
class MailConnection : public QObject {
    Q_OBJECT

public:
    MailConnection(QString host, quint16 port, MailTransportSecurity security, MailConnectionOptions options,
                   CancelToken cancel = {});
    ~MailConnection() override;

    // Connects (and, for implicit TLS, finishes the handshake).
    QCoro::Task<void> open();
    // Turns the plain connection into TLS after the server agreed to
    // STARTTLS; anything the server sent before the handshake is dropped.
    QCoro::Task<void> startTLS();
    QCoro::Task<void> write(QByteArray bytes);
    // One line with its CR LF (or bare LF); fails past `maxLength` bytes.
    QCoro::Task<QByteArray> readLine(qsizetype maxLength = 1 << 20);
    // Exactly `count` bytes (an IMAP literal).
    QCoro::Task<QByteArray> readExactly(qsizetype count);
    void close();

    bool isEncrypted() const;
    // True when the connected peer is a loopback address: the only place a
    // password may travel in clear.
    bool peerIsLoopback() const;
    const QString& host() const { return m_host; }

private:
    // Resumes the one waiting step (through the event loop, so the step
    // never runs inside the socket's own signal).
    void wake();
    struct ActivityAwaiter {
        MailConnection* connection;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiting) noexcept { connection->m_waiting = waiting; }
        void await_resume() const noexcept {}
    };
    QCoro::Task<void> waitForActivity(std::chrono::milliseconds limit, const char* step);
    void throwIfBroken();
    QCoro::Task<void> handshake();

    QString m_host;
    quint16 m_port;
    MailTransportSecurity m_security;
    MailConnectionOptions m_options;
    CancelToken m_cancel;
    CancelToken::Registration m_cancelRegistration;
    QSslSocket m_socket;
    QByteArray m_buffer;
    QString m_failure;  // first socket or TLS error seen
    bool m_tlsFailed = false;
    bool m_cancelled = false;
    std::coroutine_handle<> m_waiting;
    QTimer m_stepTimer;
    bool m_stepTimedOut = false;
};

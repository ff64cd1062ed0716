/*
 * Drives one mail socket as a chain of awaitable steps, each looping over "look at the socket, act
 * or fail, else wait". Socket signals, the step timer and cancellation all end in wake(), which
 * resumes the one coroutine parked in m_waiting; the resumed loop then looks at the state again,
 * because a wake carries no reason. There is a single m_waiting slot, so one step must finish
 * before the next begins. open() comes first, startTLS() is for connections opened in clear, and
 * both readers share m_buffer, which holds bytes received but not yet handed out.
 */
#include "integrations/email/MailConnection.h"

#include "core/SecretRedaction.h"

#include <QHostAddress>
#include <QPointer>

#include <coroutine>


MailConnection::MailConnection(QString host, quint16 port, MailTransportSecurity security,
                               MailConnectionOptions options, CancelToken cancel)
    : m_host(std::move(host)), m_port(port), m_security(security), m_options(std::move(options)),
      m_cancel(std::move(cancel))
{
    m_socket.setSslConfiguration(m_options.tls);
    // Set after the configuration, which carries a verify mode of its own and would otherwise
    // decide whether the certificate is checked.
    m_socket.setPeerVerifyMode(QSslSocket::VerifyPeer);
    auto poke = [this] { wake(); };
    // One handler serves all five signals, since the waiting loop finds out for itself what
    // changed. bytesWritten is needed as much as readyRead: without it write() would sleep until
    // its time limit.
    connect(&m_socket, &QSslSocket::connected, this, poke);
    connect(&m_socket, &QSslSocket::readyRead, this, poke);
    connect(&m_socket, &QSslSocket::encrypted, this, poke);
    connect(&m_socket, &QSslSocket::disconnected, this, poke);
    connect(&m_socket, &QSslSocket::bytesWritten, this, poke);
    // Keeps the first error text, as later ones are often just consequences of it. The text is not
    // thrown here but picked up by the step that finds the socket no longer connected.
    connect(&m_socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (m_failure.isEmpty())
            m_failure = m_socket.errorString();
        wake();
    });
    // Certificate errors replace any text noted so far, and m_tlsFailed makes the next
    // throwIfBroken() report them as tlsFailed. The errors are not ignored here, so Qt gives up
    // the handshake by itself.
    connect(&m_socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
        QStringList texts;
        for (const QSslError& error : errors)
            texts << error.errorString();
        m_tlsFailed = true;
        m_failure = texts.join(QStringLiteral("; "));
        wake();
    });
    m_stepTimer.setSingleShot(true);
    connect(&m_stepTimer, &QTimer::timeout, this, [this] {
        m_stepTimedOut = true;
        wake();
    });
    // The queued call has this object as its context, so Qt drops it if the connection is
    // destroyed before it runs. Aborting the socket and waking the step lets a long wait end at
    // once instead of at its time limit.
    m_cancelRegistration = m_cancel.onCancel([this] {
        // May come from another thread: hand it to ours.
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_cancelled = true;
                m_socket.abort();
                wake();
            },
            Qt::QueuedConnection);
    });
}

MailConnection::~MailConnection()
{
    // The callback captures this object, so it is unregistered before anything else is torn down.
    m_cancelRegistration.reset();
    m_socket.abort();
}

// Cancellation is tested first, because aborting the socket can leave errors behind that would
// hide the real cause. The token is asked directly as well, which catches a cancel whose queued
// call has not run yet.
void MailConnection::throwIfBroken()
{
    if (m_cancelled || m_cancel.isCancelled())
        throw MailConnectionError(MailConnectionErrorCode::cancelled, QStringLiteral("cancelled"));
    if (m_tlsFailed)
        throw MailConnectionError(MailConnectionErrorCode::tlsFailed, m_failure);
}

void MailConnection::wake()
{
    if (!m_waiting)
        return;
    // The handle is taken out before the resume is queued. Several signals may arrive before the
    // event loop gets to it, and a coroutine resumed twice for one suspension is undefined
    // behaviour; the later signals find m_waiting empty and return.
    const std::coroutine_handle<> waiting = std::exchange(m_waiting, {});
    // Stopped now and not on resumption: a timeout firing in between would set m_stepTimedOut and
    // turn real activity into a failure.
    m_stepTimer.stop();
    QMetaObject::invokeMethod(this, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
}

// Parks the calling step until the next wake() or until `limit` has passed. It returns on any
// activity, even one that does not help the caller, so it has to be called in a loop that tests
// its own condition. `step` is used for the error text alone.
QCoro::Task<void> MailConnection::waitForActivity(std::chrono::milliseconds limit, const char* step)
{
    m_stepTimedOut = false;
    m_stepTimer.start(limit);
    ActivityAwaiter awaiter{this};
    co_await awaiter;
    // Checked before the timeout flag, so a cancelled or TLS-failed connection is reported as
    // such.
    throwIfBroken();
    if (m_stepTimedOut)
        throw MailConnectionError(MailConnectionErrorCode::timedOut,
                                  QStringLiteral("no answer from %1 within %2 s (%3)")
                                      .arg(m_host)
                                      .arg(double(limit.count()) / 1000.0)
                                      .arg(QLatin1String(step)));
}

QCoro::Task<void> MailConnection::open()
{
    throwIfBroken();
    // Nothing goes to a mail server before the keyring's secrets are
    // known. Whoever opens the connection may be gone by then, and with it
    // the connection: nobody is resumed.
    if (!SecretRedaction::knownSecretsAreLoaded()) {
        // The guard is a local of the coroutine, so it can still be read when the object is gone.
        // Touching any member before this check would then be a use after free.
        const QPointer<MailConnection> self(this);
        co_await SecretRedaction::whenKnownSecretsLoaded();
        if (!self)
            co_await std::suspend_always{};
        throwIfBroken();
    }
    m_socket.connectToHost(m_host, m_port);
    // The limit covers the whole connect, not each wait. With 30000 ms allowed and a wake after
    // 12000 ms, the next wait gets 18000 ms.
    const auto deadline = std::chrono::steady_clock::now() + m_options.connectTimeout;
    while (m_socket.state() != QAbstractSocket::ConnectedState) {
        // connectToHost() has already moved the socket into host lookup, so being unconnected here
        // means that the attempt has ended.
        if (m_socket.state() == QAbstractSocket::UnconnectedState)
            throw MailConnectionError(MailConnectionErrorCode::connectFailed,
                                      QStringLiteral("cannot connect to %1:%2: %3")
                                          .arg(m_host)
                                          .arg(m_port)
                                          .arg(m_failure.isEmpty() ? QStringLiteral("no connection") : m_failure));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw MailConnectionError(MailConnectionErrorCode::timedOut,
                                      QStringLiteral("connection to %1:%2 timed out").arg(m_host).arg(m_port));
        co_await waitForActivity(left, "connect");
    }
    // For the other modes the connection is left in clear, and the client calls startTLS() when
    // its protocol allows it.
    if (m_security == MailTransportSecurity::implicitTLS)
        co_await handshake();
}

QCoro::Task<void> MailConnection::handshake()
{
    m_socket.startClientEncryption();
    // The handshake gets the full connect limit anew, whatever connecting has used up.
    const auto deadline = std::chrono::steady_clock::now() + m_options.connectTimeout;
    while (!m_socket.isEncrypted()) {
        if (m_socket.state() != QAbstractSocket::ConnectedState)
            throw MailConnectionError(MailConnectionErrorCode::tlsFailed,
                                      QStringLiteral("TLS handshake with %1 failed: %2")
                                          .arg(m_host, m_failure.isEmpty() ? QStringLiteral("connection closed")
                                                                           : m_failure));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw MailConnectionError(MailConnectionErrorCode::timedOut,
                                      QStringLiteral("TLS handshake with %1 timed out").arg(m_host));
        co_await waitForActivity(left, "TLS handshake");
    }
}

QCoro::Task<void> MailConnection::startTLS()
{
    // Bytes read before the handshake came in clear; nothing of them may
    // be trusted afterwards.
    m_buffer.clear();
    // The handshake starts sending at once, so the server's consent to STARTTLS must have been
    // read before this method is called.
    co_await handshake();
}

// Takes the bytes by value so that the coroutine owns them while suspended. Returning means that
// the socket's write queue has drained; whether the server accepted anything shows in its reply.
QCoro::Task<void> MailConnection::write(QByteArray bytes)
{
    throwIfBroken();
    if (m_socket.state() != QAbstractSocket::ConnectedState)
        throw MailConnectionError(MailConnectionErrorCode::closed, QStringLiteral("connection closed"));
    m_socket.write(bytes);
    while (m_socket.bytesToWrite() > 0) {
        if (m_socket.state() != QAbstractSocket::ConnectedState)
            throw MailConnectionError(MailConnectionErrorCode::closed, QStringLiteral("connection closed"));
        // Every wake starts a fresh step limit, so a large message may take longer than
        // stepTimeout in all as long as something keeps moving.
        co_await waitForActivity(m_options.stepTimeout, "write");
    }
}

// Hands out the first line and leaves the rest in m_buffer. With "250-a\r\n250 b\r\n" buffered,
// this call returns the first 7 bytes and the next call returns "250 b\r\n" without waiting.
QCoro::Task<QByteArray> MailConnection::readLine(qsizetype maxLength)
{
    for (;;) {
        m_buffer += m_socket.readAll();
        const qsizetype end = m_buffer.indexOf('\n');
        if (end >= 0) {
            QByteArray line = m_buffer.left(end + 1);
            m_buffer.remove(0, end + 1);
            co_return line;
        }
        // Reached when the buffer has no line end yet, which keeps an endless line from filling
        // the memory.
        if (m_buffer.size() > maxLength)
            throw MailConnectionError(MailConnectionErrorCode::tooLarge,
                                      QStringLiteral("server line longer than %1 bytes").arg(maxLength));
        throwIfBroken();
        // Comes after the read above, so a line that arrived just before the server closed is
        // still delivered.
        if (m_socket.state() != QAbstractSocket::ConnectedState && m_socket.bytesAvailable() == 0)
            throw MailConnectionError(MailConnectionErrorCode::closed, QStringLiteral("connection closed by server"));
        co_await waitForActivity(m_options.stepTimeout, "read");
    }
}

// Works on the same buffer as readLine(), so the two can be mixed freely: bytes that came in along
// with a line are counted first. A count of 0 returns an empty array without waiting.
QCoro::Task<QByteArray> MailConnection::readExactly(qsizetype count)
{
    for (;;) {
        m_buffer += m_socket.readAll();
        if (m_buffer.size() >= count) {
            QByteArray bytes = m_buffer.left(count);
            m_buffer.remove(0, count);
            co_return bytes;
        }
        throwIfBroken();
        if (m_socket.state() != QAbstractSocket::ConnectedState && m_socket.bytesAvailable() == 0)
            throw MailConnectionError(MailConnectionErrorCode::closed, QStringLiteral("connection closed by server"));
        co_await waitForActivity(m_options.stepTimeout, "read");
    }
}

void MailConnection::close()
{
    // Drops unsent bytes instead of waiting for them to go out.
    m_socket.abort();
}

bool MailConnection::isEncrypted() const
{
    return m_socket.isEncrypted();
}

// Looks at the address really connected to, not at the configured name. Without a connection the
// address is null and the answer is false.
bool MailConnection::peerIsLoopback() const
{
    return m_socket.peerAddress().isLoopback();
}

#include "gateway/PlatformSocket.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/SecretRedaction.h"

#include <QTimer>

PlatformSocket::PlatformSocket(QObject* parent) : QObject(parent) {}

PlatformSocket::~PlatformSocket()
{
    drop();
}

void PlatformSocket::open(const QUrl& url)
{
    drop();
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    m_socket = socket;
    connect(socket, &QWebSocket::connected, this, &PlatformSocket::opened);
    connect(socket, &QWebSocket::textMessageReceived, this, &PlatformSocket::textReceived);
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& data) {
        const QString text = QString::fromUtf8(data);
        // Bytes that are not UTF-8 come back with replacement characters.
        if (text.toUtf8() == data)
            emit textReceived(text);
    });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { finish(socket); });
    // A failure while connected is followed by disconnected(); one before
    // the connection stood may not be.
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, socket](QAbstractSocket::SocketError) {
        QTimer::singleShot(0, this, [this, socket = QPointer<QWebSocket>(socket)] {
            if (socket && socket->state() != QAbstractSocket::ConnectedState)
                finish(socket);
        });
    });
    if (SecretRedaction::knownSecretsAreLoaded()) {
        socket->open(url);
        return;
    }
    // Nothing goes to the platform before the keyring's secrets are known:
    // the socket opens then, unless it was dropped meanwhile.
    auto opening = [](QPointer<PlatformSocket> self, QPointer<QWebSocket> socket, QUrl url) -> QCoro::Task<void> {
        co_await SecretRedaction::whenKnownSecretsLoaded();
        if (self && socket && self->m_socket == socket)
            socket->open(url);
    };
    runDetached(opening(QPointer<PlatformSocket>(this), QPointer<QWebSocket>(socket), url), lcGateway,
                QStringLiteral("PlatformSocket: opening"));
}

bool PlatformSocket::isOpen() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

bool PlatformSocket::send(const QByteArray& text)
{
    if (!isOpen())
        return false;
    return m_socket->sendTextMessage(QString::fromUtf8(text)) > 0 || text.isEmpty();
}

void PlatformSocket::close(int code)
{
    if (!m_socket)
        return;
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        finish(m_socket);
    else
        // Qt takes only its enumeration, whose range stops at 1023: the code
        // stays a number in our code and becomes one only in this call.
        m_socket->close(static_cast<QWebSocketProtocol::CloseCode>(code));
}

void PlatformSocket::drop()
{
    if (!m_socket)
        return;
    QWebSocket* socket = m_socket;
    m_socket = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void PlatformSocket::finish(QWebSocket* socket)
{
    if (!socket || socket != m_socket)
        return;
    const int code = int(socket->closeCode());
    const QString reason = socket->closeReason();
    m_socket = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    emit ended(code, reason);
}

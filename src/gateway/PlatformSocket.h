#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWebSocket>

// The WebSocket of an adapter that receives over its own connection
// (Discord's gateway, Slack's Socket Mode). Each attempt opens a new
// socket; nothing of an earlier one arrives after that. Binary frames are
// read as UTF-8 text. Main thread.
class PlatformSocket : public QObject {
    Q_OBJECT

public:
    explicit PlatformSocket(QObject* parent = nullptr);
    ~PlatformSocket() override;

    // Opens a new socket; an earlier one is dropped without a word.
    void open(const QUrl& url);
    bool isOpen() const;
    // False when no socket is open.
    bool send(const QByteArray& text);
    // Closes the socket with a close code, which may be an application's
    // own (4000–4999); ended() follows.
    void close(int code = QWebSocketProtocol::CloseCodeGoingAway);
    // Lets the socket go without ended().
    void drop();

signals:
    void opened();
    void textReceived(const QString& text);
    // Once per socket: the peer closed it, the connection failed or broke.
    // `closeCode` is the peer's close code, 0 when there was none.
    void ended(int closeCode, const QString& reason);

private:
    void finish(QWebSocket* socket);

    QPointer<QWebSocket> m_socket;
};

#pragma once

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>

namespace mailtest {

// A scripted mail server on 127.0.0.1 for the edge cases a real server
// never shows: replies split across reads, a tag inside a literal,
// silence. It greets each connection, then hands every received line to
// the script, which answers with `send` (bytes written in separate parts,
// each after a pause, so the client reads them as separate arrivals).
class ScriptedPeer : public QObject {
public:
    using Script = std::function<void(ScriptedPeer&, const QByteArray& line)>;

    explicit ScriptedPeer(QList<QByteArray> greeting, Script script, const QHostAddress& address = QHostAddress::LocalHost)
        : m_greeting(std::move(greeting)), m_script(std::move(script))
    {
        m_server.listen(address, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                m_socket = socket;
                connect(socket, &QTcpSocket::readyRead, this, [this] { readLines(); });
                send(m_greeting);
            }
        });
    }

    quint16 port() const { return m_server.serverPort(); }
    const QList<QByteArray>& received() const { return m_received; }

    void send(const QList<QByteArray>& parts, int pauseMs = 30)
    {
        int delay = 0;
        for (const QByteArray& part : parts) {
            QTimer::singleShot(delay, this, [this, part] {
                if (m_socket)
                    m_socket->write(part);
            });
            delay += pauseMs;
        }
    }
    void closeConnection()
    {
        if (m_socket)
            m_socket->disconnectFromHost();
    }

private:
    void readLines()
    {
        m_pending += m_socket->readAll();
        qsizetype end;
        while ((end = m_pending.indexOf('\n')) >= 0) {
            const QByteArray line = m_pending.left(end + 1);
            m_pending.remove(0, end + 1);
            m_received << line;
            m_script(*this, line);
        }
    }

    QTcpServer m_server;
    QPointer<QTcpSocket> m_socket;
    QByteArray m_pending;
    QList<QByteArray> m_greeting;
    Script m_script;
    QList<QByteArray> m_received;
};

}  // namespace mailtest

#pragma once

#include "daemon/DaemonMessages.h"
#include "daemon/UnixSocket.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// A client of the daemon's socket in the real frame format. Waiting reads
// keep this process's event loop turning, so a fake provider served from
// the test answers the daemon meanwhile.
class DaemonClient {
public:
    explicit DaemonClient(const QString& socketPath)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socketPath);
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~DaemonClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    DaemonClient(const DaemonClient&) = delete;
    DaemonClient& operator=(const DaemonClient&) = delete;

    bool isConnected() const { return m_fd >= 0; }

    void sendBytes(const QByteArray& bytes)
    {
        if (m_fd >= 0)
            (void)::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    }

    QUuid send(const DaemonRequest& request, const std::optional<QString>& token, qint64 version = 1)
    {
        DaemonEnvelope envelope;
        envelope.protocolVersion = version;
        envelope.token = token;
        envelope.correlationID = QUuid::createUuid();
        envelope.request = request;
        sendBytes(encodeDaemonFrame(envelope));
        return envelope.correlationID;
    }

    // The next envelope, or nothing when the daemon closed the connection
    // or none came in time.
    std::optional<DaemonEnvelope> read(int timeoutMs = 10000)
    {
        const std::optional<QByteArray> body = readFrame(timeoutMs);
        if (!body)
            return std::nullopt;
        return daemonJSONDecoder().decode(*body);
    }

    // Reads until an envelope matches, keeping what it passed over.
    std::optional<DaemonEnvelope> readUntil(const std::function<bool(const DaemonEnvelope&)>& wanted, int timeoutMs = 20000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            const std::optional<DaemonEnvelope> next = read(int(std::max<qint64>(1, deadline.remainingTime())));
            if (!next)
                return std::nullopt;
            seen.append(*next);
            if (wanted(*next))
                return next;
        }
        return std::nullopt;
    }

    // True when the daemon ended the connection (end of stream).
    bool closedByPeer(int timeoutMs = 5000)
    {
        m_closed = false;
        readFrame(timeoutMs);
        return m_closed;
    }

    // Whether bytes (or the end of the stream) wait to be read now.
    bool hasUnread() const
    {
        pollfd fd{m_fd, POLLIN, 0};
        return m_fd >= 0 && ::poll(&fd, 1, 0) > 0;
    }

    // Whether the daemon has taken every byte sent so far (or the
    // connection ended), so that what is sent next reaches it as a read of
    // its own.
    bool sentBytesTaken() const
    {
        int unread = 0;
        return m_fd < 0 || ::ioctl(m_fd, TIOCOUTQ, &unread) != 0 || unread == 0;
    }

    QList<DaemonEnvelope> seen;

private:
    std::optional<QByteArray> readFrame(int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        auto readExactly = [&](char* into, qsizetype count) {
            qsizetype done = 0;
            while (done < count) {
                if (deadline.hasExpired())
                    return false;
                pollfd fd{m_fd, POLLIN, 0};
                if (::poll(&fd, 1, 10) <= 0) {
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                    continue;
                }
                const ssize_t got = ::recv(m_fd, into + done, size_t(count - done), 0);
                if (got <= 0) {
                    m_closed = true;
                    return false;
                }
                done += got;
            }
            return true;
        };
        if (m_fd < 0)
            return std::nullopt;
        unsigned char header[4];
        if (!readExactly(reinterpret_cast<char*>(header), 4))
            return std::nullopt;
        const quint32 length = (quint32(header[0]) << 24) | (quint32(header[1]) << 16) | (quint32(header[2]) << 8) | header[3];
        QByteArray body(qsizetype(length), Qt::Uninitialized);
        if (!readExactly(body.data(), body.size()))
            return std::nullopt;
        return body;
    }

    int m_fd = -1;
    bool m_closed = false;
};

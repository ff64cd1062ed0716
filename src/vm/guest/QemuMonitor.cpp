/*
 * Speaks QEMU's line-based JSON protocol over a local socket. Incoming bytes are cut at line
 * breaks and sorted into two queues, one for answers and one for events; the coroutines take from
 * these and sleep on messageArrived while theirs is empty. Answers are paired with commands by
 * order alone, so one execute() must finish before the next starts. Each coroutine guards itself
 * with a QPointer, since the monitor can be destroyed while it sleeps.
 */
#include "vm/guest/QemuMonitor.h"

#include "core/SignalWait.h"

#include <QJsonDocument>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace {

// Zero or negative once time is up; the cast drops fractions, so 0.6 ms left counts as 0 and ends
// the wait.
std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

} // namespace

QemuMonitor::QemuMonitor(int fd, QObject* parent) : QObject(parent), m_socket(new QLocalSocket(this))
{
    m_socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite);
    connect(m_socket, &QLocalSocket::readyRead, this, &QemuMonitor::readMessages);
    // A closed socket wakes the sleepers too, so they recheck its state at once instead of sitting
    // out their limit.
    connect(m_socket, &QLocalSocket::disconnected, this, &QemuMonitor::messageArrived);
}

QemuMonitor::~QemuMonitor()
{
    if (m_socket)
        m_socket->abort();
}

void QemuMonitor::readMessages()
{
    m_buffer.append(m_socket->readAll());
    bool arrived = false;
    // One read can hold several messages or part of one. After `{"return":{}}`, a line break and
    // `{"ev`, one answer is queued and the last four bytes wait for the next read.
    for (qsizetype end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n')) {
        const QJsonObject message = QJsonDocument::fromJson(m_buffer.left(end)).object();
        m_buffer.remove(0, end + 1);
        if (message.contains(QLatin1String("event")))
            m_events.push_back(message);
        else if (message.contains(QLatin1String("return")) || message.contains(QLatin1String("error")))
            m_answers.push_back(message);
        else
            continue;  // the greeting
        arrived = true;
    }
    // A runaway line is no message of QEMU's.
    if (m_buffer.size() > (1 << 20))
        m_buffer.clear();
    // Sent once per batch, without saying which queue grew, so each waiter rechecks its own.
    if (arrived)
        emit messageArrived();
}

// True means the line was handed over, not that QEMU answered it.
bool QemuMonitor::send(const QJsonObject& request, int fd)
{
    const QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
    if (fd < 0) {
        m_socket->write(line);
        return m_socket->flush() || m_socket->bytesToWrite() == 0;
    }
    // A descriptor rides along with the line's bytes; the socket's own
    // buffer is empty here, every earlier command having been answered.
    iovec data{const_cast<char*>(line.constData()), size_t(line.size())};
    // Aligned because a cmsghdr is written into it. The kernel gives QEMU its own duplicate of the
    // descriptor, so the caller still has to close `fd`.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof(int));
    ssize_t sent = -1;
    do {
        // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which by default ends
        // the process.
        sent = ::sendmsg(int(m_socket->socketDescriptor()), &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == line.size();
}

QCoro::Task<std::optional<QJsonObject>> QemuMonitor::nextAnswer(std::chrono::steady_clock::time_point deadline)
{
    QPointer<QemuMonitor> self(this);
    // Any event wakes this loop as well, so the time left is worked out anew: with 500 ms allowed
    // and an event after 200, it sleeps 300 more.
    while (m_answers.empty() && m_socket && m_socket->state() == QLocalSocket::ConnectedState) {
        const auto remaining = leftUntil(deadline);
        if (remaining.count() <= 0)
            break;
        co_await SignalWait(this, &QemuMonitor::messageArrived).within(remaining);
        if (!self)
            co_return std::nullopt;
    }
    if (m_answers.empty())
        co_return std::nullopt;
    QJsonObject message = m_answers.front();
    m_answers.pop_front();
    co_return message;
}

// The strings and objects come by value to outlive suspension; `error` and `fd` must stay valid
// until the task ends. One deadline covers negotiation and command: if the first takes 300 of 1000
// ms, 700 remain.
QCoro::Task<std::optional<QJsonObject>> QemuMonitor::execute(QString command, QJsonObject arguments,
                                                             std::chrono::milliseconds limit, QString* error, int fd)
{
    QPointer<QemuMonitor> self(this);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    QString why;
    std::optional<QJsonObject> reply;
    if (!m_socket || m_socket->state() != QLocalSocket::ConnectedState) {
        why = QStringLiteral("QEMU's monitor is closed");
    } else {
        // QMP refuses other commands until qmp_capabilities succeeds. A failed try leaves the flag
        // unset, so the next call negotiates again.
        if (!m_negotiated) {
            send(QJsonObject{{QStringLiteral("execute"), QStringLiteral("qmp_capabilities")}});
            const std::optional<QJsonObject> negotiated = co_await nextAnswer(deadline);
            if (!self)
                co_return std::nullopt;
            m_negotiated = negotiated && negotiated->contains(QLatin1String("return"));
        }
        if (!m_negotiated) {
            why = QStringLiteral("QEMU's monitor did not answer");
        } else {
            QJsonObject request{{QStringLiteral("execute"), command}};
            if (!arguments.isEmpty())
                request.insert(QStringLiteral("arguments"), arguments);
            if (send(request, fd)) {
                reply = co_await nextAnswer(deadline);
                if (!self)
                    co_return std::nullopt;
            }
            if (!reply)
                why = QStringLiteral("QEMU did not answer %1").arg(command);
            else if (reply->contains(QLatin1String("error")))
                why = reply->value(QLatin1String("error")).toObject().value(QLatin1String("desc")).toString();
        }
    }
    if (!why.isEmpty()) {
        if (error)
            *error = why;
        co_return std::nullopt;
    }
    // An empty object is still success; a "return" that is no object, such as a list, also comes
    // back empty.
    co_return reply->value(QLatin1String("return")).toObject();
}

QCoro::Task<std::optional<QJsonObject>> QemuMonitor::nextEvent(QString name, std::chrono::milliseconds limit)
{
    QPointer<QemuMonitor> self(this);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Events ahead of the match are dropped: waiting for B with A, B, C queued discards A and
        // keeps C. The queue is read before limit and socket state, so events already received are
        // found even after a disconnect.
        while (!m_events.empty()) {
            const QJsonObject event = m_events.front();
            m_events.pop_front();
            if (event.value(QLatin1String("event")).toString() == name)
                co_return event.value(QLatin1String("data")).toObject();
        }
        const auto remaining = leftUntil(deadline);
        if (remaining.count() <= 0 || !m_socket || m_socket->state() != QLocalSocket::ConnectedState)
            co_return std::nullopt;
        co_await SignalWait(this, &QemuMonitor::messageArrived).within(remaining);
        if (!self)
            co_return std::nullopt;
    }
}

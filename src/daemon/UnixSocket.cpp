/*
 * Carries length-prefixed frames over Unix-domain stream sockets. The server's accept thread waits
 * on the listening socket and on a wake pipe, checks the user of each peer and passes the
 * connection to the handler. Reading goes through FrameReader, which keeps its place between calls
 * and so serves both blocking and polled streams; readFrame() is the blocking loop around it.
 * Writers share one lock per connection, and a failed write shuts the connection down. Failures in
 * the socket layer are thrown as UnixSocketError, while an oversized outgoing frame is a
 * DaemonError.
 */
#include "daemon/UnixSocket.h"

#include "core/Logging.h"
#include "daemon/DaemonMessages.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

QString errorText(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

// A client that stops reading must not hold a writer for ever: a write that
// makes no progress for this long fails, and the connection is dropped.
constexpr int kWriteTimeoutSeconds = 10;

} // namespace

// MARK: UnixSocketError

UnixSocketError::UnixSocketError(Code code, QString description)
    : m_code(code), m_description(std::move(description)), m_what(m_description.toUtf8())
{
}

UnixSocketError UnixSocketError::withErrno(Code code, int errorNumber, const QString& path)
{
    const QString text = errorText(errorNumber);
    // The path appears in the text for bind and connect alone; for other codes it is ignored.
    switch (code) {
    case Code::socketCreateFailed: return {code, u"socket() failed: "_s + text};
    case Code::bindFailed: return {code, u"bind("_s + path + u") failed: "_s + text};
    case Code::listenFailed: return {code, u"listen() failed: "_s + text};
    case Code::connectFailed: return {code, u"connect("_s + path + u") failed: "_s + text};
    case Code::readFailed: return {code, u"read() failed: "_s + text};
    case Code::writeFailed: return {code, u"write() failed: "_s + text};
    default: return {code, text};
    }
}

UnixSocketError UnixSocketError::frameTooLarge(quint64 length)
{
    return {Code::frameTooLarge, u"Frame size %1 exceeds the configured maximum"_s.arg(length)};
}

UnixSocketError UnixSocketError::pathTooLong(const QString& path)
{
    return {Code::pathTooLong,
            u"Socket path '%1' is longer than %2 bytes (sun_path limit)"_s.arg(path).arg(UnixSocketServer::maxPathBytes())};
}

UnixSocketError UnixSocketError::peerClosed()
{
    return {Code::peerClosed, u"Peer closed the connection"_s};
}

UnixSocketError UnixSocketError::truncatedFrame()
{
    return {Code::truncatedFrame, u"Stream ended in the middle of a frame"_s};
}

// MARK: UnixSocketConnection

UnixSocketConnection::UnixSocketConnection(int fd) : m_fd(fd)
{
    // On a blocking socket a send that hits this timeout without progress fails with EAGAIN, which
    // writeAll() treats as an error and writeSome() reports as 0.
    const timeval timeout{kWriteTimeoutSeconds, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

UnixSocketConnection::~UnixSocketConnection()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void UnixSocketConnection::close()
{
    // This lock is separate from m_writeLock: close() can then cut off a writer blocked in send,
    // and the write methods can call it while holding their own lock.
    std::lock_guard guard(m_closeLock);
    if (m_closed)
        return;
    m_closed = true;
    // Wakes a reader blocked in recv on another thread; the descriptor
    // stays ours until the object goes.
    ::shutdown(m_fd, SHUT_RDWR);
}

bool UnixSocketConnection::isClosed() const
{
    std::lock_guard guard(m_closeLock);
    return m_closed;
}

// MARK: FrameReader

FrameReader::Progress FrameReader::readSome(int fd)
{
    char* into = nullptr;
    size_t room = 0;
    // The header may come in pieces, such as 3 bytes and then 1; m_headerGot keeps the place
    // between calls.
    if (m_headerGot < 4) {
        into = reinterpret_cast<char*>(m_header) + m_headerGot;
        room = size_t(4 - m_headerGot);
    } else {
        // The buffer doubles as the body comes, from a small first piece,
        // up to the declared length and no further.
        if (m_got == m_body.size()) {
            // A declared length of 10000 gives buffers of 4096, 8192 and then 10000 bytes, each
            // allocated only when the one before is full.
            const qsizetype size = std::min<qsizetype>(qsizetype(m_length), std::max<qsizetype>(4096, m_body.size() * 2));
            // Allocated at that size: resize() would add a growth of its own.
            QByteArray grown(size, Qt::Uninitialized);
            if (m_got > 0)
                std::memcpy(grown.data(), m_body.constData(), size_t(m_got));
            m_body = std::move(grown);
        }
        into = m_body.data() + m_got;
        room = size_t(m_body.size() - m_got);
    }
    ssize_t got = 0;
    do {
        got = ::recv(fd, into, room, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return Progress::none;
        throw UnixSocketError::withErrno(UnixSocketError::Code::readFailed, errno);
    }
    if (got == 0) {
        // A peer gone before the body's first byte counts as closed, one
        // gone within the header or the body as a cut frame.
        if (m_headerGot == 0 || (m_headerGot == 4 && m_got == 0))
            throw UnixSocketError::peerClosed();
        throw UnixSocketError::truncatedFrame();
    }
    if (m_headerGot < 4) {
        m_headerGot += int(got);
        if (m_headerGot < 4)
            return Progress::some;
        // The bytes 00 00 01 2C give 300. Each byte is widened to unsigned first, since shifting a
        // promoted int by 24 could reach its sign bit.
        m_length = (quint32(m_header[0]) << 24) | (quint32(m_header[1]) << 16) | (quint32(m_header[2]) << 8)
            | quint32(m_header[3]);
        // Checked as soon as the header is whole, before any of the body is allocated.
        if (m_length > m_maxBody)
            throw UnixSocketError::frameTooLarge(m_length);
    } else {
        m_got += got;
    }
    // A declared length of zero completes right here with the header, without waiting for a body.
    return m_got == qsizetype(m_length) ? Progress::frameComplete : Progress::some;
}

QByteArray FrameReader::takeBody()
{
    m_body.resize(m_got);
    // Leaves m_body empty, so with m_got at 0 the next frame starts again from the small first
    // buffer.
    QByteArray body = std::exchange(m_body, QByteArray());
    m_headerGot = 0;
    m_length = 0;
    m_got = 0;
    return body;
}

// MARK: UnixSocketConnection (reading)

QByteArray UnixSocketConnection::readFrame(quint32 maxBody)
{
    // A fresh reader for each call loses nothing, because a reader never takes bytes beyond its
    // own frame. This needs a blocking descriptor: on a non-blocking one the loop would spin on
    // Progress::none.
    FrameReader reader(maxBody);
    while (reader.readSome(m_fd) != FrameReader::Progress::frameComplete) {
    }
    return reader.takeBody();
}

void UnixSocketConnection::setNonBlocking()
{
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
}

qsizetype UnixSocketConnection::writeSome(const char* bytes, qsizetype count)
{
    // The lock covers this one call, not a whole frame. A caller that sends a frame in pieces has
    // to keep other writers out until the last piece is gone.
    std::lock_guard guard(m_writeLock);
    for (;;) {
        // MSG_NOSIGNAL turns a write to a vanished peer into EPIPE; without it SIGPIPE would by
        // default end the process.
        const ssize_t wrote = ::send(m_fd, bytes, size_t(count), MSG_NOSIGNAL);
        if (wrote >= 0)
            return wrote;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        // Saved first, because the shutdown inside close() can overwrite errno.
        const int error = errno;
        close();
        throw UnixSocketError::withErrno(UnixSocketError::Code::writeFailed, error);
    }
}

void UnixSocketConnection::writeAll(const QByteArray& bytes)
{
    // Held until the last byte is sent, so that another thread's frame cannot land in the middle
    // of this one.
    std::lock_guard guard(m_writeLock);
    qsizetype done = 0;
    while (done < bytes.size()) {
        // send may take just part of the bytes, so each round continues from where the last one
        // ended.
        const ssize_t wrote = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            // EAGAIN is not retried here: on a blocking socket it means the send timeout ran out.
            const int error = errno;
            // What follows part of a frame would be read as the rest of it:
            // the stream ends here.
            close();
            throw UnixSocketError::withErrno(UnixSocketError::Code::writeFailed, error);
        }
        done += wrote;
    }
}

// MARK: UnixSocketServer

UnixSocketServer::UnixSocketServer(QString path) : m_path(std::move(path)) {}

UnixSocketServer::~UnixSocketServer()
{
    stop();
}

qsizetype UnixSocketServer::maxPathBytes()
{
    // One byte is kept for the terminating NUL.
    return qsizetype(sizeof(sockaddr_un::sun_path)) - 1;
}

void UnixSocketServer::start(AcceptHandler onAccept)
{
    if (m_listening)
        return;
    m_onAccept = std::move(onAccept);
    // bind refuses a path that already exists, so a socket file left by an earlier run is removed
    // first.
    const QByteArray pathBytes = QFile::encodeName(m_path);
    ::unlink(pathBytes.constData());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw UnixSocketError::withErrno(UnixSocketError::Code::socketCreateFailed, errno);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Has to come before the memcpy below, which would otherwise run past sun_path.
    if (pathBytes.size() > maxPathBytes()) {
        ::close(fd);
        throw UnixSocketError::pathTooLong(m_path);
    }
    // Zeroed, so the copied path is followed by its NUL.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, pathBytes.constData(), size_t(pathBytes.size()));
    // The file is created owner-only: there is no moment in which another
    // user could connect before the permissions are narrowed.
    const mode_t previousMask = ::umask(0177);
    // With the mask at 0177 the file gets at most 0777 & ~0177 = 0600. The mask belongs to the
    // whole process, so it is put back straight after.
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Kept aside because the calls that follow may change errno before the error is built.
    const int bindError = errno;
    ::umask(previousMask);
    if (bound != 0) {
        ::close(fd);
        throw UnixSocketError::withErrno(UnixSocketError::Code::bindFailed, bindError, m_path);
    }
    ::chmod(pathBytes.constData(), 0600);
    if (::listen(fd, 16) != 0) {
        const int listenError = errno;
        ::close(fd);
        ::unlink(pathBytes.constData());
        throw UnixSocketError::withErrno(UnixSocketError::Code::listenFailed, listenError);
    }
    // The pipe lets stop() wake the accept thread, whose poll has no timeout. A failure here is
    // reported as listenFailed, and the socket and its file are removed as above.
    if (::pipe2(m_wakePipe, O_CLOEXEC) != 0) {
        const int pipeError = errno;
        ::close(fd);
        ::unlink(pathBytes.constData());
        throw UnixSocketError::withErrno(UnixSocketError::Code::listenFailed, pipeError);
    }
    // Set once nothing more can fail in the socket setup, so a start() that threw there can be
    // tried again. The descriptors must be in place before the thread starts, since it reads them
    // without a lock.
    m_listenFD = fd;
    m_listening = true;
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

void UnixSocketServer::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFD, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            qCCritical(lcAssistant, "UnixSocketServer.accept failed: %s", std::strerror(errno));
            return;
        }
        // Looked at before the listening socket, so a stop request wins over connections still
        // waiting.
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        // SOCK_CLOEXEC keeps the connection from being inherited by programs the daemon executes.
        const int client = ::accept4(m_listenFD, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)
                qCCritical(lcAssistant, "UnixSocketServer.accept failed: %s", std::strerror(errno));
            continue;
        }
        // Only processes of this user may talk to the daemon, whatever
        // the file's permissions say.
        ucred peer{};
        socklen_t peerSize = sizeof peer;
        // A failed lookup is refused as well; peer is zeroed, so the log then normally shows uid
        // 0.
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 || peer.uid != ::geteuid()) {
            qCWarning(lcAssistant, "UnixSocketServer: refused a connection from uid %u", unsigned(peer.uid));
            ::close(client);
            continue;
        }
        // The connection owns the descriptor from here, and it is closed when the last shared
        // pointer goes, at once if there is no handler. The handler runs on this thread: while it
        // blocks, no other client is accepted and stop() waits, and it must not call stop()
        // itself, which would join its own thread.
        auto connection = std::make_shared<UnixSocketConnection>(client);
        if (m_onAccept)
            m_onAccept(std::move(connection));
    }
}

void UnixSocketServer::stop()
{
    // The exchange lets one caller alone do the teardown, so a stop() followed by the destructor
    // closes nothing twice.
    if (!m_listening.exchange(false))
        return;
    const char wake = 1;
    (void)::write(m_wakePipe[1], &wake, 1);
    // The thread polls these descriptors, so it has to end before they are closed and their
    // numbers can be reused. Connections already handed out are not touched.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    ::close(m_listenFD);
    m_listenFD = -1;
    ::close(m_wakePipe[0]);
    ::close(m_wakePipe[1]);
    m_wakePipe[0] = m_wakePipe[1] = -1;
    ::unlink(QFile::encodeName(m_path).constData());
}

// MARK: Frames

QByteArray frameFromJson(const QByteArray& json)
{
    // Tested at full width before the size is narrowed to 32 bits.
    if (quint64(json.size()) > UnixSocketConnection::maxFrameBody)
        throw DaemonError(DaemonErrorCode::invalidPayload, u"Frame exceeds max size"_s);
    const quint32 length = quint32(json.size());
    QByteArray frame;
    frame.reserve(json.size() + 4);
    // Most significant byte first, as readSome() expects: 70000 bytes of JSON give the prefix 00
    // 01 11 70.
    frame.append(char((length >> 24) & 0xff));
    frame.append(char((length >> 16) & 0xff));
    frame.append(char((length >> 8) & 0xff));
    frame.append(char(length & 0xff));
    frame.append(json);
    return frame;
}

QByteArray encodeDaemonFrame(const DaemonEnvelope& envelope)
{
    return frameFromJson(daemonJSONEncoder().encode(envelope));
}

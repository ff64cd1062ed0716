#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

struct DaemonEnvelope;

// The errors of the daemon's socket layer, each with its fixed text.
class UnixSocketError : public std::exception {
public:
    enum class Code {
        socketCreateFailed,
        bindFailed,
        listenFailed,
        connectFailed,
        readFailed,
        writeFailed,
        frameTooLarge,
        pathTooLong,
        peerClosed,
        truncatedFrame,
    };

    static UnixSocketError withErrno(Code code, int errorNumber, const QString& path = {});
    static UnixSocketError frameTooLarge(quint64 length);
    static UnixSocketError pathTooLong(const QString& path);
    static UnixSocketError peerClosed();
    static UnixSocketError truncatedFrame();

    Code code() const { return m_code; }
    const QString& description() const { return m_description; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    UnixSocketError(Code code, QString description);
    Code m_code;
    QString m_description;
    QByteArray m_what;
};

// Reads one length-prefixed frame (4 big-endian bytes of length, then the
// body) as its bytes come, from a blocking or a non-blocking stream. What
// it holds grows with what arrived, never with what a header declares: a
// peer that declares 16 MiB and sends nothing costs nothing.
class FrameReader {
public:
    // The largest frame body: 16 MiB.
    static constexpr quint32 maxFrameBody = 16 * 1024 * 1024;

    enum class Progress { none, some, frameComplete };

    explicit FrameReader(quint32 maxBody = maxFrameBody) : m_maxBody(maxBody) {}

    // One read at most. `none`: nothing to read now (a non-blocking stream).
    // Throws UnixSocketError: peerClosed when the stream ends between frames
    // or before a body's first byte, truncatedFrame when it ends inside one,
    // frameTooLarge for a length over the bound, readFailed.
    Progress readSome(int fd);

    // Nothing of a frame has come yet.
    bool isAtBoundary() const { return m_headerGot == 0; }
    bool hasHeader() const { return m_headerGot == 4; }
    QByteArrayView bodySoFar() const { return {m_body.constData(), m_got}; }
    // The whole body, once readSome said frameComplete; the reader starts
    // on the next frame.
    QByteArray takeBody();
    // What the reader holds allocated now.
    qint64 heldBytes() const { return m_body.capacity(); }

private:
    quint32 m_maxBody;
    unsigned char m_header[4] = {};
    int m_headerGot = 0;
    quint32 m_length = 0;
    QByteArray m_body;
    qsizetype m_got = 0;
};

// One accepted connection. It owns its descriptor; close() shuts the
// connection down at once (a thread blocked reading it wakes up with the
// end of the stream) and the descriptor itself is released with the object,
// so it is never reused while another thread may still touch it. Whole
// writes hold the connection's write lock, so frames written from several
// threads never interleave.
class UnixSocketConnection {
public:
    static constexpr quint32 maxFrameBody = FrameReader::maxFrameBody;

    explicit UnixSocketConnection(int fd);
    ~UnixSocketConnection();
    UnixSocketConnection(const UnixSocketConnection&) = delete;
    UnixSocketConnection& operator=(const UnixSocketConnection&) = delete;

    int fd() const { return m_fd; }
    // Blocks for the next frame's body; throws UnixSocketError.
    QByteArray readFrame(quint32 maxBody = maxFrameBody);
    // Writes every byte, or throws writeFailed with the connection closed.
    void writeAll(const QByteArray& bytes);
    void writeData(const QByteArray& frame) { writeAll(frame); }
    // For a non-blocking descriptor: writes what the socket takes now and
    // says how much (0 when it takes nothing); a failed write closes the
    // connection and throws writeFailed, as writeAll does.
    qsizetype writeSome(const char* bytes, qsizetype count);
    void setNonBlocking();
    void close();
    bool isClosed() const;

private:
    const int m_fd;
    mutable std::mutex m_closeLock;
    bool m_closed = false;
    std::mutex m_writeLock;
};

// A listening Unix-domain stream socket at a path, owner-only (0600), that
// accepts only connections from processes of its own user and hands each to
// the handler on its accept thread.
class UnixSocketServer {
public:
    using AcceptHandler = std::function<void(std::shared_ptr<UnixSocketConnection>)>;

    explicit UnixSocketServer(QString path);
    ~UnixSocketServer();
    UnixSocketServer(const UnixSocketServer&) = delete;
    UnixSocketServer& operator=(const UnixSocketServer&) = delete;

    const QString& path() const { return m_path; }
    bool isListening() const { return m_listening; }
    // Replaces a stale file at the path, binds, listens and starts
    // accepting. Already listening: returns, keeping the first handler.
    // Throws UnixSocketError.
    void start(AcceptHandler onAccept);
    // Stops accepting and removes the socket file.
    void stop();

    // The longest path that fits the address (107 bytes on Linux).
    static qsizetype maxPathBytes();

private:
    void acceptLoop();

    const QString m_path;
    int m_listenFD = -1;
    int m_wakePipe[2] = {-1, -1};
    AcceptHandler m_onAccept;
    std::atomic<bool> m_listening = false;
    std::thread m_acceptThread;
};

// The frame of one envelope: its JSON length as 4 big-endian bytes, then
// the JSON. Throws DaemonError invalidPayload "Frame exceeds max size"
// above 16 MiB, and whatever the encoder throws.
QByteArray encodeDaemonFrame(const DaemonEnvelope& envelope);
QByteArray frameFromJson(const QByteArray& json);

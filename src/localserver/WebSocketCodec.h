#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// The server's side of the WebSocket wire: the answer to an upgrade, and
// frames read and written. Client frames come masked; the server's go
// unmasked.
namespace websocket {

enum Opcode : quint8 {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

// Close codes the server sends.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseInvalidData = 1007;
inline constexpr int kClosePolicyViolated = 1008;
inline constexpr int kCloseTooBig = 1009;
inline constexpr int kCloseTryAgainLater = 1013;

// The Sec-WebSocket-Accept value for a request's Sec-WebSocket-Key.
QByteArray acceptKey(const QByteArray& key);
// The 101 answer that opens the session.
QByteArray upgradeResponse(const QByteArray& key);

// One unmasked, final frame.
QByteArray frame(Opcode opcode, QByteArrayView payload);
// A close frame with its code and reason (cut to what a control frame holds).
QByteArray closeFrame(int code, const QString& reason);

// What the reader gives, one at a time.
struct Event {
    enum class Kind {
        message,  // a whole text or binary message, its fragments joined
        ping,
        pong,
        close,    // the peer's close: `code` (1005 when it gave none) and `payload` its reason
    };
    Kind kind = Kind::message;
    bool isText = false;
    QByteArray payload;
    int code = 0;
};

// Reads a client's frames as their bytes come. A peer that breaks the
// protocol, or sends a message over the limit, gets an error: the code
// to close with, after which the reader gives nothing more.
class FrameReader {
public:
    explicit FrameReader(qsizetype maxMessageBytes) : m_maxMessageBytes(maxMessageBytes) {}

    void setMaxMessageBytes(qsizetype bytes) { m_maxMessageBytes = bytes; }
    void append(QByteArrayView bytes) { m_buffer.append(bytes); }
    // The next event whose bytes are all here.
    std::optional<Event> next();
    std::optional<int> error() const { return m_error; }
    // Bytes held: those not yet read as a frame, and the message so far.
    qsizetype held() const { return m_buffer.size() - m_offset + m_message.size(); }

private:
    std::optional<Event> fail(int code);

    qsizetype m_maxMessageBytes;
    QByteArray m_buffer;
    qsizetype m_offset = 0;  // where the next frame begins in m_buffer
    QByteArray m_message;    // a fragmented message's frames so far
    std::optional<bool> m_messageIsText;
    std::optional<int> m_error;
};

} // namespace websocket

/*
 * Writes the server's side of the WebSocket handshake and its frames, and cuts a client's byte
 * stream into events. Bytes go in through append(), and next() is called until it gives nothing;
 * error() then tells a broken session from one that waits for more bytes. m_offset walks through
 * m_buffer, while the fragments of an open message gather in m_message. The first error drops what
 * is held and stays set.
 */
#include "localserver/WebSocketCodec.h"

#include "localserver/HttpCodec.h"

#include <QCryptographicHash>
#include <QtEndian>

namespace websocket {

QByteArray acceptKey(const QByteArray& key)
{
    // The fixed text is the one the WebSocket standard appends to the key. The raw hash bytes are
    // encoded, not their hex form.
    return QCryptographicHash::hash(key.trimmed() + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
        .toBase64();
}

QByteArray upgradeResponse(const QByteArray& key)
{
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
           + acceptKey(key) + "\r\n\r\n";
}

QByteArray frame(Opcode opcode, QByteArrayView payload)
{
    QByteArray bytes;
    // The longest head is 10 bytes: two, and eight of length.
    bytes.reserve(payload.size() + 10);
    bytes.append(char(0x80 | opcode));
    const quint64 size = quint64(payload.size());
    // The shortest form that fits is used: 125 is one byte, 300 goes out as 7E 01 2C, and sizes
    // above 65535 take 7F and eight bytes. The mask bit, the top one of this byte, stays clear.
    if (size < 126) {
        bytes.append(char(size));
    } else if (size <= 0xFFFF) {
        bytes.append(char(126));
        const quint16 length = qToBigEndian(quint16(size));
        bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
    } else {
        bytes.append(char(127));
        const quint64 length = qToBigEndian(size);
        bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
    }
    bytes.append(payload);
    return bytes;
}

QByteArray closeFrame(int code, const QString& reason)
{
    QByteArray payload(2, Qt::Uninitialized);
    qToBigEndian(quint16(code), payload.data());
    // A control frame holds 125 bytes; a reason is cut whole characters at a time.
    QString cut = reason;
    // The code takes two of the 125 bytes, which leaves 123. The size is measured in UTF-8, where
    // one character can take several bytes.
    while (cut.toUtf8().size() > 123)
        cut.chop(1);
    payload.append(cut.toUtf8());
    return frame(Opcode::close, payload);
}

std::optional<Event> FrameReader::fail(int code)
{
    m_error = code;
    m_buffer.clear();
    m_offset = 0;
    m_message.clear();
    return std::nullopt;
}

std::optional<Event> FrameReader::next()
{
    if (m_error)
        return std::nullopt;
    for (;;) {
        const qsizetype available = m_buffer.size() - m_offset;
        if (available < 2) {
            // What was read is dropped from the front now and then, not per frame.
            if (m_offset > 0) {
                m_buffer.remove(0, m_offset);
                m_offset = 0;
            }
            return std::nullopt;
        }
        const auto* head = reinterpret_cast<const uchar*>(m_buffer.constData() + m_offset);
        const bool final = head[0] & 0x80;
        const quint8 opcode = head[0] & 0x0F;
        // The upgrade answer agrees to no extension, so the three reserved bits must be clear.
        if (head[0] & 0x70)
            return fail(kCloseProtocolError);
        if (!(head[1] & 0x80))  // a client's frames are masked
            return fail(kCloseProtocolError);
        const bool control = opcode & 0x8;
        // Control frames may not be fragmented, and the opcodes 3 to 7 and 11 to 15 have no
        // meaning here.
        if (control ? (opcode > Opcode::pong || !final) : opcode > Opcode::binary)
            return fail(kCloseProtocolError);
        quint64 length = head[1] & 0x7F;
        qsizetype headSize = 2;
        // 126 and 127 announce a longer length field. If its bytes are not here yet, m_offset has
        // not moved, and the next call reads this head again.
        if (length == 126) {
            if (available < 4)
                return std::nullopt;
            length = qFromBigEndian<quint16>(head + 2);
            headSize = 4;
        } else if (length == 127) {
            if (available < 10)
                return std::nullopt;
            length = qFromBigEndian<quint64>(head + 2);
            headSize = 10;
        }
        if (control && length > 125)
            return fail(kCloseProtocolError);
        // Judged before its bytes come: a message over the limit is not held.
        if (!control && (length > quint64(m_maxMessageBytes) || length + quint64(m_message.size()) > quint64(m_maxMessageBytes)))
            return fail(kCloseTooBig);
        // Four more bytes for the mask. The length is bounded by now, so a claimed size near 2^64
        // cannot wrap the sum below.
        headSize += 4;
        if (quint64(available) < quint64(headSize) + length)
            return std::nullopt;
        const uchar* mask = head + headSize - 4;
        QByteArray payload(m_buffer.constData() + m_offset + headSize, qsizetype(length));
        for (qsizetype i = 0; i < payload.size(); ++i)
            payload[i] = char(payload[i] ^ mask[i % 4]);
        m_offset += headSize + qsizetype(length);
        // `head` and `mask` point into m_buffer and must not be used once this has shifted it; the
        // payload is a copy.
        if (m_offset > 65536 || m_offset == m_buffer.size()) {
            m_buffer.remove(0, m_offset);
            m_offset = 0;
        }

        // A control frame may come between the fragments of a message, so it is returned without
        // touching the message so far.
        if (control) {
            Event event;
            event.payload = payload;
            if (opcode == Opcode::ping) {
                event.kind = Event::Kind::ping;
            } else if (opcode == Opcode::pong) {
                event.kind = Event::Kind::pong;
            } else {
                event.kind = Event::Kind::close;
                if (payload.size() == 1)
                    return fail(kCloseProtocolError);
                // A close payload is empty or begins with a two-byte code, which is why a single
                // byte was refused above.
                event.code = payload.size() >= 2 ? qFromBigEndian<quint16>(payload.constData()) : 1005;
                event.payload = payload.mid(2);
            }
            return event;
        }
        if (opcode == Opcode::continuation) {
            // This asks whether a message is open, not whether it is text: an open binary message
            // holds false and still counts.
            if (!m_messageIsText)
                return fail(kCloseProtocolError);
        } else {
            if (m_messageIsText)
                return fail(kCloseProtocolError);
            m_messageIsText = opcode == Opcode::text;
        }
        m_message.append(payload);
        if (!final)
            continue;
        Event event;
        event.kind = Event::Kind::message;
        event.isText = *m_messageIsText;
        event.payload = std::exchange(m_message, {});
        m_messageIsText.reset();
        // Checked on the joined message, because a character's bytes may be split between two
        // fragments.
        if (event.isText && !localhttp::isUtf8(event.payload))
            return fail(kCloseInvalidData);
        return event;
    }
}

} // namespace websocket

/*
 * Cuts arriving bytes into lines and picks the payload out of data lines. append hands out each
 * completed line and keeps the unfinished rest in m_pending for the next read; finish, called once
 * the body has ended, releases what is left there.
 */
#include "providers/ServerSentEventLines.h"

#include <algorithm>
#include <cstring>

QList<QByteArray> ServerSentEventLines::append(QByteArrayView bytes)
{
    QList<QByteArray> lines;
    const char* data = bytes.data();
    const qsizetype size = bytes.size();
    qsizetype position = 0;
    // A CR that ended the previous read may pair with an LF starting this one.
    if (m_afterCarriageReturn && size > 0) {
        // "a\r" followed by "\nb\n" gives "a", then "b"; without this skip an empty line would
        // appear between them and end the event early. An empty read leaves the flag set.
        if (data[0] == '\n')
            position = 1;
        m_afterCarriageReturn = false;
    }
    // The next line feed and carriage return, each searched again only
    // once the walk has passed it, so a read is scanned once.
    const char* nextLineFeed = nullptr;
    const char* nextCarriageReturn = nullptr;
    auto nextOf = [&](char wanted, const char*& cached) {
        const char* start = data + position;
        if (!cached || cached < start)
            cached = static_cast<const char*>(std::memchr(start, wanted, size_t(size - position)));
        if (!cached)
            cached = data + size;  // none left: stays past the end
        return cached;
    };
    while (position < size) {
        const char* start = data + position;
        const char* lineFeed = nextOf('\n', nextLineFeed);
        const char* carriageReturn = nextOf('\r', nextCarriageReturn);
        const char* end = std::min(lineFeed, carriageReturn);
        if (end == data + size) {
            m_pending.append(start, size - position);
            break;
        }
        const qsizetype length = end - start;
        if (m_pending.isEmpty()) {
            // Copies the bytes, so the line outlives the caller's buffer. A blank line is
            // delivered as an empty entry.
            lines.append(QByteArray(start, length));
        } else {
            m_pending.append(start, length);
            lines.append(m_pending);
            m_pending.clear();
        }
        position += length + 1;
        if (*end == '\r') {
            if (position < size) {
                if (data[position] == '\n')
                    ++position;
            } else {
                // The line is already delivered; the flag just swallows a line feed that may open
                // the next read.
                m_afterCarriageReturn = true;
            }
        }
    }
    return lines;
}

std::optional<QByteArray> ServerSentEventLines::finish()
{
    m_afterCarriageReturn = false;
    if (m_pending.isEmpty())
        return std::nullopt;
    QByteArray last = m_pending;
    m_pending.clear();
    return last;
}

std::optional<QByteArrayView> ServerSentEventLines::dataPayload(QByteArrayView line)
{
    if (!line.startsWith("data:"))
        return std::nullopt;
    QByteArrayView payload = line.sliced(5);
    if (payload.startsWith(' '))
        payload = payload.sliced(1);
    // A view into the caller's line, valid as long as those bytes are.
    return payload;
}

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

// Splits a server-sent-event body into lines as the bytes arrive. A line
// ends at a line feed, a carriage return or the two together, also when
// the two arrive in different reads; a line split across reads (in the
// middle of a UTF-8 sequence too) is held until its end arrives. Lines are
// bytes: text decoding happens per whole line.
class ServerSentEventLines {
public:
    // The lines completed by `bytes`, in order, without their breaks.
    QList<QByteArray> append(QByteArrayView bytes);
    // The last line when the body ended without a break after it.
    std::optional<QByteArray> finish();
    // Bytes of the line not yet ended.
    qsizetype pendingSize() const { return m_pending.size(); }

    // The payload of a "data:" line: the rest after the colon, less one
    // blank when one follows it ("data:{…}" and "data: {…}" both count).
    // Nothing for any other line (event names, ids, comments).
    static std::optional<QByteArrayView> dataPayload(QByteArrayView line);

private:
    QByteArray m_pending;
    bool m_afterCarriageReturn = false;  // a CR ended the last read's last line
};

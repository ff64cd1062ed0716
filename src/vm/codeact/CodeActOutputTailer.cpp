/*
 * Polls a growing log by byte offset and turns its lines into chunks for the sink. A timer drives
 * readLog, which moves m_fileOffset past the bytes it has handed on, so the next pass begins at
 * the first unread one. Stopping ends the timer first and then drains the rest with final reads.
 */
#include "vm/codeact/CodeActOutputTailer.h"

#include <QFile>
#include <QFileInfo>

CodeActOutputTailer::CodeActOutputTailer(QUuid conversationID, QString toolCallID, QString logPath, Sink sink,
                                         QObject* parent)
    : CodeActOutputTailer(conversationID, std::move(toolCallID), SharedFolder(QFileInfo(logPath).path()),
                          QFileInfo(logPath).fileName(), std::move(sink), parent)
{
}

CodeActOutputTailer::CodeActOutputTailer(QUuid conversationID, QString toolCallID, SharedFolder folder,
                                         QString logName, Sink sink, QObject* parent)
    : QObject(parent), m_conversationID(conversationID), m_toolCallID(std::move(toolCallID)),
      m_folder(std::move(folder)), m_logName(std::move(logName)), m_sink(std::move(sink))
{
    m_timer.setInterval(kPollIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { readLog(false); });
}

void CodeActOutputTailer::start()
{
    readLog(false);
    m_timer.start();
}

void CodeActOutputTailer::stop()
{
    m_timer.stop();
    // Everything the block left, a read at a time.
    for (int reads = 0; reads < 64; ++reads) {
        // An offset that stays put means nothing was left to take; the bound of 64 passes ends the
        // drain even if the log is still growing.
        const qint64 before = m_fileOffset;
        readLog(true);
        if (m_fileOffset == before)
            break;
    }
}

void CodeActOutputTailer::readLog(bool final)
{
    // The guest writes this folder: read only a regular file, never a link.
    QByteArray bytes;
    if (!m_folder.readRegularFilePart(m_logName, m_fileOffset, kReadLimit, &bytes) || bytes.isEmpty())
        return;
    // With "O ab\nO c" in the log, a polling pass takes the first 5 bytes and leaves "O c" for
    // later. A full final read is cut at a newline as well, since more may follow it.
    if (!final || bytes.size() == kReadLimit) {
        const qsizetype lineEnd = bytes.lastIndexOf('\n');
        // A single line longer than a whole read goes out in pieces.
        if (lineEnd >= 0)
            bytes.truncate(lineEnd + 1);
        else if (bytes.size() < kReadLimit)
            return;
    }
    m_fileOffset += bytes.size();
    const QString text = QString::fromUtf8(bytes);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (QStringView piece : QStringView(text).split(u'\n')) {
        if (piece.isEmpty())
            continue;
        // The tag is two characters, so a blank output line arrives as "O ", passes the empty
        // check and goes out as a bare newline.
        const bool isStderr = piece.startsWith(u"E ");
        if (isStderr || piece.startsWith(u"O "))
            piece = piece.mid(2);
        if (m_sink)
            m_sink(CodeActOutputChunk{m_conversationID, m_toolCallID, piece.toString() + u'\n', isStderr, now});
    }
}

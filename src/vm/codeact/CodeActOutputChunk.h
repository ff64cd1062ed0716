#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QUuid>

// One line of a running block's live output.
struct CodeActOutputChunk {
    QUuid conversationID;
    QString toolCallID;  // the run's call id; the chat keys live output by it
    QString text;        // the line with its newline, without its tag
    bool isStderr = false;
    QDateTime timestamp;
    QUuid messageID;  // the reply that holds the run's call; null when not known
};
Q_DECLARE_METATYPE(CodeActOutputChunk)

#pragma once

#include <QDateTime>
#include <QString>
#include <QUuid>

// A piece of what a running CodeAct block printed, as the executor streams it.
struct CodeActOutputChunk {
    QUuid conversationID;
    QString toolCallID;
    QString text;
    bool isStderr = false;
    QDateTime timestamp;
};

#pragma once

#include "vm/bridge/SharedFolder.h"
#include "vm/codeact/CodeActOutputChunk.h"

#include <QObject>
#include <QTimer>

#include <functional>

// Follows a run's "stream.log" and hands each new line to `sink` as a
// chunk. Only whole lines are taken while the block runs, so a line or a
// UTF-8 sequence is never cut in two; the final read at stop takes the
// rest. Main thread.
class CodeActOutputTailer : public QObject {
    Q_OBJECT

public:
    using Sink = std::function<void(const CodeActOutputChunk&)>;
    static constexpr int kPollIntervalMs = 50;
    // The most one pass reads, so a block printing fast cannot stall the
    // main thread.
    static constexpr qint64 kReadLimit = 1 << 20;

    CodeActOutputTailer(QUuid conversationID, QString toolCallID, QString logPath, Sink sink,
                        QObject* parent = nullptr);
    // The log `logName` in `folder`, reached by descriptor.
    CodeActOutputTailer(QUuid conversationID, QString toolCallID, SharedFolder folder, QString logName, Sink sink,
                        QObject* parent = nullptr);

    void start();
    // Stops polling and reads what is left.
    void stop();
    qint64 fileOffset() const { return m_fileOffset; }
    // One pass; `final` takes a last line without its newline too.
    void readLog(bool final);

private:
    QUuid m_conversationID;
    QString m_toolCallID;
    SharedFolder m_folder;
    QString m_logName;
    Sink m_sink;
    qint64 m_fileOffset = 0;
    QTimer m_timer;
};

#pragma once

#include "core/CancelToken.h"
#include "vm/codeact/CodeActOutputChunk.h"
#include "vm/bridge/SharedFolder.h"

#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class AgentEventStore;
class AssistantToolRouter;
class LinuxBridge;

// One conversation's CodeAct session folder.
struct CodeActSession {
    QUuid conversationID;
    QString linuxDir;  // "/mnt/shared/codeact/<UUID>"
    QString hostDir;   // the same folder on the host
    qint64 seq = 0;    // runs started since the record was made
};

// The outcome of one block.
struct CodeActResult {
    QString stdout_;
    QString stderr_;
    int exitCode = 0;
    bool timedOut = false;
    QStringList droppedGlobals;
    qint64 durationMs = 0;
};

// Runs Python blocks in the guest, one session folder per conversation in
// the shared folder. The block is started detached from the command
// channel, so the guest commands its tool calls need run while it does;
// the host waits for the run's end by its exit file. Main thread; a session
// folder is deleted on a worker of the executor's own, since the shared
// folder's disk may stall.
class CodeActExecutor : public QObject {
    Q_OBJECT

public:
    // The host's wait for a block; the runner's own limit is 110 seconds.
    static constexpr int kHostWaitSeconds = 125;

    CodeActExecutor(LinuxBridge* bridge, AssistantToolRouter* router, std::shared_ptr<AgentEventStore> eventStore,
                    QObject* parent = nullptr);
    ~CodeActExecutor() override;

    // Never throws: every failure is folded into the result.
    // Cancelling `cancel` ends the block's processes in the guest.
    QCoro::Task<CodeActResult> execute(QString code, QUuid conversationID, QString toolCallID,
                                       std::optional<QString> parentMessageID = std::nullopt, CancelToken cancel = {});
    // Forgets the session and deletes its folder, also one an earlier run of
    // the app left; false when that waits for a run of the conversation in
    // flight to end. The folder goes in the background (sessionFolderGone),
    // before a run of the conversation makes it again.
    bool resetSession(QUuid conversationID);
    // A deleted conversation's session: reset as above, and no block of the
    // conversation runs again, so a turn of it winding down cannot make the
    // folder anew.
    bool removeSession(QUuid conversationID);
    // Ends once the deletions of the session's folder asked for so far have
    // ended.
    QCoro::Task<void> sessionFolderGone(QUuid conversationID);
    // A removed session's folder: once its deletions have ended, removed
    // once more, off the GUI thread; true when nothing of it is left. False
    // while a run of the conversation is still in flight.
    QCoro::Task<bool> sessionFolderRemoved(QUuid conversationID);
    // Waits for every deletion asked for: the quit calls it before the
    // shared folder's mount goes.
    void finishFolderDeletions();
    // Writes the tool module into the session folder unless it already
    // holds the current text.
    void regenerateToolStubs(const CodeActSession& session);

    // The run folder's name for a tool call id.
    static QString callID(const QString& toolCallID);
    const QHash<QUuid, CodeActSession>& sessions() const { return m_sessions; }
    bool isExecuting(const QUuid& conversationID) const { return m_executing.contains(conversationID); }
    // For tests: a shorter host wait.
    void setHostWaitSeconds(int seconds) { m_hostWaitSeconds = seconds; }
    // The runner's own limit for a block, in seconds.
    void setTimeLimitSeconds(int seconds) { m_timeLimitSeconds = qMax(1, seconds); }

signals:
    // Every run's live output.
    void outputChunk(const CodeActOutputChunk& chunk);

private:
    CodeActSession& session(const QUuid& conversationID);
    void writeToolModule(const CodeActSession& session, const QList<QJsonObject>& definitions);
    // The session's folder, reached from the shared folder by descriptor.
    SharedFolder sessionFolder(const CodeActSession& session) const;
    QCoro::Task<CodeActResult> run(QString code, QUuid conversationID, QString toolCallID,
                                   std::optional<QString> parentMessageID, CancelToken cancel);
    void endRun(const QUuid& conversationID);
    void deleteSessionFolder(const QUuid& conversationID);

    QPointer<LinuxBridge> m_bridge;
    QPointer<AssistantToolRouter> m_router;
    std::shared_ptr<AgentEventStore> m_eventStore;
    QHash<QUuid, CodeActSession> m_sessions;
    QSet<QUuid> m_executing;
    QSet<QUuid> m_pendingResets;
    QSet<QUuid> m_removed;  // deleted conversations
    int m_hostWaitSeconds = kHostWaitSeconds;
    int m_timeLimitSeconds = 110;
    // Folder deletions not known to have ended, by conversation.
    QHash<QUuid, QFuture<void>> m_folderDeletions;
    // Last, so it is gone (its deletions ended) first. One thread: deletions
    // end in the order they were asked for.
    QThreadPool m_folderWorker;
};

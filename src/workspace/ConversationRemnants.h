#pragma once

#include "conversation/Conversation.h"
#include "core/MergedPasses.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class ChatAutoSaver;
class CodeActExecutor;
class LinuxBridge;
class VMFileIndex;

// What a conversation leaves outside the conversation store, and its
// removal when the conversation is deleted: its CodeAct session folder in
// the shared folder (the blocks' code, their output and the saved
// globals), its transcripts and JSON copies in the workspace, and their
// blocks in the workspace file index. The saver writes none of them again,
// and the index stores none of them again.
//
// The session folder goes on the host at once; the copies inside the guest
// go while the guest runs. What cannot be reached now (the guest stopped,
// its shared folder not mounted yet, a block of the conversation still
// running) is kept in `stateFile`, so a restart keeps it too, and removed
// when the guest next runs; until then the index passes those copies by.
// Main thread; the state file is written on a worker of its own, one write
// after another.
class ConversationRemnants : public QObject {
    Q_OBJECT

public:
    ConversationRemnants(LinuxBridge* bridge, QString stateFile, QObject* parent = nullptr);
    ~ConversationRemnants() override;

    // None is owned; each may be absent.
    void setAutoSaver(ChatAutoSaver* saver);
    void setCodeActExecutor(CodeActExecutor* executor);
    void setFileIndex(const std::shared_ptr<VMFileIndex>& index);

    // Removes what the deleted conversation left. `known`, its newest
    // version when there is one, names a transcript written before the
    // saver recorded its paths. Never throws.
    QCoro::Task<void> remove(QUuid conversationID, std::optional<Conversation> known = std::nullopt);
    // Removes what still waits, when the guest runs; started by itself
    // whenever the guest becomes ready. Never throws.
    QCoro::Task<void> sweep();

    QStringList pendingGuestPaths() const { return m_guestPaths; }
    QList<QUuid> pendingSessions() const { return m_sessions; }
    // Removals begun and not yet ended.
    int removalsUnderWay() const { return m_underWay; }

private:
    bool guestIsReady() const;
    QCoro::Task<void> sweepOnce();
    void load();
    void store();

    QPointer<LinuxBridge> m_bridge;
    QString m_stateFile;
    QPointer<ChatAutoSaver> m_saver;
    QPointer<CodeActExecutor> m_executor;
    std::weak_ptr<VMFileIndex> m_index;
    QStringList m_guestPaths;
    QList<QUuid> m_sessions;
    int m_underWay = 0;
    MergedPasses m_sweeps;
    // Last, so it is gone (its writes ended) first.
    QThreadPool m_writer;
};

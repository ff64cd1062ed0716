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

#include <functional>
#include <memory>
#include <optional>

class ChatAutoSaver;
class CodeActExecutor;
class ConversationKeyedStore;
class LinuxBridge;
class VMFileIndex;

// What a conversation leaves outside the conversation store, and its
// removal when the conversation is deleted: its CodeAct session folder in
// the shared folder (the blocks' code, their output and the saved
// globals), its transcripts and JSON copies in the workspace, and their
// blocks in the workspace file index. The saver writes none of them again,
// and the index stores none of them again. Every other store that keeps
// something of a conversation on the host (its recorded turns, the
// workspace's activity lines, its events, its lines in the user memories'
// "Recent events", an "/auto" run's resume file) is in the list `addStore` fills,
// and the delete walks that list; a conversation whose stores did not all
// end their part is named in `stateFile` and walked again at the next start.
//
// Kept on purpose: the cost ledger's rows, which hold counts and prices and
// no words, and the dated backups of the conversations folder, the person's
// way back from a mistake, which age out by themselves.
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
    // One more store the delete walks; not owned, left out once gone.
    void addStore(const std::shared_ptr<ConversationKeyedStore>& store);
    // Whether the conversation store keeps a conversation (asked off the
    // GUI thread). Given one, the start removes the copies the saver made of
    // conversations it does not keep, as a delete would: an earlier build
    // copied chats that were never stored, and no row could delete them.
    void setStoredCheck(std::function<bool(const QUuid&)> isStored);

    // Removes what the deleted conversation left. `known`, its newest
    // version when there is one, names a transcript written before the
    // saver recorded its paths. Never throws.
    QCoro::Task<void> remove(QUuid conversationID, std::optional<Conversation> known = std::nullopt);
    // Removes what still waits, when the guest runs; started by itself
    // whenever the guest becomes ready. Never throws.
    QCoro::Task<void> sweep();

    QStringList pendingGuestPaths() const { return m_guestPaths; }
    QList<QUuid> pendingSessions() const { return m_sessions; }
    // Conversations whose host stores have not all ended their part.
    QList<QUuid> pendingStores() const { return m_storesPending; }
    // Removals begun and not yet ended.
    int removalsUnderWay() const { return m_underWay; }

private:
    bool guestIsReady() const;
    QCoro::Task<void> sweepOnce();
    QCoro::Task<void> forgetInStores(QUuid conversationID);
    QCoro::Task<void> removeCopiesOfUnstored();
    void load();
    void store();

    QPointer<LinuxBridge> m_bridge;
    QString m_stateFile;
    QPointer<ChatAutoSaver> m_saver;
    QPointer<CodeActExecutor> m_executor;
    std::weak_ptr<VMFileIndex> m_index;
    QStringList m_guestPaths;
    QList<QUuid> m_sessions;
    QList<std::weak_ptr<ConversationKeyedStore>> m_stores;
    std::function<bool(const QUuid&)> m_isStored;
    QList<QUuid> m_storesPending;
    int m_underWay = 0;
    MergedPasses m_sweeps;
    // Last, so it is gone (its writes ended) first.
    QThreadPool m_writer;
};

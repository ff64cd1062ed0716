#pragma once

#include "assistant/EditSnapshotStore.h"

#include <QThreadPool>

#include <condition_variable>
#include <memory>
#include <mutex>

class AgentDatabase;
class PrivacyRegistry;
class SqliteStatement;

// The edit history in the agent database's edit_snapshots table. Snapshots
// of ephemeral and incognito conversations are never stored. Texts longer
// than kInlineContentLimit are kept compressed beside the row's text
// columns; past kMaxKeptContentBytes the snapshot is marked too large.
// Safe from any thread: every call is one read or write of the pool.
// Queued writes run on the store's own worker, one after another; every
// other call first waits for the ones queued before it.
class AgentEditSnapshotStore : public EditSnapshotStore {
public:
    // What the history keeps on this computer's disk, whoever makes the
    // edits (guest root can repeat a block's calls): so many bytes of
    // stored texts (both sides, as stored) and so many snapshots. A record
    // past either deletes the oldest snapshots, the main line's first and
    // then the forks', so the newest edit is always kept; a fork's file
    // whose earlier edits went is marked for its discard
    // (EditSnapshotCapture::hasEarlierEditsDropped). Set before the store
    // is shared.
    struct Limits {
        qint64 storedBytes = qint64(512) << 20;
        qint64 snapshots = 100000;
    };

    // Without a database nothing is stored and every read is empty.
    AgentEditSnapshotStore(std::shared_ptr<AgentDatabase> database, const PrivacyRegistry& privacy);
    // Waits for the queued writes: no edit is lost when the app quits.
    ~AgentEditSnapshotStore() override;
    AgentEditSnapshotStore(const AgentEditSnapshotStore&) = delete;
    AgentEditSnapshotStore& operator=(const AgentEditSnapshotStore&) = delete;

    qint64 nextSequenceNum() override;
    std::optional<qint64> record(const EditSnapshot& snapshot) override;
    QCoro::Task<std::optional<qint64>> recordQueued(EditSnapshot snapshot) override;
    QCoro::Task<bool> discardBranchQueued(QString branch, QSet<QString> keptPaths) override;
    QCoro::Task<bool> clearMainLineQueued() override;
    QList<EditSnapshot> snapshots(const std::optional<QDateTime>& since, int limit) const override;
    QList<EditSnapshot> history(const QString& filePath, int limit) const override;
    QList<EditSnapshot> search(const QString& text, int limit) const override;
    std::optional<EditSnapshot> snapshot(const QString& id) const override;
    QList<EditSnapshot> branchSnapshots(const QString& branch) const override;
    bool discardBranch(const QString& branch, const QSet<QString>& keptPaths) override;
    bool clearAll() override;
    bool clearMainLine() override;

    const Limits& limits() const { return m_limits; }
    void setLimits(const Limits& limits) { m_limits = limits; }

    // The snapshots of one file, oldest first.
    QList<EditSnapshot> snapshots(const QString& filePath) const;

    // `text` with "\", "%" and "_" escaped by "\" for LIKE … ESCAPE '\'.
    static QString escapedLikeText(const QString& text);

protected:
    QCoro::Task<void> runQueued(std::function<void()> work) override;

private:
    // Runs a SELECT of the row columns whose condition and order follow
    // `tail`, bound to `bind`.
    template <class Bind>
    QList<EditSnapshot> select(const QString& tail, Bind&& bind) const;
    static EditSnapshot rowAt(const SqliteStatement& statement);
    // Runs one fixed DELETE; false (logged) when it failed.
    bool deleteRows(const QString& statement);
    std::optional<qint64> write(const EditSnapshot& snapshot);
    // Until the writes queued so far are done (at once on the worker).
    void awaitQueuedWrites() const;
    // Runs `work` on the worker, after what was queued before it.
    template <class Work>
    QCoro::Task<std::invoke_result_t<Work&>> queued(Work work);

    std::shared_ptr<AgentDatabase> m_database;
    const PrivacyRegistry& m_privacy;
    Limits m_limits;
    QThreadPool m_worker;  // one thread: the queued writes in order
    mutable std::mutex m_queueLock;
    mutable std::condition_variable m_queueDrained;
    int m_queued = 0;  // writes queued and not yet done
};

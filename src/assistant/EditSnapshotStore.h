#pragma once

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

// One entry of the edit history of the workspace's files: the file's text
// before and after one change made by an agent tool.
struct EditSnapshot {
    // Texts up to this many characters sit in the row as they are; longer
    // ones are kept compressed, up to kMaxKeptContentBytes of UTF-8.
    static constexpr qsizetype kInlineContentLimit = 262144;
    static constexpr qsizetype kMaxKeptContentBytes = qsizetype(32) << 20;

    QString id;
    QString filePath;
    QString operation;  // "write", "edit", "create", "revert", …
    QString toolName;
    QString appID;
    std::optional<QString> contentBefore;
    std::optional<QString> contentAfter;
    QString metadata;  // a JSON object's compact text; empty when none
    QDateTime timestamp;
    QString conversationID;
    qint64 sequenceNum = 0;
    std::optional<QString> branch;
    // A side was larger than the store keeps: its absent text does not
    // mean "no file", so nothing may be restored or deleted from it.
    bool contentTooLarge = false;

    bool operator==(const EditSnapshot&) const = default;

    // The change as a unified line diff with three lines of context.
    QString unifiedDiff() const;
};

// The edit history of the workspace's files (table edit_snapshots). Every
// read answers the empty result, and every write does nothing, when the
// database cannot be used; failures are logged, never thrown.
class EditSnapshotStore {
public:
    virtual ~EditSnapshotStore() = default;

    // The highest sequence number stored plus 1; 1 when there is none or
    // the store cannot be read. For display: record() numbers a snapshot
    // itself.
    virtual qint64 nextSequenceNum() = 0;
    // Stores the snapshot unless its conversation is ephemeral or
    // incognito, numbered one past the highest stored number inside the
    // insert's own transaction (its sequenceNum is not used). Answers the
    // number given, or none when nothing was stored.
    virtual std::optional<qint64> record(const EditSnapshot& snapshot) = 0;
    // Stores it as record() does, off the caller's thread when the store
    // has a worker of its own (a write may wait for another program's lock
    // or carry large texts): in the order the records were queued, each
    // landed before the store goes, and seen by every read and write that
    // follows. This one records at once.
    virtual QCoro::Task<std::optional<qint64>> recordQueued(EditSnapshot snapshot) { co_return record(snapshot); }

    // Newest (highest number) first, at most `limit`; from `since` on when
    // it is given.
    virtual QList<EditSnapshot> snapshots(const std::optional<QDateTime>& since, int limit) const = 0;
    // The snapshots of exactly this path, newest first.
    virtual QList<EditSnapshot> history(const QString& filePath, int limit) const = 0;
    // Snapshots whose path, tool name or operation contains `text` (ASCII
    // letters in any case; "%", "_" and "\" match only themselves).
    virtual QList<EditSnapshot> search(const QString& text, int limit) const = 0;
    virtual std::optional<EditSnapshot> snapshot(const QString& id) const = 0;
    // The branch's snapshots, newest first, at most 10,000.
    virtual QList<EditSnapshot> branchSnapshots(const QString& branch) const = 0;
    // Removes the branch's snapshots, except those of `keptPaths` (files a
    // rollback left alone, whose history stays); false when that failed.
    virtual bool discardBranch(const QString& branch, const QSet<QString>& keptPaths) = 0;
    // discardBranch and clearMainLine behind the records queued before
    // them, off the caller's thread as recordQueued is.
    virtual QCoro::Task<bool> discardBranchQueued(QString branch, QSet<QString> keptPaths)
    {
        co_return discardBranch(branch, keptPaths);
    }
    virtual QCoro::Task<bool> clearMainLineQueued() { co_return clearMainLine(); }
    // Runs `read` (calls of this store's reads) behind the writes queued
    // before it, off the caller's thread as recordQueued is: a read the
    // window asks for never waits there for another program's lock.
    template <class Read>
    QCoro::Task<std::invoke_result_t<Read&>> readQueued(Read read)
    {
        auto result = std::make_shared<std::optional<std::invoke_result_t<Read&>>>();
        auto running = runQueued([result, read = std::move(read)]() mutable { result->emplace(read()); });
        co_await running;
        auto value = std::move(**result);
        co_return value;
    }
    // Deletes every snapshot; false when that failed.
    virtual bool clearAll() = 0;
    // Deletes the snapshots of the main line and keeps those of forks,
    // which a fork's discard still rolls back from; false when that failed.
    virtual bool clearMainLine() = 0;

protected:
    // Runs `work` where queued writes run, after them; this one at once.
    virtual QCoro::Task<void> runQueued(std::function<void()> work)
    {
        work();
        co_return;
    }
};

/*
 * Holds edit snapshots in a single list in recording order, which the writers append to and the
 * discarding calls thin out. The queries that return lists all go through one backward walk with a
 * filter, so they share their order and their limit. Nothing is cached beside the list, so a test
 * may read or change it between calls.
 */
#pragma once

#include "assistant/EditSnapshotStore.h"

#include <algorithm>

// The edit history in memory, for tests of its writers: numbers from
// `firstNumber` on, lists newest first.
class InMemoryEditSnapshotStore : public EditSnapshotStore {
public:
    explicit InMemoryEditSnapshotStore(qint64 firstNumber = 1) : m_firstNumber(firstNumber) {}

    QList<EditSnapshot> recorded;  // in recording order

    // Derived from the list's present size: with a first number of 5 and two rows the next is 7.
    // Asking reserves nothing, so asking twice without recording gives the same number.
    qint64 nextSequenceNum() override { return m_firstNumber + recorded.size(); }
    std::optional<qint64> record(const EditSnapshot& snapshot) override
    {
        // The number goes into a copy; the caller's snapshot keeps its own sequenceNum and learns
        // the stored one from the return value.
        EditSnapshot numbered = snapshot;
        numbered.sequenceNum = nextSequenceNum();
        recorded.append(numbered);
        return numbered.sequenceNum;
    }
    QList<EditSnapshot> snapshots(const std::optional<QDateTime>& since, int limit) const override
    {
        // The bound is inclusive, and without one every snapshot passes.
        return newestFirst([&](const EditSnapshot& s) { return !since || s.timestamp >= *since; }, limit);
    }
    QList<EditSnapshot> history(const QString& filePath, int limit) const override
    {
        return newestFirst([&](const EditSnapshot& s) { return s.filePath == filePath; }, limit);
    }
    QList<EditSnapshot> search(const QString& text, int limit) const override
    {
        return newestFirst(
            [&](const EditSnapshot& s) {
                return s.filePath.contains(text, Qt::CaseInsensitive) || s.toolName.contains(text, Qt::CaseInsensitive)
                       || s.operation.contains(text, Qt::CaseInsensitive);
            },
            limit);
    }
    std::optional<EditSnapshot> snapshot(const QString& id) const override
    {
        for (const EditSnapshot& s : recorded) {
            if (s.id == id)
                return s;
        }
        return std::nullopt;
    }
    QList<EditSnapshot> branchSnapshots(const QString& branch) const override
    {
        // A snapshot without a branch matches no name, not even an empty one.
        return newestFirst([&](const EditSnapshot& s) { return s.branch == branch; }, 10000);
    }
    bool discardBranch(const QString& branch, const QSet<QString>& keptPaths) override
    {
        // Rows of the branch whose path is in keptPaths stay, still marked with the branch.
        recorded.removeIf([&](const EditSnapshot& s) { return s.branch == branch && !keptPaths.contains(s.filePath); });
        return true;
    }
    bool clearAll() override
    {
        recorded.clear();
        return true;
    }
    bool clearMainLine() override
    {
        // Having no branch is what puts a snapshot on the main line.
        recorded.removeIf([](const EditSnapshot& s) { return !s.branch; });
        return true;
    }

private:
    template <class Keep>
    QList<EditSnapshot> newestFirst(Keep keep, int limit) const
    {
        QList<EditSnapshot> rows;
        // The limit counts matches, not rows looked at, and a limit of zero or less gives an empty
        // list.
        for (auto it = recorded.crbegin(); it != recorded.crend() && rows.size() < limit; ++it) {
            if (keep(*it))
                rows.append(*it);
        }
        return rows;
    }

    qint64 m_firstNumber;
};

/*
 * Keeps an in-memory map from guest path to record, so a test can see which writes and deletes
 * reached the tracker and what the lookups should answer. redirectWrite creates or renews the
 * entry that recordWrittenContent completes, and recordDelete marks it; the two lookups only read
 * the map.
 */
#pragma once

#include "branching/BranchTracker.h"

#include <QHash>
#include <QStringList>

// Records what the bridge hands to the branch tracker; copies go to
// /root/.branches/test/<path after /mnt/workspace/>.
class FakeBranchTracker : public BranchTracker {
public:
    struct Record {
        QString branchPath;
        bool deleted = false;
        std::optional<QString> contentBefore;
        std::optional<QString> contentAfter;
    };

    std::optional<QString> branchCopyPath(const QString& guestPath) const override
    {
        const auto found = records.constFind(guestPath);
        return found == records.constEnd() ? std::nullopt : std::optional<QString>(found->branchPath);
    }
    bool isDeletedOnBranch(const QString& guestPath) const override
    {
        const auto found = records.constFind(guestPath);
        return found != records.constEnd() && found->deleted;
    }
    QCoro::Task<QString> redirectWrite(QString guestPath, std::optional<QString> contentBefore, std::optional<QUuid>) override
    {
        Record& record = records[guestPath];
        // The prefix is cut by length and not checked, so the path must start with it:
        // /mnt/workspace/src/a.txt becomes /root/.branches/test/src/a.txt.
        record.branchPath = QStringLiteral("/root/.branches/test/") + guestPath.mid(int(qstrlen("/mnt/workspace/")));
        record.contentBefore = contentBefore;
        record.deleted = false;
        // A copy: QCoro moves from whatever lvalue is co_returned.
        const QString branchPath = record.branchPath;
        co_return branchPath;
    }
    void recordWrittenContent(const QString& guestPath, const QString& content) override
    {
        // Checked first because operator[] would insert an empty record for a path that was
        // neither redirected nor deleted.
        if (records.contains(guestPath))
            records[guestPath].contentAfter = content;
    }
    void recordDelete(const QString& guestPath, std::optional<QString> contentBefore, std::optional<QUuid>) override
    {
        Record& record = records[guestPath];
        record.deleted = true;
        record.contentBefore = contentBefore;
        // Keeps call order and repeats, which the map cannot.
        deletes << guestPath;
    }

    QHash<QString, Record> records;
    QStringList deletes;
};

#pragma once

#include <QObject>
#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <optional>

// Keeps the agent's changes to files in the user's shared host folders
// ("/mnt/workspace/…" in the guest) on branch copies until the user
// reviews them. The Linux bridge redirects writes, deletes and moves under
// "/mnt/workspace/" here. This is the part of the tracker the bridge uses;
// the tracker itself implements it. Main thread only.
class BranchTracker : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // The branch copy kept for exactly `guestPath`, if any.
    virtual std::optional<QString> branchCopyPath(const QString& guestPath) const = 0;
    // True when `guestPath` is recorded as deleted on the branch.
    virtual bool isDeletedOnBranch(const QString& guestPath) const = 0;
    // Records a write to `guestPath` and answers the branch copy to write
    // instead ("/root/.branches/<session>/<path after /mnt/workspace/>").
    // Never throws.
    virtual QCoro::Task<QString> redirectWrite(QString guestPath, std::optional<QString> contentBefore,
                                               std::optional<QUuid> conversationID) = 0;
    // Stores what was just written to the branch copy of `guestPath`.
    virtual void recordWrittenContent(const QString& guestPath, const QString& content) = 0;
    // Records `guestPath` as deleted on the branch; nothing is deleted.
    virtual void recordDelete(const QString& guestPath, std::optional<QString> contentBefore,
                              std::optional<QUuid> conversationID) = 0;
};

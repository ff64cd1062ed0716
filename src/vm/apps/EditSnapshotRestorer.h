#pragma once

#include "assistant/EditSnapshotStore.h"

#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// Puts back what an app recorded in the edit history when its snapshots
// are not guest files (the database app's tables). The history app asks
// the restorers first and writes the guest file only when none handles
// the snapshot.
class EditSnapshotRestorer {
public:
    virtual ~EditSnapshotRestorer() = default;

    struct Outcome {
        std::optional<QString> replaced;   // the text the restore replaced
        QHash<QString, QString> metadata;  // for the revert's own snapshot
    };

    virtual bool handlesSnapshot(const EditSnapshot& snapshot) const = 0;
    // Why that side cannot be put back, in the person's words; empty when
    // it can.
    virtual QString restoreRefusal(const EditSnapshot& snapshot, bool toBefore) const = 0;
    // Puts that side back; throws std::exception with the person's words.
    virtual QCoro::Task<Outcome> restoreSnapshot(EditSnapshot snapshot, bool toBefore) = 0;
    // What is done with a snapshot: its entry listed, its recorded content
    // shown, or that content put back.
    enum class SnapshotUse { listing, showing, restoring };
    // What that use reaches past the workspace, in words for the person's
    // card ("changes /home/ann/ledger.db"); none when what it recorded is
    // the app's own.
    virtual std::optional<QString> reachOfSnapshot(const EditSnapshot& /*snapshot*/, SnapshotUse /*use*/) const
    {
        return std::nullopt;
    }
};

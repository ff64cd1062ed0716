#pragma once

#include "assistant/ReplaySnapshot.h"

#include <QDateTime>
#include <QList>
#include <QUuid>

#include <optional>

#include <qcoro/qcorotask.h>

// What the store's index keeps of one recording.
struct ReplaySnapshotHeader {
    QUuid turnID;
    QUuid conversationID;
    QDateTime createdAt;

    bool operator==(const ReplaySnapshotHeader&) const = default;
};

// Where recorded turns are kept. The replay store of the replay subsystem
// implements it.
class ReplayStore {
public:
    virtual ~ReplayStore() = default;

    // Writes the snapshot (replacing one of the same turn); throws when it
    // cannot be encoded or written.
    virtual void save(const ReplaySnapshot& snapshot) = 0;
    // The recordings' headers, newest first.
    virtual QCoro::Task<QList<ReplaySnapshotHeader>> loadIndex() = 0;
    // The recording of that turn; throws when it cannot be read or decoded.
    virtual QCoro::Task<ReplaySnapshot> load(QUuid turnID) = 0;

    // The newest header whose turn id, as lower-case text, begins with the
    // lower-cased text.
    QCoro::Task<std::optional<ReplaySnapshotHeader>> findHeader(QString prefix);
};

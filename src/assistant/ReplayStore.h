#pragma once

#include "assistant/ReplaySnapshot.h"

#include <QByteArray>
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
    // The user message trimmed, cut to 80 characters and "…".
    QString userMessagePreview;
    QString modelName;
    qint64 toolCallCount = 0;
    std::optional<double> durationMs;

    static ReplaySnapshotHeader of(const ReplaySnapshot& snapshot);
    bool operator==(const ReplaySnapshotHeader&) const = default;
};

// Where recorded turns are kept. The replay store of the replay subsystem
// implements it.
class ReplayStore {
public:
    virtual ~ReplayStore() = default;

    // Takes the snapshot of a finished turn (replacing one of the same
    // turn). A store may write it later, off the caller's thread; it throws
    // only when it refuses the snapshot at once.
    virtual void save(const ReplaySnapshot& snapshot) = 0;
    // The recordings' headers, newest first.
    virtual QCoro::Task<QList<ReplaySnapshotHeader>> loadIndex() = 0;
    // The recording of that turn; throws when it cannot be read or decoded.
    virtual QCoro::Task<ReplaySnapshot> load(QUuid turnID) = 0;
    // The export file of that turn's recording: {bundleVersion 1,
    // exportedAt, tovimbleVersion, snapshot}, as indented JSON with sorted
    // keys, every text of the snapshot redacted (SecretRedaction); throws
    // what load throws.
    virtual QCoro::Task<QByteArray> bundle(QUuid turnID);

    // The newest header whose turn id, as lower-case text, begins with the
    // lower-cased text.
    QCoro::Task<std::optional<ReplaySnapshotHeader>> findHeader(QString prefix);
    // The headers of one conversation's turns, newest first.
    QCoro::Task<QList<ReplaySnapshotHeader>> headers(QUuid conversationID);

    // The bundle file of a snapshot, exported now.
    static QByteArray bundleBytes(const ReplaySnapshot& snapshot);
    // "<version>+<build>" of the running app; "dev" and "0" stand in for
    // what it does not say.
    static QString appVersion();
};

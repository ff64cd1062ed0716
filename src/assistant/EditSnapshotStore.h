#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// One entry of the edit history of the workspace's files.
struct EditSnapshot {
    QString id;
    QString filePath;
    QString operation;  // "write", …
    QString toolName;
    QString appID;
    std::optional<QString> contentBefore;
    std::optional<QString> contentAfter;
    QString metadata;  // a JSON object's compact text
    QDateTime timestamp;
    QString conversationID;
    qint64 sequenceNum = 0;
    std::optional<QString> branch;

    bool operator==(const EditSnapshot&) const = default;
};

// The edit history of the workspace's files. The assistant hands it to the
// plan-file manager at the end of a turn.
class EditSnapshotStore {
public:
    virtual ~EditSnapshotStore() = default;

    // The highest sequence number stored plus 1; 1 when there is none or
    // the store cannot be read.
    virtual qint64 nextSequenceNum() = 0;
    // Stores the snapshot unless its conversation is ephemeral or
    // incognito. Never throws; a failure is logged.
    virtual void record(const EditSnapshot& snapshot) = 0;
};

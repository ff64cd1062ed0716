#pragma once

#include "assistant/EditSnapshotStore.h"

#include <memory>

class AgentDatabase;
class PrivacyRegistry;

// The edit history in the agent database's edit_snapshots table. Snapshots
// of ephemeral and incognito conversations are never stored. Safe from any
// thread: every call is one read or write of the database's pool.
class AgentEditSnapshotStore : public EditSnapshotStore {
public:
    AgentEditSnapshotStore(std::shared_ptr<AgentDatabase> database, const PrivacyRegistry& privacy);

    qint64 nextSequenceNum() override;
    void record(const EditSnapshot& snapshot) override;

    // The snapshots of one file, oldest first; empty on a database error.
    QList<EditSnapshot> snapshots(const QString& filePath) const;

private:
    std::shared_ptr<AgentDatabase> m_database;
    const PrivacyRegistry& m_privacy;
};

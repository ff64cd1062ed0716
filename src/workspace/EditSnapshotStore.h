#pragma once

// The edit history of the workspace's files. The assistant only hands it to
// the plan-file manager at the end of a turn, so nothing of it is needed
// here yet.
class EditSnapshotStore {
public:
    virtual ~EditSnapshotStore() = default;
};

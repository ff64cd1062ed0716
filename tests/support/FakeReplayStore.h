/*
 * Keeps replay snapshots in one list that a test can also fill or inspect directly: saving appends
 * to it, and both reads scan it afresh.
 */
#pragma once

#include "assistant/ReplayStore.h"

#include <stdexcept>

// Recordings held in memory: the index newest first, a failing save when
// asked.
class FakeReplayStore : public ReplayStore {
public:
    void save(const ReplaySnapshot& snapshot) override
    {
        if (fails)
            throw std::runtime_error("the disk is full");
        saved.append(snapshot);
    }
    QCoro::Task<QList<ReplaySnapshotHeader>> loadIndex() override
    {
        QList<ReplaySnapshotHeader> headers;
        // Prepending while walking from oldest to newest turns the order round: saves A, B, C are
        // listed as C, B, A.
        for (const ReplaySnapshot& snapshot : saved)
            headers.prepend({snapshot.turnID, snapshot.conversationID, snapshot.createdAt});
        co_return headers;
    }
    QCoro::Task<ReplaySnapshot> load(QUuid turnID) override
    {
        for (const ReplaySnapshot& snapshot : saved) {
            // Of two saves with the same turnID the earlier one is found, since save() appends
            // without replacing.
            if (snapshot.turnID == turnID) {
                ReplaySnapshot found = snapshot;
                co_return found;
            }
        }
        throw std::runtime_error("no such recording");
    }

    QList<ReplaySnapshot> saved;  // oldest first
    bool fails = false;
};

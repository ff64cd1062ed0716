#pragma once

#include "replay/ReplaySnapshot.h"

// Where recorded turns are kept. The replay store of the replay subsystem
// implements it.
class ReplayStore {
public:
    virtual ~ReplayStore() = default;

    // Writes the snapshot (replacing one of the same turn); throws when it
    // cannot be encoded or written.
    virtual void save(const ReplaySnapshot& snapshot) = 0;
};

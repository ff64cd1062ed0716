#pragma once

#include <QString>

// What the assistant reads of the user profile: the agent soul ("soul.md")
// and the user memories ("memories.md"), held in memory once loaded. The
// profile store of the memory subsystem implements it.
class UserProfileStore {
public:
    virtual ~UserProfileStore() = default;

    virtual bool isLoaded() const = 0;
    // Reads both files (empty text for one that cannot be read); never fails.
    virtual void reload() = 0;
    virtual QString soulCache() const = 0;
    virtual QString memoriesCache() const = 0;
};

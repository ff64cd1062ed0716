#pragma once

#include <QString>

// The agent soul ("soul.md") and the user memories ("memories.md") as one
// read of them.
struct UserProfileTexts {
    QString soul;
    QString memories;
};

// What the assistant reads of the user profile: the agent soul and the user
// memories, held in memory once read. People edit both files by hand while
// the app runs, so a read looks at the files again. The profile store of
// the memory subsystem implements it; it may be used from any thread.
class UserProfileStore {
public:
    virtual ~UserProfileStore() = default;

    // The texts as the files hold them now: a file changed on disk since it
    // was last read is read again (an unreadable one as ""). It touches the
    // disk: never call it on the GUI thread.
    virtual UserProfileTexts currentTexts() = 0;
    // The texts as last read, without touching the disk; "" before the
    // first read.
    virtual UserProfileTexts lastReadTexts() const = 0;
};

#pragma once

#include <QString>

#include <chrono>
#include <cstdint>

// The app's quit ends within `bound` whatever is under way: a thread of its
// own, idle until the quit begins, ends the process once the quit has taken
// that long (a main thread stuck in a destructor, a worker that never
// returns), or at once when a second termination signal comes. Before it
// does, what must not outlive the app is ended: its children (QEMU) are
// killed, then its mounts are detached and their fuse2fs ended, so that the
// image they write is closed whole. An orderly quit ends all of that itself
// and never meets the deadline.
class QuitDeadline {
public:
    static constexpr std::chrono::seconds defaultBound{15};
    // The most a quit waits for the app's start to end before its bound
    // runs.
    static constexpr std::chrono::seconds startBound{60};

    // Starts the watching thread; once per process, before the quit can
    // begin (the window's app does it at start).
    static void install(std::chrono::milliseconds bound = defaultBound);
    // The quit has begun: the process ends `bound` from the first call (or
    // from started(), should that come later).
    // Async-signal-safe, any thread; nothing before install().
    static void begin();
    // The app's event loop turns, so a quit can begin: the bound of a quit
    // asked for before runs from here. Once, main thread.
    static void started();
    // Ends the process at once, the same way. Async-signal-safe.
    static void endNow();
    // Whether the quit has begun.
    static bool begun();

    // A child of this process that is killed should the deadline pass; a
    // ticket to let it go once it has ended.
    static std::uint64_t holdChild(qint64 pid);
    // A mount at `folder` served by the process `pid` (a fuse2fs): detached,
    // and its server asked to end, should the deadline pass.
    static std::uint64_t holdMount(const QString& folder, qint64 pid);
    static void release(std::uint64_t ticket);
};

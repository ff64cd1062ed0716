#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

// One disk the guest writes to.
struct GuestDisk {
    QString path;  // a file or folder on it
    qint64 growthBytes = 0;  // what the guest can still take there at most
    bool unbounded = false;  // ... or without a bound
    QStringList what;  // what of the guest's grows there, in words

    // Whether the guest alone can take the disk down to its stop line
    // while it has `free` bytes free.
    bool canReachStopLine(qint64 free) const;
};

// Keeps room on the disks the guest writes to (its root disk, a shared
// folder without a bound) for the person's files and the app's data: each
// keeps a floor free, a twentieth of the disk between 16 and 512 MiB. While
// QEMU runs, a thread of the guard's own looks at their free space every
// `intervalMs` and kills QEMU once one has less than its stop line (the
// floor and `marginBytes`) left, whatever the app's main thread is busy
// with. QEMU takes the guest's writes at most `writeBytesPerSecond` each
// (the root disk, the shared folder), so the margin covers what reaches
// the disk between a look and the kill with room to spare.
class GuestDiskGuard {
public:
    static constexpr int intervalMs = 20;
    static constexpr qint64 marginBytes = 64LL << 20;
    static constexpr qint64 writeBytesPerSecond = 128LL << 20;

    struct Trip {
        QString path;
        qint64 freeBytes = 0;
        qint64 stopLineBytes = 0;
    };

    // What the disk holding `path` has free for this user; -1 when unknown.
    static qint64 freeBytes(const QString& path);
    static qint64 floorBytes(const QString& path);
    static qint64 stopLineBytes(const QString& path) { return floorBytes(path) + marginBytes; }
    // Adds `disk` to `disks`, joined with an entry of the same file system.
    static void add(QList<GuestDisk>& disks, GuestDisk disk);

    GuestDiskGuard() = default;
    ~GuestDiskGuard();
    GuestDiskGuard(const GuestDiskGuard&) = delete;
    GuestDiskGuard& operator=(const GuestDiskGuard&) = delete;

    // Watches `disks` for the process `pid`, a running child of this one;
    // false when the process cannot be held (it is gone).
    bool watch(qint64 pid, const QList<GuestDisk>& disks);
    // Ends the watch; returns once the thread has.
    void stop();
    // Where and why the guard killed the process of the last watch.
    std::optional<Trip> trip() const;

private:
    struct Watched {
        QString path;
        qint64 stopLineBytes = 0;
    };
    void run(int pidfd, QList<Watched> watched);

    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::optional<Trip> m_trip;
};

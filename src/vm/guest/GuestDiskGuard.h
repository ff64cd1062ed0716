#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

// What takes room on a disk for the guest: its root disk, a shared folder
// without a bound, or what the app writes on its behalf there.
struct GuestDiskPart {
    QString what;  // what it is and how far it can grow, in words
    QString name;  // what it is, named in a stop
    // The files and folders whose use is its own; empty: not measured.
    QStringList measured;
};

// Room and files a part takes on its disk.
struct GuestDiskUse {
    qint64 bytes = 0;
    qint64 files = 0;
};

// What each part of each disk of a list takes, in the list's order;
// nothing for a part that is not measured or cannot be read.
using GuestDiskUses = QList<QList<std::optional<GuestDiskUse>>>;

// One disk the guest writes to.
struct GuestDisk {
    QString path;  // a file or folder on it
    qint64 growthBytes = 0;  // what the guest can still take there at most
    bool unbounded = false;  // ... or without a bound
    // The guest makes files there without a bound (a shared folder without
    // one): the disk's free files (inodes) have a floor too.
    bool makesFiles = false;
    // The app writes there on the guest's behalf, as much as the guest's
    // files ask for (its index of them, say).
    bool appWrites = false;
    QList<GuestDiskPart> parts;

    // Whether the guest's own writes can take the disk down to its stop
    // line while it has `free` bytes free.
    bool guestCanReachStopLine(qint64 free) const;
    // ... they or what the app writes for it.
    bool canReachStopLine(qint64 free) const;
    // What of the guest's grows there, in words.
    QString what() const;
};

// Keeps room on the disks the guest writes to (its root disk, a shared
// folder without a bound, what the app writes for it) for the person's
// files and the app's data: each keeps a floor free, a twentieth of the
// disk between 16 and 512 MiB, and where the guest makes files, a twentieth
// of its files (inodes) between 1,024 and 65,536. While QEMU runs, a thread
// of the guard's own looks at their free space every `intervalMs` and
// kills QEMU once one has less than its stop line (the floor and
// `marginBytes`, or `marginFiles`) left, whatever the app's main thread is
// busy with. QEMU takes the guest's writes at most `writeBytesPerSecond`
// each (the root disk, the shared folder), so the margin covers what
// reaches the disk between a look and the kill with room to spare.
class GuestDiskGuard {
public:
    static constexpr int intervalMs = 20;
    static constexpr qint64 marginBytes = 64LL << 20;
    static constexpr qint64 marginFiles = 2048;
    static constexpr qint64 writeBytesPerSecond = 128LL << 20;

    struct Trip {
        QString path;
        // Whether files (inodes) ran short, not bytes.
        bool files = false;
        qint64 freeBytes = 0;
        qint64 stopLineBytes = 0;
        qint64 freeFiles = 0;
        qint64 stopLineFiles = 0;
    };

    // What the disk holding `path` has free for this user; -1 when unknown.
    static qint64 freeBytes(const QString& path);
    static qint64 floorBytes(const QString& path);
    static qint64 stopLineBytes(const QString& path) { return floorBytes(path) + marginBytes; }
    // The files (inodes) the disk holding `path` can still take; -1 when it
    // does not count them (btrfs, say).
    static qint64 freeFiles(const QString& path);
    static qint64 floorFiles(const QString& path);
    static qint64 stopLineFiles(const QString& path) { return floorFiles(path) + marginFiles; }
    // Whether writing `bytes` more in `files` new files at `path` leaves its
    // disk its floor: what the app writes for the guest (its index of the
    // guest's files, copies of them) stops there, as the guest does.
    static bool leavesFloor(const QString& path, qint64 bytes, qint64 files = 0);
    // A size as the disk texts write it ("1.5 GB").
    static QString sizeText(qint64 bytes);
    // The room and files `paths` take (folders with all they hold, links
    // not followed, each file counted once however many names it has);
    // nothing when one of them cannot be read, or once `abandon` is set.
    // A walk of up to `mostEntriesWalked` entries, seconds on a large
    // folder: never on the main thread.
    static std::optional<GuestDiskUse> use(const QStringList& paths, const std::atomic_bool* abandon = nullptr);
    // The same for every measured part of `disks`.
    static GuestDiskUses uses(const QList<GuestDisk>& disks, const std::atomic_bool* abandon = nullptr);
    static constexpr qint64 mostEntriesWalked = 200000;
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
    // The same, forgotten here once taken.
    std::optional<Trip> takeTrip();

private:
    struct Watched {
        QString path;
        qint64 stopLineBytes = 0;
        qint64 stopLineFiles = -1;  // -1: files not watched
    };
    void run(int pidfd, QList<Watched> watched);

    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::optional<Trip> m_trip;
};

/*
 * Measures what the guest takes on the host's disks, works out how much must stay free, and kills
 * the guest's process when a disk falls below its stop line. Disks are first gathered with add(),
 * which merges those on one file system. watch() then fixes their stop lines and starts a thread
 * that polls until stop() or a kill. The mutex guards the stop flag and the trip, which is all the
 * polling thread shares with its callers once started. Measuring use and checking room are static
 * and need no watch.
 */
#include "vm/guest/GuestDiskGuard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The file system of `path`, or of its nearest folder that exists.
bool deviceOf(const QString& path, dev_t* device)
{
    QString at = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    for (;;) {
        struct stat status {};
        if (::stat(QFile::encodeName(at).constData(), &status) == 0) {
            *device = status.st_dev;
            return true;
        }
        const QString parent = QFileInfo(at).absolutePath();
        // The root is its own parent, so the climb ends there.
        if (parent == at)
            return false;
        at = parent;
    }
}

using FileIdentity = std::pair<dev_t, ino_t>;

// Adds what `fd` (a folder, closed here) holds to `use`; false when it
// cannot be read whole.
bool addFolderUse(int fd, GuestDiskUse* use, std::set<FileIdentity>* seen, qint64* entries, const std::atomic_bool* abandon)
{
    // On success the stream owns the descriptor and closedir() releases it; on failure it is still
    // ours to close.
    DIR* folder = ::fdopendir(fd);
    if (!folder) {
        ::close(fd);
        return false;
    }
    bool whole = true;
    while (const dirent* entry = ::readdir(folder)) {
        const char* name = entry->d_name;
        // Following ".." would lead the walk out of the folder.
        if ((name[0] == '.' && name[1] == '\0') || (name[0] == '.' && name[1] == '.' && name[2] == '\0'))
            continue;
        // The count is shared by all levels of the recursion and all paths of one use() call.
        // Entry 200,000 is still taken, the next one ends the walk as incomplete.
        if (++*entries > GuestDiskGuard::mostEntriesWalked || (abandon && abandon->load(std::memory_order_relaxed))) {
            whole = false;
            break;
        }
        struct stat status {};
        if (::fstatat(::dirfd(folder), name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;  // gone meanwhile
        // Device and inode together identify a file, so a second hard link adds nothing.
        if (seen->insert({status.st_dev, status.st_ino}).second) {
            // st_blocks counts units of 512 bytes whatever the file system's block size. A sparse
            // 1 GiB image with 8 blocks allocated adds 4096 bytes.
            use->bytes += qint64(status.st_blocks) * 512;
            ++use->files;
        }
        if (S_ISDIR(status.st_mode)) {
            // Opening relative to the parent's descriptor, links refused, keeps the walk inside
            // the tree even if the name was swapped for a link after the stat.
            const int child = ::openat(::dirfd(folder), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0 || !addFolderUse(child, use, seen, entries, abandon)) {
                whole = false;
                break;
            }
        }
    }
    ::closedir(folder);
    return whole;
}

} // namespace

bool GuestDisk::guestCanReachStopLine(qint64 free) const
{
    // With 1000 MiB free and a stop line of 576 MiB, a growth of 424 MiB answers false and
    // anything above it true. An unknown free of -1 makes the right side negative, so the answer
    // is true even for no growth.
    return unbounded || growthBytes > free - GuestDiskGuard::stopLineBytes(path);
}

bool GuestDisk::canReachStopLine(qint64 free) const
{
    return appWrites || guestCanReachStopLine(free);
}

QString GuestDisk::what() const
{
    QStringList texts;
    for (const GuestDiskPart& part : parts)
        texts << part.what;
    return texts.join(QStringLiteral(" and "));
}

qint64 GuestDiskGuard::freeBytes(const QString& path)
{
    struct statvfs status {};
    if (::statvfs(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    // f_bavail leaves out the blocks reserved for root, and f_frsize is the unit it is counted in.
    return qint64(status.f_bavail) * qint64(status.f_frsize);
}

qint64 GuestDiskGuard::floorBytes(const QString& path)
{
    struct statvfs status {};
    if (::statvfs(QFile::encodeName(path).constData(), &status) != 0)
        return 16LL << 20;
    const qint64 total = qint64(status.f_blocks) * qint64(status.f_frsize);
    // A 200 MiB disk gets 16 MiB (a twentieth is 10), a 4 GiB one about 205 MiB, a 100 GiB one 512
    // MiB. A disk that cannot be read gets the lower bound above.
    return std::clamp<qint64>(total / 20, 16LL << 20, 512LL << 20);
}

qint64 GuestDiskGuard::freeFiles(const QString& path)
{
    struct statvfs status {};
    if (::statvfs(QFile::encodeName(path).constData(), &status) != 0 || status.f_files == 0)
        return -1;
    return qint64(status.f_favail);
}

qint64 GuestDiskGuard::floorFiles(const QString& path)
{
    struct statvfs status {};
    const qint64 total = ::statvfs(QFile::encodeName(path).constData(), &status) == 0 ? qint64(status.f_files) : 0;
    return std::clamp<qint64>(total / 20, 1024, 65536);
}

bool GuestDiskGuard::leavesFloor(const QString& path, qint64 bytes, qint64 files)
{
    QString at = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // The disk of the nearest folder that exists: the file may be new.
    while (!QFileInfo::exists(at) && QFileInfo(at).absolutePath() != at)
        at = QFileInfo(at).absolutePath();
    const qint64 free = freeBytes(at);
    // Unknown free space does not refuse the write. The measure is the floor, without the stop
    // line's margin: with 600 MiB free and a floor of 512 MiB, 88 MiB more passes and 89 does not.
    if (free >= 0 && free - bytes < floorBytes(at))
        return false;
    const qint64 freeFileCount = files > 0 ? freeFiles(at) : -1;
    return freeFileCount < 0 || freeFileCount - files >= floorFiles(at);
}

std::optional<GuestDiskUse> GuestDiskGuard::use(const QStringList& paths, const std::atomic_bool* abandon)
{
    GuestDiskUse use;
    // Shared by all the paths, so overlapping ones are not counted twice.
    std::set<FileIdentity> seen;
    qint64 entries = 0;
    for (const QString& path : paths) {
        const QByteArray encoded = QFile::encodeName(path);
        struct stat status {};
        if (::lstat(encoded.constData(), &status) != 0) {
            if (errno == ENOENT)
                continue;  // nothing there yet
            return std::nullopt;
        }
        if (seen.insert({status.st_dev, status.st_ino}).second) {
            use.bytes += qint64(status.st_blocks) * 512;
            ++use.files;
        }
        if (S_ISDIR(status.st_mode)) {
            const int fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 || !addFolderUse(fd, &use, &seen, &entries, abandon))
                return std::nullopt;
        }
    }
    return use;
}

GuestDiskUses GuestDiskGuard::uses(const QList<GuestDisk>& disks, const std::atomic_bool* abandon)
{
    GuestDiskUses all;
    for (const GuestDisk& disk : disks) {
        QList<std::optional<GuestDiskUse>> parts;
        // An unmeasured part still takes its place in the list, so answers and parts match by
        // index.
        for (const GuestDiskPart& part : disk.parts)
            parts.append(part.measured.isEmpty() ? std::nullopt : use(part.measured, abandon));
        all.append(parts);
    }
    return all;
}

void GuestDiskGuard::add(QList<GuestDisk>& disks, GuestDisk disk)
{
    dev_t device = 0;
    if (deviceOf(disk.path, &device)) {
        for (GuestDisk& known : disks) {
            dev_t knownDevice = 0;
            if (deviceOf(known.path, &knownDevice) && knownDevice == device) {
                // Growth on one file system draws on the same free space, so it adds up: 10 GiB
                // and 5 GiB become 15 GiB. The entry keeps the path it was first added with.
                known.growthBytes += disk.growthBytes;
                known.unbounded = known.unbounded || disk.unbounded;
                known.makesFiles = known.makesFiles || disk.makesFiles;
                known.appWrites = known.appWrites || disk.appWrites;
                known.parts += disk.parts;
                return;
            }
        }
    }
    disks.append(std::move(disk));
}

GuestDiskGuard::~GuestDiskGuard()
{
    stop();
}

bool GuestDiskGuard::watch(qint64 pid, const QList<GuestDisk>& disks)
{
    // The old thread must end first: it could still write a trip after the reset below, and
    // assigning over a joinable std::thread terminates the program.
    stop();
    {
        std::lock_guard lock(m_mutex);
        m_trip.reset();
    }
    // Held by a descriptor, the process is never mistaken for another that
    // takes its number once it has gone.
    // (Through syscall: glibc 2.36 declares its wrappers without C linkage.)
    const int pidfd = pid > 0 ? int(::syscall(SYS_pidfd_open, pid_t(pid), 0)) : -1;
    if (pidfd < 0)
        return false;
    QList<Watched> watched;
    // Stop lines are worked out once, here; the thread compares against these fixed numbers.
    for (const GuestDisk& disk : disks)
        watched.append({disk.path, stopLineBytes(disk.path),
                        disk.makesFiles && freeFiles(disk.path) >= 0 ? stopLineFiles(disk.path) : -1});
    std::lock_guard lock(m_mutex);
    m_stopping = false;
    // The descriptor now belongs to the thread, which closes it on both ways out of run().
    m_thread = std::thread(&GuestDiskGuard::run, this, pidfd, std::move(watched));
    return true;
}

void GuestDiskGuard::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // Joined without the lock, since run() needs it to see the flag. A stop that arrives during a
    // look at the disks is noticed after at most one more interval.
    if (m_thread.joinable())
        m_thread.join();
}

std::optional<GuestDiskGuard::Trip> GuestDiskGuard::trip() const
{
    std::lock_guard lock(m_mutex);
    // A trip survives stop() and can be read after the thread has ended; the next watch() clears
    // it.
    return m_trip;
}

std::optional<GuestDiskGuard::Trip> GuestDiskGuard::takeTrip()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_trip, std::nullopt);
}

void GuestDiskGuard::run(int pidfd, QList<Watched> watched)
{
    // The lock is not held while a disk is looked at: a caller of trip()
    // never waits for a slow file system.
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        lock.unlock();
        for (const Watched& disk : std::as_const(watched)) {
            struct statvfs status {};
            // A disk that cannot be read is passed over for this round and tried again in the
            // next.
            if (::statvfs(QFile::encodeName(disk.path).constData(), &status) != 0)
                continue;
            const qint64 free = qint64(status.f_bavail) * qint64(status.f_frsize);
            const qint64 files = qint64(status.f_favail);
            const bool shortOfFiles = disk.stopLineFiles >= 0 && files < disk.stopLineFiles;
            if (free >= disk.stopLineBytes && !shortOfFiles)
                continue;
            // Its root controls the guest: no shutdown is asked of it. The
            // trip is known before QEMU's end can be.
            lock.lock();
            // When bytes and files are both short, the trip names bytes. The lock is held until
            // the return, so trip() answers after the kill signal is sent.
            m_trip = Trip{disk.path, free >= disk.stopLineBytes, free, disk.stopLineBytes, files, disk.stopLineFiles};
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            ::close(pidfd);
            return;
        }
        lock.lock();
        m_wake.wait_for(lock, std::chrono::milliseconds(intervalMs));
    }
    ::close(pidfd);
}

QString GuestDiskGuard::sizeText(qint64 bytes)
{
    // Sizes are in powers of 1000 with a decimal point in any locale: a floor of 512 MiB reads
    // "536.9 MB".
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

#include "vm/guest/GuestDiskGuard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>

#include <csignal>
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
        if (parent == at)
            return false;
        at = parent;
    }
}

} // namespace

bool GuestDisk::canReachStopLine(qint64 free) const
{
    return unbounded || growthBytes > free - GuestDiskGuard::stopLineBytes(path);
}

qint64 GuestDiskGuard::freeBytes(const QString& path)
{
    struct statvfs status {};
    if (::statvfs(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return qint64(status.f_bavail) * qint64(status.f_frsize);
}

qint64 GuestDiskGuard::floorBytes(const QString& path)
{
    struct statvfs status {};
    if (::statvfs(QFile::encodeName(path).constData(), &status) != 0)
        return 16LL << 20;
    const qint64 total = qint64(status.f_blocks) * qint64(status.f_frsize);
    return std::clamp<qint64>(total / 20, 16LL << 20, 512LL << 20);
}

void GuestDiskGuard::add(QList<GuestDisk>& disks, GuestDisk disk)
{
    dev_t device = 0;
    if (deviceOf(disk.path, &device)) {
        for (GuestDisk& known : disks) {
            dev_t knownDevice = 0;
            if (deviceOf(known.path, &knownDevice) && knownDevice == device) {
                known.growthBytes += disk.growthBytes;
                known.unbounded = known.unbounded || disk.unbounded;
                known.what += disk.what;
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
    for (const GuestDisk& disk : disks)
        watched.append({disk.path, stopLineBytes(disk.path)});
    std::lock_guard lock(m_mutex);
    m_stopping = false;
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
    if (m_thread.joinable())
        m_thread.join();
}

std::optional<GuestDiskGuard::Trip> GuestDiskGuard::trip() const
{
    std::lock_guard lock(m_mutex);
    return m_trip;
}

void GuestDiskGuard::run(int pidfd, QList<Watched> watched)
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        for (const Watched& disk : std::as_const(watched)) {
            const qint64 free = freeBytes(disk.path);
            if (free < 0 || free >= disk.stopLineBytes)
                continue;
            // Its root controls the guest: no shutdown is asked of it.
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            m_trip = Trip{disk.path, free, disk.stopLineBytes};
            ::close(pidfd);
            return;
        }
        m_wake.wait_for(lock, std::chrono::milliseconds(intervalMs));
    }
    ::close(pidfd);
}

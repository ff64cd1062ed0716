#include "vm/guest/SharedFolderLimit.h"

#include "vm/guest/GuestDiskGuard.h"

#include "core/Logging.h"
#include "platform/QuitDeadline.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kToolTimeoutMs = 30000;
constexpr int kMoveTimeoutMs = 300000;
// How long a fuse2fs is given to close the image and end.
constexpr int kHolderEndMs = 15000;
// How long an unmounted fuse2fs that still serves its device is given to
// learn of the unmount before it is asked to end.
constexpr int kUnmountedServeMs = 2000;
// Smaller than this, the folder is no use for transfers.
constexpr qint64 kSmallestBound = 8LL << 20;

// What the disk holding `path` has free for this user; -1 when unknown.
qint64 freeBytesAt(const QString& path)
{
    struct statvfs status {};
    if (::statvfs(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return qint64(status.f_bavail) * qint64(status.f_frsize);
}

// The largest bound the disk allows now: half of what it has free beyond
// what `image` holds already, so the person's own files keep the other
// half; whole MiB.
qint64 affordableBound(const QString& image, qint64 alreadyHeld)
{
    const qint64 free = freeBytesAt(QFileInfo(image).absolutePath());
    if (free < 0)
        return -1;
    return ((alreadyHeld + free / 2) >> 20) << 20;
}

// Bytes the file takes on disk.
qint64 allocatedBytes(const QString& path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return 0;
    return qint64(status.st_blocks) * 512;
}

// Takes the file's whole size on disk now, so that writes into it later
// never need room the disk no longer has. 0 or an errno value.
int reserveSpace(const QString& path, qint64 bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int result = ::posix_fallocate(fd, 0, bytes);
    ::close(fd);
    return result;
}

// mountinfo writes blanks, tabs, line breaks and backslashes as \ooo.
QString unescapeMountField(const QByteArray& field)
{
    QByteArray out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int value = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(char(value));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QString::fromLocal8Bit(out);
}

// The path as mountinfo names it: its folder resolved, the last component
// as written (a mount point whose file system went away cannot be resolved).
QString mountPointPath(const QString& path)
{
    const QFileInfo info(QDir::cleanPath(QDir(path).absolutePath()));
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    return parent.isEmpty() ? info.absoluteFilePath() : QDir(parent).filePath(info.fileName());
}

// Runs a short tool; its output (both channels) in `output`.
bool runTool(const QString& program, const QStringList& arguments, QString* output, int timeoutMs = kToolTimeoutMs)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool finished = process.waitForStarted(timeoutMs) && process.waitForFinished(timeoutMs);
    if (output)
        *output = QString::fromLocal8Bit(process.readAll()).trimmed();
    if (!finished) {
        process.kill();
        process.waitForFinished(1000);
        if (output && output->isEmpty())
            *output = process.errorString();
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Why FUSE cannot mount anything here; empty when its device opens.
QString fuseDeviceProblem()
{
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("no usable FUSE device (/dev/fuse: %1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    ::close(fd);
    return {};
}

// Whether `image` is a file system this class made that was never mounted:
// it holds nothing of the person's, and its room can go.
bool neverMountedImage(const QString& image)
{
    QFile file(image);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(1024))
        return false;
    const QByteArray super = file.read(136);
    if (super.size() < 136)
        return false;
    const auto little16 = [&](int at) { return quint16(quint8(super[at])) | quint16(quint8(super[at + 1])) << 8; };
    const bool ext = little16(56) == 0xEF53;
    const bool ours = super.mid(120, 16).startsWith("tovimble-shared");
    // fuse2fs counts each mount and notes its time.
    const bool unmounted = little16(52) == 0 && super.mid(44, 4) == QByteArray(4, '\0');
    return ext && ours && unmounted;
}

// The same file, whatever the name it is reached by.
bool sameFile(const QString& a, const QString& b)
{
    struct stat first {};
    struct stat second {};
    return ::stat(QFile::encodeName(a).constData(), &first) == 0 && ::stat(QFile::encodeName(b).constData(), &second) == 0
        && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The device number ("major:minor") of what is mounted at `mountPoint` in
// this process's mount namespace, as mountinfo names it; empty when none.
QByteArray mountedDevice(const QString& mountPoint)
{
    QFile mountInfo(QStringLiteral("/proc/self/mountinfo"));
    if (!mountInfo.open(QIODevice::ReadOnly))
        return {};
    QByteArray device;
    for (const QByteArray& line : mountInfo.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() >= 5 && unescapeMountField(fields[4]) == mountPoint)
            device = fields[2];
    }
    return device;
}

// Whether a mount namespace other than this process's still has `device`
// mounted: one made while it was mounted here (a sandbox, a Flatpak app, a
// test run) holds a copy of each mount, which outlives the unmount here.
// Only mountinfo is read, never a file of the mount.
bool mountedInAnotherNamespace(const QByteArray& device)
{
    const QString own = QFile::symLinkTarget(QStringLiteral("/proc/self/ns/mnt"));
    QStringList seen{own};
    for (const QString& process : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        process.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QString mnt = QFile::symLinkTarget(QStringLiteral("/proc/%1/ns/mnt").arg(process));
        if (mnt.isEmpty() || seen.contains(mnt))
            continue;
        seen.append(mnt);
        QFile mountInfo(QStringLiteral("/proc/%1/mountinfo").arg(process));
        if (!mountInfo.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : mountInfo.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() >= 3 && fields[2] == device)
                return true;
        }
    }
    return false;
}

// Whether the process still holds a FUSE device open: a fuse2fs serving
// requests, not one that has left its loop to write the image out, where a
// signal would end it halfway.
bool servesFuseDevice(qint64 pid)
{
    const QByteArray fds = QStringLiteral("/proc/%1/fd").arg(pid).toLatin1();
    DIR* folder = ::opendir(fds.constData());
    if (!folder)
        return false;
    bool serves = false;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64];
        const ssize_t length = ::readlink((fds + '/' + entry->d_name).constData(), target, sizeof target);
        if (length == 9 && std::memcmp(target, "/dev/fuse", 9) == 0) {
            serves = true;
            break;
        }
    }
    ::closedir(folder);
    return serves;
}

QString holderText(const SharedFolderLimit::Holder& holder)
{
    return QStringLiteral("%1 (process %2)").arg(holder.command, QString::number(holder.pid));
}

QString findTool(const QString& name)
{
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

} // namespace

SharedFolderLimit::SharedFolderLimit(QString folder, QString image, qint64 bytes)
    : m_folder(std::move(folder)), m_image(std::move(image)), m_askedBytes(bytes), m_bytes(bytes)
{
}

SharedFolderLimit::~SharedFolderLimit()
{
    if (m_mounted)
        unmount();
    forgetServer();
}

QList<SharedFolderLimit::Holder> SharedFolderLimit::holdersOf(const QString& image)
{
    QList<Holder> holders;
    struct stat wanted {};
    if (::stat(QFile::encodeName(image).constData(), &wanted) != 0)
        return holders;
    const QString self = QString::number(::getpid());
    const QString imageName = QFileInfo(image).fileName();
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& process : processes) {
        bool numeric = false;
        const qint64 pid = process.toLongLong(&numeric);
        if (!numeric || process == self)
            continue;
        const QString fds = QStringLiteral("/proc/%1/fd").arg(process);
        // Read by hand: a listing that classifies its entries would stat
        // each file they name, and a file in a mount whose server does not
        // answer (the share itself, which QEMU holds open) would hold it.
        // Those of other users cannot be read (but cannot open the image
        // either).
        bool holds = false;
        if (DIR* folder = ::opendir(QFile::encodeName(fds).constData())) {
            while (const dirent* entry = ::readdir(folder)) {
                if (entry->d_name[0] == '.')
                    continue;
                const QByteArray fdPath = QFile::encodeName(fds) + '/' + entry->d_name;
                char target[4096];
                const ssize_t length = ::readlink(fdPath.constData(), target, sizeof target);
                // Only a file of the image's name is looked at closer. A
                // FUSE file's name can end in " (deleted)" while it is there.
                QByteArray name(target, int(std::max<ssize_t>(length, 0)));
                if (name.endsWith(" (deleted)"))
                    name.chop(10);
                if (length <= 0 || QFile::decodeName(name).section(u'/', -1) != imageName)
                    continue;
                struct stat status {};
                if (::stat(fdPath.constData(), &status) == 0 && status.st_dev == wanted.st_dev && status.st_ino == wanted.st_ino) {
                    holds = true;
                    break;
                }
            }
            ::closedir(folder);
        }
        if (!holds)
            continue;
        Holder holder{pid, {}, {}};
        QFile comm(QStringLiteral("/proc/%1/comm").arg(process));
        if (comm.open(QIODevice::ReadOnly))
            holder.command = QString::fromLocal8Bit(comm.readAll()).trimmed();
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(process));
        if (cmdline.open(QIODevice::ReadOnly)) {
            for (const QByteArray& argument : cmdline.readAll().split('\0'))
                holder.arguments << QString::fromLocal8Bit(argument);
            if (!holder.arguments.isEmpty() && holder.arguments.last().isEmpty())
                holder.arguments.removeLast();
        }
        holders.append(holder);
    }
    return holders;
}

bool SharedFolderLimit::isOwnFuse2fs(const Holder& holder) const
{
    // As mount() starts it: fuse2fs <image> <folder>.
    if (holder.command != QLatin1String("fuse2fs") || holder.arguments.size() < 3)
        return false;
    const QStringList arguments = holder.arguments.mid(1);
    const bool ofImage = std::any_of(arguments.cbegin(), arguments.cend(), [&](const QString& a) { return sameFile(a, m_image); });
    // The folder by name: once unmounted, it is a plain folder again.
    const QString folder = mountPointPath(m_folder);
    const bool atFolder =
        std::any_of(arguments.cbegin(), arguments.cend(), [&](const QString& a) { return mountPointPath(a) == folder; });
    return ofImage && atFolder;
}

QList<SharedFolderLimit::Holder> SharedFolderLimit::endProcesses(const QList<Holder>& holders, int signal, int withinMs)
{
    // Held by descriptors: a number taken by another process meanwhile is
    // never signalled.
    QList<std::pair<Holder, int>> running;
    for (const Holder& holder : holders) {
        const int pidfd = int(::syscall(SYS_pidfd_open, pid_t(holder.pid), 0));
        if (pidfd < 0)
            continue;  // ended already
        if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) != 0 && errno == ESRCH) {
            ::close(pidfd);
            continue;
        }
        running.append({holder, pidfd});
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(withinMs);
    QList<Holder> left;
    for (const auto& [holder, pidfd] : std::as_const(running)) {
        pollfd ended{pidfd, POLLIN, 0};
        int result = 0;
        do {
            const auto remaining =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            result = ::poll(&ended, 1, int(std::max<qint64>(0, remaining)));
        } while (result < 0 && errno == EINTR);
        if (result <= 0)
            left.append(holder);
        ::close(pidfd);
    }
    return left;
}

bool SharedFolderLimit::endStaleHolders()
{
    const QList<Holder> holders = holdersOf(m_image);
    QList<Holder> stale;
    for (const Holder& holder : holders) {
        if (!isOwnFuse2fs(holder)) {
            m_problem = QStringLiteral("%1 is in use by %2").arg(m_image, holderText(holder));
            return false;
        }
        stale.append(holder);
    }
    if (stale.isEmpty())
        return true;
    // Its mount has gone: a fuse2fs ended so closes the image whole.
    qCWarning(lcVm).noquote() << "SharedFolderLimit: an earlier fuse2fs still holds" << m_image << "without its mount; ending it first";
    const QList<Holder> left = endProcesses(stale, SIGTERM, kHolderEndMs);
    if (left.isEmpty())
        return true;
    m_problem = QStringLiteral("an earlier %1 still holds %2 and does not end").arg(holderText(left.first()), m_image);
    return false;
}

QString SharedFolderLimit::mountedSource(const QString& path, QString* type)
{
    QFile mountInfo(QStringLiteral("/proc/self/mountinfo"));
    if (!mountInfo.open(QIODevice::ReadOnly))
        return {};
    const QString wanted = mountPointPath(path);
    QString source;
    // The last mount at a path is the one seen there.
    for (const QByteArray& line : mountInfo.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype separator = fields.indexOf("-");
        if (fields.size() < 5 || separator < 0 || separator + 2 >= fields.size())
            continue;
        if (unescapeMountField(fields[4]) != wanted)
            continue;
        source = unescapeMountField(fields[separator + 2]);
        if (type)
            *type = QString::fromLatin1(fields[separator + 1]);
    }
    return source;
}

bool SharedFolderLimit::makeImage()
{
    const QString mkfs = findTool(QStringLiteral("mkfs.ext4"));
    if (mkfs.isEmpty()) {
        m_problem = QStringLiteral("mkfs.ext4 is not installed (package e2fsprogs)");
        return false;
    }
    QDir().mkpath(QFileInfo(m_image).absolutePath());
    const qint64 affordable = affordableBound(m_image, 0);
    if (affordable >= 0 && affordable < m_bytes)
        m_bytes = affordable;
    if (m_bytes < std::min(kSmallestBound, m_askedBytes)) {
        m_problem = QStringLiteral("this computer's disk has only %1 free, too little to set room aside for it")
                        .arg(GuestDiskGuard::sizeText(freeBytesAt(QFileInfo(m_image).absolutePath())));
        m_bytes = m_askedBytes;
        return false;
    }
    QFile file(m_image);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || !file.resize(m_bytes)) {
        m_problem = QStringLiteral("cannot create %1: %2").arg(m_image, file.errorString());
        file.remove();
        return false;
    }
    file.close();
    // No journal (fuse2fs does not replay one); nothing reserved for root;
    // the top folder belongs to this user; no discard, which would punch
    // holes into the room reserved below.
    QString output;
    if (!runTool(mkfs, {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-O"), QStringLiteral("^has_journal"),
                        QStringLiteral("-m"), QStringLiteral("0"), QStringLiteral("-E"),
                        QStringLiteral("nodiscard,root_owner=%1:%2").arg(::getuid()).arg(::getgid()), QStringLiteral("-L"),
                        QStringLiteral("tovimble-shared"), m_image},
                 &output)) {
        m_problem = QStringLiteral("cannot make a file system in %1: %2").arg(m_image, output);
        QFile::remove(m_image);
        return false;
    }
    // The whole image takes its room now: a sparse one would grow on the
    // disk while the guest writes, and could fill it before its bound.
    if (const int error = reserveSpace(m_image, m_bytes); error != 0) {
        m_problem = QStringLiteral("cannot set %1 aside for it on this computer's disk: %2")
                        .arg(GuestDiskGuard::sizeText(m_bytes), QString::fromLocal8Bit(std::strerror(error)));
        QFile::remove(m_image);
        m_bytes = m_askedBytes;
        return false;
    }
    return true;
}

bool SharedFolderLimit::reserveExistingImage(bool mayShrink)
{
    m_bytes = QFileInfo(m_image).size();
    if (allocatedBytes(m_image) >= m_bytes || reserveSpace(m_image, m_bytes) == 0)
        return true;
    // An image made sparse, on a disk that since filled: it shrinks to what
    // the disk allows, when what it holds fits.
    const qint64 affordable = affordableBound(m_image, allocatedBytes(m_image));
    const QString resize2fs = findTool(QStringLiteral("resize2fs"));
    const QString e2fsck = findTool(QStringLiteral("e2fsck"));
    QString output;
    if (mayShrink && affordable >= kSmallestBound && affordable < m_bytes && !resize2fs.isEmpty() && !e2fsck.isEmpty()) {
        // e2fsck answers 1 when it fixed something: the resize decides.
        runTool(e2fsck, {QStringLiteral("-f"), QStringLiteral("-p"), m_image}, nullptr, kMoveTimeoutMs);
        if (runTool(resize2fs, {m_image, QStringLiteral("%1K").arg(affordable >> 10)}, &output, kMoveTimeoutMs)) {
            QFile::resize(m_image, affordable);
            m_bytes = affordable;
            if (reserveSpace(m_image, m_bytes) == 0)
                return true;
        }
    }
    qCWarning(lcVm).noquote() << "SharedFolderLimit: cannot set room aside for" << m_image << output;
    m_unreservedNote = QStringLiteral("The shared folder's %1 are not set aside on this computer's disk, which has %2 free: "
                                      "the workspace can fill the disk through /mnt/shared before the folder is full.")
                           .arg(GuestDiskGuard::sizeText(m_bytes), GuestDiskGuard::sizeText(freeBytesAt(QFileInfo(m_image).absolutePath())));
    return false;
}

QString SharedFolderLimit::notice() const
{
    if (!m_mounted)
        return {};
    if (!m_unreservedNote.isEmpty())
        return m_unreservedNote;
    if (m_bytes >= m_askedBytes)
        return {};
    return QStringLiteral("The shared folder holds at most %1, less than the %2 asked: this computer's disk had too little "
                          "free, and half of what was free stays for your own files.")
        .arg(GuestDiskGuard::sizeText(m_bytes), GuestDiskGuard::sizeText(m_askedBytes));
}

bool SharedFolderLimit::mount()
{
    if (m_mounted && isServed())
        return true;
    // Its fuse2fs ended (killed, or unmounted by hand): the folder has no
    // bound until it is mounted again.
    if (m_mounted) {
        qCWarning(lcVm).noquote() << "SharedFolderLimit: the fuse2fs of" << m_folder << "has ended; mounting it again";
        unmount();
    }
    m_problem.clear();
    QDir().mkpath(m_folder);
    QString type;
    const QString source = mountedSource(m_folder, &type);
    if (!source.isEmpty()) {
        if (!type.startsWith(QLatin1String("fuse")) || QFileInfo(source).absoluteFilePath() != QFileInfo(m_image).absoluteFilePath()) {
            m_problem = QStringLiteral("%1 is already mounted at %2").arg(source, m_folder);
            return false;
        }
        // An earlier run's mount: kept when it still answers.
        struct stat status {};
        if (::stat(QFile::encodeName(m_folder).constData(), &status) == 0) {
            m_unreservedNote.clear();
            // Mounted: never resized under fuse2fs.
            reserveExistingImage(false);
            m_mounted = true;
            followServer();
            return true;
        }
        unmount();
    }
    // Two writers would damage the image: none is mounted while another
    // process holds it.
    if (QFileInfo::exists(m_image) && !endStaleHolders())
        return false;
    // Room is set aside only for an image that can be mounted; one that
    // never was gives its room back.
    const QString fuse2fs = findTool(QStringLiteral("fuse2fs"));
    m_problem = fuse2fs.isEmpty() ? QStringLiteral("fuse2fs is not installed (package fuse2fs)") : fuseDeviceProblem();
    if (!m_problem.isEmpty()) {
        if (neverMountedImage(m_image))
            QFile::remove(m_image);
        return false;
    }
    m_unreservedNote.clear();
    const bool made = !QFileInfo::exists(m_image);
    if (made && !makeImage())
        return false;
    if (!made)
        reserveExistingImage(true);

    // What the folder held before it had a bound moves into the image.
    QString earlier;
    if (!QDir(m_folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        earlier = m_folder + QStringLiteral(".before-limit");
        for (int n = 2; QFileInfo::exists(earlier); ++n)
            earlier = m_folder + QStringLiteral(".before-limit-%1").arg(n);
        if (!QDir().rename(m_folder, earlier) || !QDir().mkpath(m_folder)) {
            m_problem = QStringLiteral("cannot move what %1 holds aside").arg(m_folder);
            return false;
        }
    }
    QString output;
    if (!runTool(fuse2fs, {m_image, m_folder}, &output) || mountedSource(m_folder).isEmpty()) {
        m_problem = QStringLiteral("fuse2fs cannot mount %1 at %2: %3")
                        .arg(m_image, m_folder, output.isEmpty() ? QStringLiteral("it gave no reason") : output);
        if (!earlier.isEmpty() && QDir().rmdir(m_folder))
            QDir().rename(earlier, m_folder);
        if (neverMountedImage(m_image)) {
            QFile::remove(m_image);
            m_bytes = m_askedBytes;
        }
        return false;
    }
    m_mounted = true;
    followServer();
    // lost+found is the file system's, not the workspace's.
    if (made)
        QDir(m_folder).rmdir(QStringLiteral("lost+found"));
    qCInfo(lcVm).noquote() << "SharedFolderLimit:" << m_folder << "holds at most" << (m_bytes >> 20) << "MiB (" << m_image << ")";
    if (!earlier.isEmpty())
        moveEarlierContentIn(earlier);
    return true;
}

void SharedFolderLimit::moveEarlierContentIn(const QString& earlier)
{
    QString output;
    if (runTool(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("--"), earlier + QStringLiteral("/."), m_folder + u'/'},
                &output, kMoveTimeoutMs)) {
        QDir(earlier).removeRecursively();
        return;
    }
    qCWarning(lcVm).noquote() << "SharedFolderLimit: what" << m_folder << "held before its bound does not fit in it (" << output
                              << "); it stays in" << earlier;
}

bool SharedFolderLimit::isServed() const
{
    if (m_serverPidfd < 0)
        return false;
    pollfd ended{m_serverPidfd, POLLIN, 0};
    if (::poll(&ended, 1, 0) != 0)
        return false;
    QString type;
    const QString source = mountedSource(m_folder, &type);
    return type.startsWith(QLatin1String("fuse")) && QFileInfo(source).absoluteFilePath() == QFileInfo(m_image).absoluteFilePath();
}

void SharedFolderLimit::release()
{
    QString type;
    const QString source = mountedSource(m_folder, &type);
    const bool oursMounted = type.startsWith(QLatin1String("fuse")) && !source.isEmpty()
        && QFileInfo(source).absoluteFilePath() == QFileInfo(m_image).absoluteFilePath();
    if (m_mounted || oursMounted)
        unmount();
}

void SharedFolderLimit::followServer()
{
    forgetServer();
    for (const Holder& holder : holdersOf(m_image)) {
        if (isOwnFuse2fs(holder)) {
            m_serverPidfd = int(::syscall(SYS_pidfd_open, pid_t(holder.pid), 0));
            m_quitHold = QuitDeadline::holdMount(m_folder, holder.pid);
            return;
        }
    }
}

void SharedFolderLimit::forgetServer()
{
    QuitDeadline::release(std::exchange(m_quitHold, 0));
    if (m_serverPidfd >= 0)
        ::close(std::exchange(m_serverPidfd, -1));
}

void SharedFolderLimit::unmount()
{
    m_mounted = false;
    // Its fuse2fs stays in the quit deadline's hands until it has ended: an
    // unmount can wait on a fuse2fs that does not answer.
    const auto forget = qScopeGuard([this] { forgetServer(); });
    QList<Holder> own;
    for (const Holder& holder : holdersOf(m_image)) {
        if (isOwnFuse2fs(holder))
            own.append(holder);
    }
    // Unmounted, fuse2fs closes the image and ends. While QEMU still holds
    // files there, the unmount waits for nobody: fuse2fs is asked to end,
    // and detaches the mount itself.
    const QByteArray device = mountedDevice(mountPointPath(m_folder));
    bool unmounted = false;
    QString output;
    for (const QString& tool : {QStringLiteral("fusermount3"), QStringLiteral("fusermount")}) {
        const QString program = findTool(tool);
        if (program.isEmpty())
            continue;
        if (runTool(program, {QStringLiteral("-u"), m_folder}, &output)) {
            unmounted = true;
            qCInfo(lcVm).noquote() << "SharedFolderLimit:" << m_folder << "is unmounted by" << tool;
            break;
        }
        qCWarning(lcVm).noquote() << "SharedFolderLimit: cannot unmount" << m_folder << "with" << tool << ":" << output;
    }
    if (!unmounted && ::geteuid() == 0 && runTool(QStringLiteral("umount"), {m_folder}, &output)) {
        unmounted = true;
        qCInfo(lcVm).noquote() << "SharedFolderLimit:" << m_folder << "is unmounted by umount";
    }
    QList<Holder> left;
    if (unmounted) {
        // A copy of the mount in another mount namespace keeps the file
        // system, so fuse2fs hears of no unmount and serves on: with
        // nothing of this run's mounted, it is asked to end at once and
        // closes the image whole. Otherwise it ends by itself; one that
        // still serves after a while is asked too (a namespace this user
        // cannot see), one writing the image out is left to finish.
        const bool copied = !device.isEmpty() && mountedInAnotherNamespace(device);
        if (copied)
            qCInfo(lcVm).noquote() << "SharedFolderLimit: the mount of" << m_folder
                                   << "lives on in another mount namespace; its fuse2fs is asked to end";
        const auto split = [](const QList<Holder>& holders, QList<Holder>& serving, QList<Holder>& closing) {
            for (const Holder& holder : holders)
                (servesFuseDevice(holder.pid) ? serving : closing).append(holder);
        };
        QList<Holder> serving;
        QList<Holder> closing;
        if (copied)
            split(own, serving, closing);
        else
            closing = own;
        left = endProcesses(serving, SIGTERM, kHolderEndMs) + endProcesses(closing, 0, copied ? kHolderEndMs : kUnmountedServeMs);
        if (!copied && !left.isEmpty()) {
            QList<Holder> stillServing;
            QList<Holder> stillClosing;
            split(left, stillServing, stillClosing);
            for (const Holder& holder : std::as_const(stillServing))
                qCWarning(lcVm).noquote() << "SharedFolderLimit:" << holderText(holder)
                                          << "still serves after the unmount; it is asked to end";
            left = endProcesses(stillServing, SIGTERM, kHolderEndMs) + endProcesses(stillClosing, 0, kHolderEndMs);
        }
    } else {
        for (const Holder& holder : std::as_const(own))
            qCWarning(lcVm).noquote() << "SharedFolderLimit:" << holderText(holder) << "is asked to end";
        left = endProcesses(own, SIGTERM, kHolderEndMs);
    }
    for (const Holder& holder : std::as_const(left))
        qCWarning(lcVm).noquote() << "SharedFolderLimit:" << holderText(holder) << "does not end; it still holds" << m_image;
    if (mountedSource(m_folder).isEmpty())
        return;
    // Without a fuse2fs of ours (another run's mount, say): lazily.
    for (const QString& tool : {QStringLiteral("fusermount3"), QStringLiteral("fusermount")}) {
        const QString program = findTool(tool);
        if (!program.isEmpty() && runTool(program, {QStringLiteral("-u"), QStringLiteral("-z"), m_folder}, nullptr))
            return;
    }
    if (::geteuid() == 0 && runTool(QStringLiteral("umount"), {QStringLiteral("-l"), m_folder}, nullptr))
        return;
    qCWarning(lcVm).noquote() << "SharedFolderLimit: cannot unmount" << m_folder;
}

/*
 * Takes a lock file in the data folder with a single attempt and, when that fails, works out why.
 * The constructor first looks for a live process holding the lock; otherwise it probes the folder
 * with a real write and turns the error into readable text. The lock lasts as long as the object,
 * since QLockFile unlocks when destroyed.
 */
#include "platform/DataFolderLock.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

QString errnoReason(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return QStringLiteral("the disk is full");
    case EROFS:
        return QStringLiteral("the file system is read-only");
    case EACCES:
    case EPERM:
        return QStringLiteral("you have no permission to write there");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

bool isRunning(qint64 pid)
{
    // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists under
    // another user. Zero and negative numbers are excluded because kill() would address process
    // groups.
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

} // namespace

DataFolderLock::DataFolderLock(const QString& folder)
    : m_lock(std::make_unique<QLockFile>(folder + QStringLiteral("/app.lock")))
{
    // Never stale by age: a lock counts as long as its process lives.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0))
        return;
    if (m_lock->error() == QLockFile::LockFailedError) {
        qint64 pid = 0;
        QString host;
        QString application;
        m_lock->getLockInfo(&pid, &host, &application);
        if (isRunning(pid)) {
            m_outcome = Outcome::heldByAnother;
            m_holder = pid;
            return;
        }
    }
    // Not held by anyone alive: the folder itself refuses the lock.
    m_outcome = Outcome::unwritable;
    m_reason = writeProblem(folder);
    // The probe uses a new file, so it can succeed although app.lock itself was refused; an
    // unwritable outcome still gets a reason.
    if (m_reason.isEmpty())
        m_reason = QStringLiteral("its lock file cannot be written");
}

QString DataFolderLock::writeProblem(const QString& folder)
{
    if (!QDir(folder).exists())
        return QStringLiteral("it does not exist and cannot be created");
    const QByteArray path = QFile::encodeName(
        folder + QStringLiteral("/.write-check-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errnoReason(errno);
    // A page of data and a flush: a full disk may still take an empty file.
    static const char page[4096] = {};
    // Keeps the failure's code, since close() and unlink() may change errno before it is reported.
    int error = 0;
    if (::write(fd, page, sizeof page) != ssize_t(sizeof page) || ::fsync(fd) != 0)
        error = errno == 0 ? ENOSPC : errno;
    ::close(fd);
    ::unlink(path.constData());
    return error == 0 ? QString() : errnoReason(error);
}

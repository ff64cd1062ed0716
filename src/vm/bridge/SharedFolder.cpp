#include "vm/bridge/SharedFolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool writeAll(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

} // namespace

SharedFolder::SharedFolder(QString hostDirectory) : m_hostDirectory(std::move(hostDirectory)) {}

bool SharedFolder::isPlainName(QStringView name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

QString SharedFolder::hostPath(const QString& name) const
{
    return QDir(m_hostDirectory).filePath(name);
}

QString SharedFolder::guestPath(const QString& name) const
{
    return guestDirectory() + QLatin1Char('/') + name;
}

int SharedFolder::openDirectory(QString* error) const
{
    const int directory = ::open(QFile::encodeName(m_hostDirectory).constData(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (directory < 0 && error)
        *error = QStringLiteral("Cannot open the shared folder %1: %2").arg(m_hostDirectory, systemError(errno));
    return directory;
}

int SharedFolder::openEntry(const QString& name, int flags, QString* error) const
{
    if (!isPlainName(name)) {
        if (error)
            *error = QStringLiteral("Invalid transfer file name: %1").arg(name);
        return -1;
    }
    const int directory = openDirectory(error);
    if (directory < 0)
        return -1;
    // Never through a link; O_NONBLOCK keeps a FIFO from blocking the open.
    const int fd = ::openat(directory, QFile::encodeName(name).constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    const int openError = errno;
    ::close(directory);
    if (fd < 0 && error)
        *error = QStringLiteral("Cannot open %1 in the shared folder: %2").arg(name, systemError(openError));
    return fd;
}

bool SharedFolder::createFile(const QString& name, const QByteArray& bytes, QString* error) const
{
    const int fd = openEntry(name, O_WRONLY | O_CREAT | O_EXCL, error);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, bytes.constData(), bytes.size());
    const int writeError = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        remove(name);
        if (error)
            *error = QStringLiteral("Cannot write %1 in the shared folder: %2").arg(name, systemError(written ? errno : writeError));
        return false;
    }
    return true;
}

bool SharedFolder::copyInto(const QString& source, const QString& name, QString* error) const
{
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("Cannot read %1: %2").arg(source, file.errorString());
        return false;
    }
    return createFile(name, file.readAll(), error);
}

bool SharedFolder::readRegularFile(const QString& name, QByteArray* bytes, QString* error, qint64 maxBytes) const
{
    const int fd = openEntry(name, O_RDONLY, error);
    if (fd < 0)
        return false;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        if (error)
            *error = QStringLiteral("%1 in the shared folder is not a regular file").arg(name);
        return false;
    }
    if (maxBytes >= 0 && status.st_size > maxBytes) {
        ::close(fd);
        if (error)
            *error = QStringLiteral("%1 in the shared folder holds more than %2 bytes").arg(name).arg(maxBytes);
        return false;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        if (error)
            *error = QStringLiteral("Cannot read %1 in the shared folder").arg(name);
        return false;
    }
    // The guest may still be writing: never read past the bound.
    *bytes = maxBytes >= 0 ? file.read(maxBytes + 1) : file.readAll();
    if (maxBytes >= 0 && bytes->size() > maxBytes) {
        bytes->clear();
        if (error)
            *error = QStringLiteral("%1 in the shared folder holds more than %2 bytes").arg(name).arg(maxBytes);
        return false;
    }
    return true;
}

QString SharedFolder::copyOutRegularFile(const QString& name, const QString& suffix, QString* error) const
{
    const int fd = openEntry(name, O_RDONLY, error);
    if (fd < 0)
        return {};
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        if (error)
            *error = QStringLiteral("%1 in the shared folder is not a regular file").arg(name);
        return {};
    }
    QFile source;
    if (!source.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        if (error)
            *error = QStringLiteral("Cannot read %1 in the shared folder").arg(name);
        return {};
    }
    QTemporaryFile copy(QDir(QDir::tempPath()).filePath(QStringLiteral("tovimble-download-XXXXXX_") + suffix));
    copy.setAutoRemove(false);
    if (!copy.open()) {
        if (error)
            *error = QStringLiteral("Cannot create a file for the download: %1").arg(copy.errorString());
        return {};
    }
    QByteArray chunk;
    bool copied = true;
    while (copied && !(chunk = source.read(1 << 20)).isEmpty())
        copied = copy.write(chunk) == chunk.size();
    copied = copied && source.error() == QFileDevice::NoError && copy.flush();
    copy.close();
    if (!copied) {
        QFile::remove(copy.fileName());
        if (error)
            *error = QStringLiteral("Cannot copy %1 out of the shared folder").arg(name);
        return {};
    }
    return copy.fileName();
}

bool SharedFolder::isRegularFile(const QString& name) const
{
    if (!isPlainName(name))
        return false;
    struct stat status {};
    return ::lstat(QFile::encodeName(hostPath(name)).constData(), &status) == 0 && S_ISREG(status.st_mode);
}

void SharedFolder::remove(const QString& name) const
{
    if (!isPlainName(name))
        return;
    ::unlink(QFile::encodeName(hostPath(name)).constData());
}

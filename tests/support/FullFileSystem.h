#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

// A folder on a small file system that the test fills to the last byte, so
// every later write that needs room fails with "No space left on device",
// as on a full disk. It is a tmpfs of a few pages mounted for the fixture's
// life (CI runs as root). Where mounting is not allowed, fill() sets the
// process's file-size limit to zero instead, so every write to a file fails
// all the same (with "File too large") until the fixture ends. With
// `files`, the file system holds at most that many files and folders
// (inodes), itself included.
class FullFileSystem {
public:
    explicit FullFileSystem(int kibibytes = 256, int files = 0)
    {
        const QByteArray path = QFile::encodeName(m_dir.path());
        QByteArray options = "size=" + QByteArray::number(kibibytes) + "k,mode=0700";
        if (files > 0)
            options += ",nr_inodes=" + QByteArray::number(files);
        m_mounted = ::mount("tmpfs", path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0;
    }
    ~FullFileSystem()
    {
        release();
        if (m_mounted)
            ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
    }
    FullFileSystem(const FullFileSystem&) = delete;
    FullFileSystem& operator=(const FullFileSystem&) = delete;

    QString path() const { return m_dir.path(); }
    bool isTmpfs() const { return m_mounted; }

    // Takes up every free byte. False, with the reason, when that failed.
    bool fill(QString* error)
    {
        if (!m_mounted)
            return limitFileSize(error);
        const int fd = ::open(QFile::encodeName(m_dir.filePath(QStringLiteral(".filler"))).constData(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        // Page by page, then byte by byte for what a page no longer fits in.
        static const char zeros[4096] = {};
        for (size_t chunk : {sizeof zeros, size_t(1)}) {
            while (::write(fd, zeros, chunk) == ssize_t(chunk)) {
            }
        }
        const int lastError = errno;
        ::close(fd);
        if (lastError != ENOSPC) {
            *error = QString::fromLocal8Bit(std::strerror(lastError));
            return false;
        }
        return true;
    }

    // Gives the room back.
    void release()
    {
        if (m_limited) {
            ::setrlimit(RLIMIT_FSIZE, &m_previousLimit);
            std::signal(SIGXFSZ, m_previousHandler);
            m_limited = false;
        }
        QFile::remove(m_dir.filePath(QStringLiteral(".filler")));
    }

private:
    bool limitFileSize(QString* error)
    {
        if (::getrlimit(RLIMIT_FSIZE, &m_previousLimit) != 0) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_previousLimit;
        limit.rlim_cur = 0;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            std::signal(SIGXFSZ, m_previousHandler);
            return false;
        }
        m_limited = true;
        return true;
    }

    QTemporaryDir m_dir;
    bool m_mounted = false;
    bool m_limited = false;
    rlimit m_previousLimit{};
    void (*m_previousHandler)(int) = SIG_DFL;
};

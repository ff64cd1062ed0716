#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTest>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// Makes `levels` nested folders "d" inside `top` by descriptor (a path that
// long is past PATH_MAX), with a file at every tenth level; the deepest
// folder's descriptor, or -1.
inline int makeDeepFolderTree(const QString& top, int levels)
{
    int directory = ::open(QFile::encodeName(top).constData(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    for (int level = 0; directory >= 0 && level < levels; ++level) {
        if (level % 10 == 0) {
            const int file = ::openat(directory, "note.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (file >= 0) {
                (void)!::write(file, "PRIVATE-7731", 12);
                ::close(file);
            }
        }
        if (::mkdirat(directory, "d", 0755) != 0) {
            ::close(directory);
            return -1;
        }
        const int next = ::openat(directory, "d", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        ::close(directory);
        directory = next;
    }
    return directory;
}


// Another file system deep in a tree: a small tmpfs on a new folder "m"
// inside `directory` (which stays open meanwhile), unmounted when it goes.
class TmpfsInside {
public:
    explicit TmpfsInside(int directory) : m_path("/proc/self/fd/" + QByteArray::number(directory) + "/m")
    {
        m_madeFolder = ::mkdirat(directory, "m", 0755) == 0;
        m_mounted = m_madeFolder
            && ::mount("tmpfs", m_path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0;
    }
    ~TmpfsInside() { unmount(); }
    TmpfsInside(const TmpfsInside&) = delete;
    TmpfsInside& operator=(const TmpfsInside&) = delete;

    bool madeFolder() const { return m_madeFolder; }
    bool isMounted() const { return m_mounted; }
    // True once it is no longer mounted.
    bool unmount()
    {
        if (m_mounted && ::umount2(m_path.constData(), MNT_DETACH) == 0)
            m_mounted = false;
        return !m_mounted;
    }

private:
    QByteArray m_path;
    bool m_madeFolder = false;
    bool m_mounted = false;
};

// As root (CI) the run has mounts of its own: there it must mount. Only a
// run without that right skips.
#define TMPFS_INSIDE_OR_SKIP(tmpfs)                                                        \
    do {                                                                                   \
        QVERIFY((tmpfs).madeFolder());                                                     \
        if (!(tmpfs).isMounted()) {                                                        \
            if (::geteuid() == 0)                                                          \
                QFAIL("root could not mount a small tmpfs in the run's own mounts");       \
            QSKIP("no right to mount a file system here");                                 \
        }                                                                                  \
    } while (false)

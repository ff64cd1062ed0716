#pragma once

#include <QFile>
#include <QString>

#include <fcntl.h>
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


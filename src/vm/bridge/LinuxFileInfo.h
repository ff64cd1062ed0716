#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// One guest path as stat describes it (links described as themselves).
struct LinuxFileInfo {
    QString path;         // the resolved path asked for
    qint64 size = 0;      // bytes; 0 when unreadable
    QString permissions;  // such as -rw-r--r--, type character included
    QString owner;
    QString group;
    std::optional<QDateTime> modifiedAt;
    bool isSymlink = false;
    bool isDirectory = false;

    // Parses the output of stat -c '%s %Y %U %G %A %F'; nothing when it
    // has fewer than six fields.
    static std::optional<LinuxFileInfo> parseStatOutput(const QString& path, const QString& output);
};

/*
 * Turns one line of stat output into a LinuxFileInfo by cutting five space-separated fields and
 * taking the rest as the sixth.
 */
#include "vm/bridge/LinuxFileInfo.h"

#include "core/IsoDate.h"

#include <QStringList>
#include <QTimeZone>

// For "12 0 root root -rw-r--r-- regular file" the loop cuts five pieces, and "regular file" stays
// whole as the type. Without a type the fifth field has no space after it, so the loop breaks at
// four pieces and nothing is returned.
std::optional<LinuxFileInfo> LinuxFileInfo::parseStatOutput(const QString& path, const QString& output)
{
    // Six fields; the file type (the last) may hold spaces.
    const QString text = output.trimmed();
    QStringList pieces;
    qsizetype position = 0;
    while (pieces.size() < 5 && position < text.size()) {
        while (position < text.size() && text.at(position) == QLatin1Char(' '))
            ++position;
        const qsizetype end = text.indexOf(QLatin1Char(' '), position);
        if (end < 0)
            break;
        pieces.append(text.mid(position, end - position));
        position = end + 1;
    }
    while (position < text.size() && text.at(position) == QLatin1Char(' '))
        ++position;
    if (pieces.size() < 5 || position >= text.size())
        return std::nullopt;
    pieces.append(text.mid(position));

    LinuxFileInfo info;
    info.path = path;
    bool ok = false;
    info.size = pieces.at(0).toLongLong(&ok);
    // An unreadable number does not fail the parse: the size becomes 0, and the time below becomes
    // the epoch.
    if (!ok)
        info.size = 0;
    const double seconds = pieces.at(1).toDouble(&ok);
    // Guest root prints what it likes here.
    info.modifiedAt = addSecondsSaturating(QDateTime::fromMSecsSinceEpoch(0, QTimeZone::utc()), ok ? seconds : 0);
    info.owner = pieces.at(2);
    info.group = pieces.at(3);
    info.permissions = pieces.at(4);
    const QString type = pieces.at(5);
    info.isSymlink = type.contains(QLatin1String("link"));
    info.isDirectory = type.contains(QLatin1String("directory"));
    return info;
}

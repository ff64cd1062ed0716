/*
 * Path rules worked out on text alone, without asking the guest. The predicates and parent expect
 * what resolve returns, an absolute path without "." or ".." or a trailing slash; on raw input
 * their prefix tests would mean little.
 */
#include "vm/bridge/GuestPath.h"

#include <QStringList>

namespace GuestPath {

bool isBlank(QStringView path)
{
    return path.trimmed().isEmpty();
}

QString resolve(QStringView path)
{
    // Names keep their blanks: "/root/notes.txt " is another file.
    if (path.isEmpty())
        return QString::fromLatin1(kHomeDirectory);
    const QString absolute = path.startsWith(QLatin1Char('/'))
        ? path.toString()
        : QString::fromLatin1(kHomeDirectory) + QLatin1Char('/') + path.toString();

    QStringList kept;
    for (const QString& component : absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (component == QLatin1String("."))
            continue;
        if (component == QLatin1String("..")) {
            // A ".." at the root is dropped, so "/../etc" gives "/etc".
            if (!kept.isEmpty())
                kept.removeLast();
            continue;
        }
        kept.append(component);
    }
    return QLatin1Char('/') + kept.join(QLatin1Char('/'));
}

QString parent(const QString& resolved)
{
    if (resolved == QLatin1String("/") || resolved.isEmpty())
        return {};
    const qsizetype slash = resolved.lastIndexOf(QLatin1Char('/'));
    // A slash at index 0 means the item sits directly in the root.
    if (slash <= 0)
        return QStringLiteral("/");
    return resolved.left(slash);
}

bool isUnderWorkspace(const QString& resolved)
{
    // The prefix ends in a slash, so neither "/mnt/workspace" itself nor "/mnt/workspace2/a"
    // matches.
    return resolved.startsWith(QLatin1String(kWorkspacePrefix));
}

QStringList changeableRoots()
{
    return {QString::fromLatin1(kHomeDirectory), QStringLiteral("/mnt/workspace"), QStringLiteral("/tmp")};
}

bool isChangeable(const QString& resolved)
{
    for (const QString& root : changeableRoots()) {
        // For "/tmp", "/tmp/a" passes (6 > 5, slash at index 4), while "/tmp" is too short and
        // "/tmpx/a" has no slash there.
        if (resolved.size() > root.size() + 1 && resolved.startsWith(root) && resolved.at(root.size()) == QLatin1Char('/'))
            return true;
    }
    return false;
}

} // namespace GuestPath

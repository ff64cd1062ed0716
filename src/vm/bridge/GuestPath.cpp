#include "vm/bridge/GuestPath.h"

#include <QStringList>

namespace GuestPath {

bool isBlank(QStringView path)
{
    return path.trimmed().isEmpty();
}

QString resolve(QStringView path)
{
    const QString trimmed = path.trimmed().toString();
    if (trimmed.isEmpty())
        return QString::fromLatin1(kHomeDirectory);
    const QString absolute = trimmed.startsWith(QLatin1Char('/'))
        ? trimmed
        : QString::fromLatin1(kHomeDirectory) + QLatin1Char('/') + trimmed;

    QStringList kept;
    for (const QString& component : absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (component == QLatin1String("."))
            continue;
        if (component == QLatin1String("..")) {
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
    if (slash <= 0)
        return QStringLiteral("/");
    return resolved.left(slash);
}

QString lastComponent(const QString& resolved)
{
    const qsizetype slash = resolved.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? resolved : resolved.mid(slash + 1);
}

bool isUnderWorkspace(const QString& resolved)
{
    return resolved.startsWith(QLatin1String(kWorkspacePrefix));
}

} // namespace GuestPath

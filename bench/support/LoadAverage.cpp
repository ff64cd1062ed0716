/*
 * Takes the first three fields of /proc/loadavg, or "?" if it won't open.
 */
#include "LoadAverage.h"

#include <QFile>

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll().split(' ').mid(0, 3).join(' '));
}

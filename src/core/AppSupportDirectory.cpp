#include "core/AppSupportDirectory.h"

#include <QDir>
#include <QStandardPaths>

QString appSupportRoot()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(base + QStringLiteral("/Tovimble"));
}

QString appSupportDirectory(const QString& subpath)
{
    const QString path = QDir::cleanPath(appSupportRoot() + QLatin1Char('/') + subpath);
    QDir().mkpath(path);
    return path;
}

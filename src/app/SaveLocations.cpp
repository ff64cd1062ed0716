#include "app/SaveLocations.h"

#include "core/SaveDestination.h"

#include <QDir>

QUrl SaveLocations::defaultFolder()
{
    return QUrl::fromLocalFile(SaveDestination::defaultFolder());
}

QUrl SaveLocations::fileIn(const QUrl& folder, const QString& name)
{
    const QString path = SaveDestination::localPath(folder);
    return path.isEmpty() ? QUrl() : QUrl::fromLocalFile(QDir(path).filePath(name));
}

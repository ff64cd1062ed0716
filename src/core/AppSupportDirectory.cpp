#include "core/AppSupportDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>

void restrictToOwner(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info;
    if (::stat(native.constData(), &info) == 0 && (info.st_mode & 077) != 0)
        ::chmod(native.constData(), info.st_mode & 07700);
}

namespace {

// Creates the folder for its owner alone (0700), or narrows an existing
// one that an older build (or the umask) left open to others.
void makePrivateFolder(const QString& path)
{
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0)
        restrictToOwner(path);
}

} // namespace

QString appSupportRoot()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(base + QStringLiteral("/Tovimble"));
}

QString appSupportDirectory(const QString& subpath)
{
    const QString root = appSupportRoot();
    const QString path = QDir::cleanPath(root + QLatin1Char('/') + subpath);
    if (path != root && !path.startsWith(root + QLatin1Char('/'))) {
        QDir().mkpath(path);
        return path;
    }
    // The folders above the app's own keep the system's modes.
    QDir().mkpath(QFileInfo(root).path());
    QString folder = root;
    makePrivateFolder(folder);
    for (const QStringView part : QStringView(path).mid(root.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        folder += QLatin1Char('/');
        folder += part;
        makePrivateFolder(folder);
    }
    return path;
}

#include "vm/guest/BootImageLocation.h"

#include "core/AppSupportDirectory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString defaultAppResourceDirectory()
{
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/tovimble"));
}

bool hasRequiredBootImages(const QString& vmDirectory)
{
    const QDir folder(vmDirectory);
    return QFileInfo::exists(folder.filePath(QLatin1String(kKernelImageName)))
        && QFileInfo::exists(folder.filePath(QLatin1String(kRootDiskImageName)));
}

QString locateVMDirectory(const QString& resourceDirectory, bool* bundled)
{
    const QString resources = resourceDirectory.isEmpty() ? defaultAppResourceDirectory() : resourceDirectory;
    const QString bundledFolder = QDir(resources).filePath(QStringLiteral("LinuxVM"));
    const bool useBundled = QFileInfo(resources).isDir() && hasRequiredBootImages(bundledFolder);
    if (bundled)
        *bundled = useBundled;
    return useBundled ? bundledFolder : appSupportDirectory(QStringLiteral("v2/LinuxVM"));
}

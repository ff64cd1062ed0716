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

QString missingBootImagesAdvice(const QString& vmDirectory)
{
    const QDir folder(vmDirectory);
    const QString kernel = folder.filePath(QLatin1String(kKernelImageName));
    const QString rootDisk = folder.filePath(QLatin1String(kRootDiskImageName));
    const QString buildLine = QStringLiteral("  Build with: sudo ./scripts/build-vm-images '%1' (in the Tovimble source folder)")
                                  .arg(vmDirectory);
    QStringList lines;
    if (!QFileInfo::exists(kernel)) {
        lines << QStringLiteral("Missing: vmlinuz (Linux kernel for x86-64)")
              << QStringLiteral("  Place at: ") + kernel
              << buildLine;
    }
    if (!QFileInfo::exists(rootDisk)) {
        lines << QStringLiteral("Missing: rootfs.img (Root filesystem disk image)")
              << QStringLiteral("  Place at: ") + rootDisk;
        if (QFileInfo::exists(kernel))
            lines << buildLine;
    }
    return lines.join(QLatin1Char('\n'));
}

/*
 * Chooses the folder the boot images are read from and words the advice given while they are
 * absent. The resource folder wins if it holds both kernel and root disk; otherwise the data
 * folder is answered without a look at what is in it. Build progress comes from a note in the
 * image folder, checked against /proc on every call. Nothing is cached, so an answer can go stale
 * as soon as it is given.
 */
#include "vm/guest/BootImageLocation.h"

#include "core/AppSupportDirectory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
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

std::optional<BootImagesBuild> runningBootImagesBuild(const QString& vmDirectory)
{
    QFile note(QDir(vmDirectory).filePath(QLatin1String(kBootImagesBuildingNote)));
    if (!note.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QStringList lines = QString::fromUtf8(note.read(4096)).split(QLatin1Char('\n'));
    bool isNumber = false;
    // An empty note gives an empty first line, which is no number, so no build is reported. A note
    // with just the id still counts as a build, with an empty log.
    const BootImagesBuild build{lines.value(0).trimmed().toLongLong(&isNumber), lines.value(1).trimmed()};
    // A build that was cut short leaves its note behind.
    if (!isNumber || !isBootImagesBuildRunning(vmDirectory, build))
        return std::nullopt;
    return build;
}

bool isBootImagesBuildRunning(const QString& vmDirectory, const BootImagesBuild& build)
{
    // The id 0 of a default-made build fails here. The note is looked up again because a caller
    // may hold a build whose note has since gone.
    return build.builder > 0 && QFileInfo::exists(QStringLiteral("/proc/%1").arg(build.builder))
        && QFileInfo::exists(QDir(vmDirectory).filePath(QLatin1String(kBootImagesBuildingNote)));
}

QString bootImagesBuildLog(const QString& vmDirectory)
{
    const std::optional<BootImagesBuild> build = runningBootImagesBuild(vmDirectory);
    return build ? build->log : QString();
}

QString missingBootImagesAdvice(const QString& vmDirectory)
{
    const QDir folder(vmDirectory);
    if (!hasRequiredBootImages(vmDirectory)) {
        // Without a log path there is no progress to point at, so the text falls through to the
        // list of missing images.
        if (const QString log = bootImagesBuildLog(vmDirectory); !log.isEmpty())
            return QStringLiteral("The boot images are being built.\nThe workspace can start once they are in place.\n"
                                  "  Progress: ")
                + log;
    }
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
        // The kernel's entry already ends with the build line, so it is added here just when the
        // kernel is present: five lines when both are missing, three when one is.
        if (QFileInfo::exists(kernel))
            lines << buildLine;
    }
    return lines.join(QLatin1Char('\n'));
}

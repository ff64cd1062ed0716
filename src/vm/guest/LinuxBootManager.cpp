#include "vm/guest/LinuxBootManager.h"

#include "core/Logging.h"
#include "vm/guest/BootImageLocation.h"

#include <QDir>
#include <QFileInfo>

LinuxBootManager::LinuxBootManager(const QString& vmDirectory, const QString& resourceDirectory, QObject* parent)
    : QObject(parent)
{
    if (!vmDirectory.isEmpty()) {
        m_vmDirectory = vmDirectory;
        qCInfo(lcVm).noquote() << "LinuxBootManager: using VM images at" << m_vmDirectory;
    } else {
        bool bundled = false;
        m_vmDirectory = locateVMDirectory(resourceDirectory, &bundled);
        if (bundled)
            qCInfo(lcVm).noquote() << "LinuxBootManager: using bundled VM images at" << m_vmDirectory;
        else
            qCInfo(lcVm).noquote() << "LinuxBootManager: using Application Support VM images at" << m_vmDirectory;
    }
    QDir().mkpath(m_vmDirectory);
    refreshReady();
}

void LinuxBootManager::refreshReady()
{
    const bool ready = hasRequiredBootImages(m_vmDirectory);
    if (ready == m_isReady)
        return;
    m_isReady = ready;
    emit isReadyChanged();
}

QString LinuxBootManager::checkBootImages()
{
    const QDir folder(m_vmDirectory);
    const QString kernel = folder.filePath(QLatin1String(kKernelImageName));
    const QString rootDisk = folder.filePath(QLatin1String(kRootDiskImageName));
    const QString buildLine = QStringLiteral("  Build with: sudo ./scripts/build-vm-images '%1' (in the Tovimble source folder)")
                                  .arg(m_vmDirectory);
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
    if (lines.isEmpty())
        lines << QStringLiteral("Boot images ready at ") + m_vmDirectory;
    refreshReady();
    return lines.join(QLatin1Char('\n'));
}

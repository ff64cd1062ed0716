/*
 * Settles on one VM image folder at construction and looks at the disk only then and in
 * checkBootImages(), so isReady can be out of date in between.
 */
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
    // Creates missing parent folders too, so a fresh data folder has somewhere to put the images.
    QDir().mkpath(m_vmDirectory);
    refreshReady();
}

void LinuxBootManager::refreshReady()
{
    const bool ready = hasRequiredBootImages(m_vmDirectory);
    // Starting from false, a first check that finds no images emits nothing.
    if (ready == m_isReady)
        return;
    m_isReady = ready;
    emit isReadyChanged();
}

QString LinuxBootManager::checkBootImages()
{
    const QString missing = missingBootImagesAdvice(m_vmDirectory);
    // Runs whatever the report says, so isReady can also fall back to false.
    refreshReady();
    return missing.isEmpty() ? QStringLiteral("Boot images ready at ") + m_vmDirectory : missing;
}

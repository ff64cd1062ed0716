#include "tools/custom/CustomToolManager.h"

void CustomToolManager::setManifests(QList<CustomToolManifest> manifests)
{
    if (manifests == m_manifests)
        return;
    m_manifests = std::move(manifests);
    emit manifestsChanged();
}

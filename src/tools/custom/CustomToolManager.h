#pragma once

#include "tools/custom/CustomToolManifest.h"

#include <QList>
#include <QObject>

// The user's installed custom HTTP tools, in the manager's order. The
// system prompt lists them for the model. Main thread.
class CustomToolManager : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    const QList<CustomToolManifest>& manifests() const { return m_manifests; }
    void setManifests(QList<CustomToolManifest> manifests);

signals:
    void manifestsChanged();

private:
    QList<CustomToolManifest> m_manifests;
};

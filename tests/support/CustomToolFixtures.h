#pragma once

#include "tools/custom/CustomToolManager.h"
#include "tools/custom/CustomToolManifest.h"

#include <QDateTime>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimeZone>

// A valid manifest with GET actions of the given names, against a public
// address nothing in a test ever calls.
inline CustomToolManifest customToolManifest(const QString& id, const QString& name, const QString& description,
                                             const QStringList& actionNames)
{
    CustomToolManifest manifest;
    manifest.id = id;
    manifest.name = name;
    manifest.description = description;
    manifest.version = QStringLiteral("1.0.0");
    manifest.endpoint = QStringLiteral("https://api.example.com/v1");
    manifest.createdAt = QDateTime(QDate(2025, 3, 1), QTime(9, 30), Qt::UTC);
    for (const QString& actionName : actionNames) {
        CustomToolAction action;
        action.name = actionName;
        action.description = QStringLiteral("Does ") + actionName + QStringLiteral(".");
        manifest.tools.append(action);
    }
    return manifest;
}

// A manager over a folder of its own, with no router, network or keyring:
// what the prompt reads of it.
struct ListingCustomTools {
    explicit ListingCustomTools(const QList<CustomToolManifest>& manifests = {})
    {
        for (const CustomToolManifest& manifest : manifests)
            manager.install(manifest);
    }

    QTemporaryDir folder;
    CustomToolManager manager{folder.path(), {}};
};

#pragma once

#include "QuickViewFixture.h"

#include <QMetaObject>
#include <QQuickItem>
#include <QString>

// The rows of a file tree view (FileNodeView), found and clicked by name.

// The shown row of that name under `root`; nullptr when none.
inline QQuickItem* fileTreeRow(QQuickItem* root, const QString& name)
{
    for (QQuickItem* row : QuickViewFixture::visualChildren(root, QStringLiteral("fileNodeRow"))) {
        if (QuickViewFixture::visualChild(row, QLatin1String("fileNodeName"))->property("text").toString() == name)
            return row;
    }
    return nullptr;
}

// A click on the row of that name: a folder opens or closes, a file is chosen.
inline bool activateFileTreeRow(QQuickItem* root, const QString& name)
{
    QQuickItem* row = fileTreeRow(root, name);
    return row && QMetaObject::invokeMethod(row->parentItem(), "activate");
}

#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

// Where the save dialogs (SaveFileDialog, the export folder choosers) open.
class SaveLocations : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // The person's Documents folder when it exists, else their home.
    Q_INVOKABLE static QUrl defaultFolder();
    // The file of that name in the folder.
    Q_INVOKABLE static QUrl fileIn(const QUrl& folder, const QString& name);
};

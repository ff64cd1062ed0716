#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>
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
    // What saving at the dialog's answer would do, what was typed read
    // against the folder shown: "url" and "fileName" of the file to write,
    // "folder" it is in (and its "folderUrl"), "problem", "newFolder" to
    // make, whether it "replaces" a file and, when that name is a link,
    // the "linkTarget" it points to.
    Q_INVOKABLE static QVariantMap choose(const QUrl& chosen, const QString& proposedName, const QUrl& shownFolder);
    // Makes a folder choose() named; the problem when it cannot.
    Q_INVOKABLE static QString makeFolder(const QString& folder);
};

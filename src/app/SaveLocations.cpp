/*
 * A thin layer that lets QML use SaveDestination: it converts between the URLs the dialogs work
 * with and the local paths that code works with, and keeps no state of its own.
 */
#include "app/SaveLocations.h"

#include "core/SaveDestination.h"

#include <QDir>
#include <QFileInfo>

QUrl SaveLocations::defaultFolder()
{
    return QUrl::fromLocalFile(SaveDestination::defaultFolder());
}

// A folder with no local path gives an empty URL, not a file relative to the working directory.
QUrl SaveLocations::fileIn(const QUrl& folder, const QString& name)
{
    const QString path = SaveDestination::localPath(folder);
    return path.isEmpty() ? QUrl() : QUrl::fromLocalFile(QDir(path).filePath(name));
}

QVariantMap SaveLocations::choose(const QUrl& chosen, const QString& proposedName, const QUrl& shownFolder)
{
    const SaveDestination::Choice choice = SaveDestination::choose(chosen, proposedName, shownFolder);
    const QFileInfo file(choice.path);
    // For "/home/a/x.txt", "fileName" is "x.txt" and "folder" is "/home/a". Without a path, these
    // and both URLs stay empty, while "problem" is passed on as it is.
    return {
        {QStringLiteral("url"), choice.path.isEmpty() ? QUrl() : QUrl::fromLocalFile(choice.path)},
        {QStringLiteral("path"), choice.path},
        {QStringLiteral("fileName"), choice.path.isEmpty() ? QString() : file.fileName()},
        {QStringLiteral("folder"), choice.path.isEmpty() ? QString() : file.absolutePath()},
        {QStringLiteral("folderUrl"), choice.path.isEmpty() ? QUrl() : QUrl::fromLocalFile(file.absolutePath())},
        {QStringLiteral("problem"), choice.problem},
        {QStringLiteral("newFolder"), choice.newFolder},
        {QStringLiteral("replaces"), choice.replaces},
        {QStringLiteral("linkTarget"), choice.linkTarget},
    };
}

QString SaveLocations::makeFolder(const QString& folder)
{
    return SaveDestination::makeFolder(folder);
}

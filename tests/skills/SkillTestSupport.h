#pragma once

#include <QDir>
#include <QDirIterator>
#include <QStringList>

// Every file under `folder`, hidden ones too, as sorted relative paths.
inline QStringList filesUnder(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(folder).relativeFilePath(it.next()));
    files.sort();
    return files;
}

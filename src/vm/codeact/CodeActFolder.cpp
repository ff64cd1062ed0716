/*
 * Tests a path as text first, then component by component on disk, so that a link in the middle is
 * refused too.
 */
#include "vm/codeact/CodeActFolder.h"

#include <QDir>
#include <QFileInfo>

bool isPlainPathBelow(const QString& root, const QString& path)
{
    const QString cleanRoot = QDir::cleanPath(root);
    const QString cleanPath = QDir::cleanPath(path);
    // The slash keeps root "/s" from admitting "/s2"; cleanPath has already turned "/s/../etc"
    // into "/etc".
    if (cleanPath != cleanRoot && !cleanPath.startsWith(cleanRoot + u'/'))
        return false;
    QString current = cleanRoot;
    const QStringList parts = cleanPath.mid(cleanRoot.size()).split(u'/', Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        current += u'/' + part;
        const QFileInfo info(current);
        if (info.isSymLink() || !info.exists())
            return false;
    }
    return QFileInfo::exists(cleanPath);
}

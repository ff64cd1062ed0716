/*
 * Cuts names and paths by plain string search, without looking at the disk; numbering and
 * extension lookup go through the same split.
 */
#include "core/FileNames.h"

namespace FileNames {

StemAndExtension split(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    // -1 means no dot, 0 a leading one.
    if (dot <= 0)
        return {name, QString()};
    return {name.left(dot), name.mid(dot)};
}

QString lastComponent(const QString& path)
{
    qsizetype end = path.size();
    while (end > 1 && path.at(end - 1) == u'/')
        --end;
    const qsizetype slash = path.lastIndexOf(u'/', end - 1);
    // For "a/b/c.txt/", end is 9 and slash 3: five characters from index 4.
    return path.mid(slash + 1, end - slash - 1);
}

QString extensionOf(const QString& path)
{
    return split(lastComponent(path)).extension.mid(1).toLower();
}

QString numbered(const QString& name, int counter)
{
    if (counter <= 0)
        return name;
    const StemAndExtension parts = split(name);
    return parts.stem + u' ' + QString::number(counter) + parts.extension;
}

} // namespace FileNames

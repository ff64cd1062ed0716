/*
 * Builds an in-memory list of installed apps from their desktop files and finds entries by id or
 * by window class. The constructor does the disk reading: it walks the folders in order, derives
 * an id from each path and keeps what readEntry accepts. Lookups then scan that list from the
 * front and return copies, so a built index does not notice later changes on disk.
 */
#include "hostcontrol/DesktopEntryIndex.h"

#include <QDirIterator>
#include <QFile>
#include <QSet>
#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace {

std::optional<DesktopEntryIndex::Entry> readEntry(const QString& path, const QString& id)
{
    QFile file(path);
    // Files above 256 KiB are skipped whole, which bounds the work one file can cause.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 256 * 1024)
        return std::nullopt;
    DesktopEntryIndex::Entry entry;
    entry.id = id;
    bool inMain = false;
    bool hidden = false;
    bool isApplication = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            // Other groups can repeat keys such as Name, so only lines under the main group may
            // fill the entry.
            inMain = line == u"[Desktop Entry]"_s;
            continue;
        }
        if (!inMain || line.startsWith(u'#'))
            continue;
        const qsizetype equals = line.indexOf(u'=');
        // Keys are compared whole, so a translated "Name[de]" is ignored and the plain Name stays.
        if (equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key == u"Name"_s)
            entry.name = value;
        else if (key == u"Icon"_s)
            entry.icon = value;
        else if (key == u"StartupWMClass"_s)
            entry.startupWMClass = value;
        else if (key == u"Hidden"_s)
            hidden = value == u"true"_s;
        else if (key == u"Type"_s)
            isApplication = value == u"Application"_s;
    }
    if (hidden || !isApplication)
        return std::nullopt;
    return entry;
}

}  // namespace

DesktopEntryIndex::DesktopEntryIndex(QStringList folders)
{
    if (folders.isEmpty())
        folders = QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
    QSet<QString> seen;
    for (const QString& folder : folders) {
        QDirIterator files(folder, {u"*.desktop"_s}, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            // For folder "/usr/share/applications", the file "kde/foo.desktop" below it gets the
            // id "kde-foo.desktop".
            QString id = path.mid(folder.size() + 1);
            id.replace(u'/', u'-');
            // An earlier folder's file stands in for a later one's.
            if (seen.contains(id))
                continue;
            // Marked before reading, so a hidden or unreadable file still masks the same id in
            // later folders.
            seen.insert(id);
            if (auto entry = readEntry(path, id))
                m_entries.append(std::move(*entry));
        }
    }
}

std::optional<DesktopEntryIndex::Entry> DesktopEntryIndex::entry(const QString& id) const
{
    for (const Entry& entry : m_entries) {
        if (entry.id == id)
            return entry;
    }
    return std::nullopt;
}

std::optional<DesktopEntryIndex::Entry> DesktopEntryIndex::match(const QString& resName, const QString& resClass) const
{
    // The class is tried against all entries before the instance name gets a turn. Empty names are
    // skipped, since they would equal the StartupWMClass of entries that lack one.
    for (const QString& name : {resClass, resName}) {
        if (name.isEmpty())
            continue;
        for (const Entry& entry : m_entries) {
            if (entry.startupWMClass == name)
                return entry;
        }
    }
    for (const QString& name : {resClass, resName}) {
        if (name.isEmpty())
            continue;
        for (const Entry& entry : m_entries) {
            // Eight is the length of ".desktop", the suffix the constructor's file filter demands.
            if (entry.id.chopped(8).compare(name, Qt::CaseInsensitive) == 0)
                return entry;
        }
    }
    return std::nullopt;
}

#include "core/SaveDestination.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace SaveDestination {

QString localPath(const QUrl& chosen)
{
    QString path;
    if (chosen.isLocalFile() && chosen.host().isEmpty())
        path = chosen.toLocalFile();
    // The dialog answers what was typed as a URL without a scheme: taken
    // whole, "#", "?" and a leading "//" are parts of the path, no URL parts.
    else if (chosen.scheme().isEmpty())
        path = QUrl::fromPercentEncoding(chosen.toEncoded());
    // A relative path would land wherever the app happened to start.
    if (!path.startsWith(u'/'))
        return {};
    // The dialog joins what was typed to the folder it shows with a slash,
    // and that folder is a clean path: a path typed whole comes back as
    // "/shown//typed" ("//typed" at "/"), and stands alone.
    if (const qsizetype joined = path.indexOf(u"//"_s); joined >= 0)
        path = path.mid(joined + 1);
    return QDir::cleanPath(path);
}

QString filePath(const QUrl& chosen, const QString& proposedName)
{
    const QString path = localPath(chosen);
    if (path.isEmpty())
        return {};
    // A folder named with its slash is one, whether or not it exists yet.
    if (chosen.path().endsWith(u'/') || QFileInfo(path).isDir())
        return QDir(path).filePath(proposedName);
    const QString suffix = QFileInfo(proposedName).suffix();
    if (!suffix.isEmpty() && QFileInfo(path).suffix().isEmpty())
        return path + u'.' + suffix;
    return path;
}

Choice choose(const QUrl& chosen, const QString& proposedName)
{
    Choice choice;
    choice.path = filePath(chosen, proposedName);
    if (choice.path.isEmpty()) {
        choice.problem = u"Choose a place on this computer to save to."_s;
        return choice;
    }
    const QFileInfo file(choice.path);
    const QString folder = file.absolutePath();
    if (!QFileInfo(folder).isDir()) {
        // Only a folder typed as such is made: a mistyped folder in a path
        // would otherwise take the file somewhere nobody looks.
        if (chosen.path().endsWith(u'/') && !QFileInfo::exists(folder)) {
            choice.newFolder = folder;
        } else {
            choice.problem = u"The folder \u201C%1\u201D does not exist."_s.arg(folder);
            choice.path.clear();
        }
        return choice;
    }
    if (file.isDir()) {
        choice.problem = u"\u201C%1\u201D is a folder; choose another name."_s.arg(file.fileName());
        choice.path.clear();
        return choice;
    }
    choice.replaces = file.exists() || file.isSymLink();
    return choice;
}

QString makeFolder(const QString& folder)
{
    if (QDir().mkpath(folder) && QFileInfo(folder).isDir())
        return {};
    return u"The folder \u201C%1\u201D could not be made."_s.arg(folder);
}

QString defaultFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        return documents;
    return QDir::homePath();
}

} // namespace SaveDestination

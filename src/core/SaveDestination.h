#pragma once

#include <QString>
#include <QUrl>

// Where a file the person saves from a dialog goes. The dialogs answer a
// URL, and a path typed into their name field comes back joined to the
// folder they show ("/home/ana//srv/out", "///srv/out" at "/"); what is
// written and what the notice shows is the plain local path of what the
// person meant.
namespace SaveDestination {

// The local path of a "file:" URL on this machine or of an absolute path
// without a scheme, cleaned; a doubled slash starts the path typed whole
// ("/home/ana//srv/out" gives "/srv/out"). Empty for any other URL, a
// host, a relative path or nothing.
QString localPath(const QUrl& chosen);

// The file to write for what the dialog answered: a folder (picked, typed
// as the name, or named with a trailing slash) gets `proposedName` inside
// it; a name without a suffix gets the proposed name's. Empty when the
// answer is no local path. Looks at the disk (whether the path is a folder).
QString filePath(const QUrl& chosen, const QString& proposedName);

// What saving at the dialog's answer would do, known before anything is
// written: the save dialog shows the problem, or asks before it replaces.
struct Choice {
    QString path;           // the file to write; empty with a problem
    QString problem;        // why nothing can be saved there, for the person
    QString newFolder;      // a folder typed with its slash that is not there yet
    bool replaces = false;  // a file of that name is there already
};
Choice choose(const QUrl& chosen, const QString& proposedName);

// Makes the new folder a choice names; the problem when it cannot.
QString makeFolder(const QString& folder);

// The folder a save dialog opens at: the person's Documents folder when it
// exists, else their home folder.
QString defaultFolder();

} // namespace SaveDestination

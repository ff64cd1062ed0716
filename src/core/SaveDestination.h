#pragma once

#include "core/JsonFile.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

// Where a file the person saves from a dialog goes, and how it gets there.
// The dialogs answer a URL, and a path typed into their name field comes
// back joined to the folder they show ("/home/ana//srv/out", "///srv/out"
// at "/"); what is written and what the notice shows is the plain local
// path of what the person meant. Every save to a place the person chose
// goes through here: it asks before it replaces (the dialog shows the
// question), and writes the name it asked about and nothing else.
namespace SaveDestination {

// The local path of a "file:" URL on this machine or of an absolute path
// without a scheme, cleaned; a doubled slash starts the path typed whole
// ("/home/ana//srv/out" gives "/srv/out"). Empty for any other URL, a
// host, a relative path or nothing.
QString localPath(const QUrl& chosen);

// The file to write for what the dialog answered: a folder (picked, typed
// as the name, or named with a trailing slash) gets `proposedName` inside
// it; a name without a suffix gets the proposed name's unless a file of
// that very name is there. Empty when the answer is no local path. Looks
// at the disk (whether the path is a folder).
QString filePath(const QUrl& chosen, const QString& proposedName, const QUrl& shownFolder = QUrl());

// What saving at the dialog's answer would do, known before anything is
// written: the save dialog shows the problem, or asks before it replaces.
// With the folder the dialog shows, what was typed is read against it: "~"
// is the person's home, "./" and "../" start at the folder shown, a path
// from "/" stands alone.
struct Choice {
    QString path;           // the file to write; empty with a problem
    QString problem;        // why nothing can be saved there, for the person
    QString newFolder;      // a folder typed with its slash that is not there yet
    bool replaces = false;  // a file of that name is there already
    QString linkTarget;     // that name is a link: where it points (left as it is)
};
Choice choose(const QUrl& chosen, const QString& proposedName, const QUrl& shownFolder = QUrl());

// Why nothing of the person's may be written into `folder` (the app's own
// data folder, however reached); empty when it may. Every write into a
// place the person chose asks this.
QString folderProblem(const QString& folder);

// Makes the new folder a choice names; the problem when it cannot.
QString makeFolder(const QString& folder);

// The folder a save dialog opens at: the person's Documents folder when it
// exists, else their home folder.
QString defaultFolder();

// Whether a save may put its file in place of one already there: only
// once the person was asked about that file and said so.
enum class Existing { keep, replace };

// Where a save at the dialog's answer writes, checked again when it writes:
// `existing` is what the person answered for the file the answer names.
// A file that is there though the person was not asked about it (it came
// after the question) stops the save, as does any problem choose() finds.
struct Target {
    QString path;
    Existing existing = Existing::keep;
    QString error;  // for the person; nothing is written
};
Target target(const QUrl& chosen, const QString& proposedName, Existing existing);

// Writes a file at a path the person chose: into a temporary file beside
// it, synced, then put in its place, so the file that was there stays whole
// until the new one is, and a failed write leaves it as it was. With
// Existing::keep a file that is there (or comes meanwhile) is never
// replaced; with Existing::replace the name itself is replaced, a link
// included (what it points to is left alone), never a read-only file.
// A file replaced keeps its mode (and its owner where that is allowed); a
// new file, or one in place of a link, gets `newFileMode` (the person's
// alone unless said otherwise). The folder is checked again as it is
// written to, and never left for another a link leads to meanwhile.
// Returns the reason, for the person, when nothing was saved.
QString write(const QString& path, const FileContentWriter& content, Existing existing, int newFileMode = 0600);
QString write(const QString& path, const QByteArray& bytes, Existing existing);
// The same with a copy of the file at `source`, read piece by piece.
QString writeCopy(const QString& path, const QString& source, Existing existing, int newFileMode = 0600);

// target() and write(): the file written, or why nothing was.
struct Saved {
    QString path;
    QString error;
};
Saved save(const QUrl& chosen, const QString& proposedName, Existing existing, const QByteArray& bytes);

} // namespace SaveDestination

#include "core/SaveDestination.h"

#include "core/AppSupportDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace SaveDestination {

namespace {

QString reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The path of the answer as the dialog gave it, not yet cleaned: empty for
// no local path.
QString answeredPath(const QUrl& chosen)
{
    QString path;
    if (chosen.isLocalFile() && chosen.host().isEmpty())
        path = chosen.toLocalFile();
    // The dialog answers what was typed as a URL without a scheme: taken
    // whole, "#", "?" and a leading "//" are parts of the path, no URL parts.
    else if (chosen.scheme().isEmpty())
        path = QUrl::fromPercentEncoding(chosen.toEncoded());
    // A relative path would land wherever the app happened to start.
    return path.startsWith(u'/') ? path : QString();
}

// Without the folder shown: the dialog joins what was typed to that folder
// (a clean path) with a slash, so a path typed whole comes back as
// "/shown//typed" ("//typed" at "/"). Slashes that end the text ("x//")
// start nothing.
QString withoutShownFolder(const QString& path)
{
    static const QRegularExpression joined(u"//+(?=[^/])"_s);
    const QRegularExpressionMatch match = joined.match(path);
    return match.hasMatch() ? path.mid(match.capturedStart() + 1) : path;
}

struct Resolved {
    QString path;              // cleaned, the last part as typed
    bool folderTyped = false;  // named with a slash at its end
};

// What the answer names, what was typed read against the folder shown
// when it is known: a path from "/" stands alone, "~" is the home, the
// rest (".", ".." included) starts at the folder shown.
Resolved resolve(const QUrl& chosen, const QUrl& shownFolder)
{
    QString path = answeredPath(chosen);
    if (path.isEmpty())
        return {};
    const QString shown = shownFolder.isEmpty() ? QString() : QDir::cleanPath(answeredPath(shownFolder));
    const QString prefix = shown == u"/"_s ? shown : shown + u'/';
    if (!shown.isEmpty() && path.startsWith(prefix)) {
        const QString typed = path.mid(prefix.size());
        if (typed.startsWith(u'/'))
            path = typed;
        else if (typed == u"~"_s || typed.startsWith(u"~/"_s))
            path = QDir::homePath() + u'/' + typed.mid(1);
        else
            path = prefix + typed;
    } else {
        path = withoutShownFolder(path);
    }
    return {QDir::cleanPath(path), path.endsWith(u'/')};
}

bool lstatOf(const QString& path, struct stat* info)
{
    return ::lstat(QFile::encodeName(path).constData(), info) == 0;
}

bool isThere(const QString& path)
{
    struct stat info {};
    return lstatOf(path, &info);
}

// The name a file already there has in the folder, for a name that reaches
// it under another spelling: another letter case on a file system that
// ignores case, another Unicode form (composed "é" for a decomposed one).
// The name itself when no such file is there.
QString nameOnDisk(const QString& folder, const QString& name)
{
    const QDir dir(folder);
    const QStringList entries = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (entries.contains(name))
        return name;
    const QString composed = name.normalized(QString::NormalizationForm_C);
    struct stat reached {};
    const bool reaches = lstatOf(dir.filePath(name), &reached);
    QStringList alike;  // the same but for letter case
    for (const QString& entry : entries) {
        const QString entryComposed = entry.normalized(QString::NormalizationForm_C);
        if (!reaches) {
            if (entryComposed == composed)
                return entry;
            continue;
        }
        if (entryComposed.compare(composed, Qt::CaseInsensitive) != 0)
            continue;
        alike.append(entry);
        struct stat info {};
        if (lstatOf(dir.filePath(entry), &info) && info.st_dev == reached.st_dev && info.st_ino == reached.st_ino)
            return entry;
    }
    // A FUSE disk may number one file apart under each name it is reached
    // by: the name reaches a file there, and only one entry can be it.
    if (alike.size() == 1)
        return alike.first();
    return name;
}

// A file the person may not change: no write right for anyone, or none for
// this process (root writes a file without rights; the person would not).
// `name` is in the folder open as `dir` (AT_FDCWD: a path).
bool isReadOnly(const struct stat& info, int dir, const QByteArray& name)
{
    return S_ISREG(info.st_mode) && ((info.st_mode & 0222) == 0 || ::faccessat(dir, name.constData(), W_OK, 0) != 0);
}

struct FileChoice {
    QString path;
    QString problem;
    bool folderTyped = false;
};

FileChoice fileChoice(const QUrl& chosen, const QString& proposedName, const QUrl& shownFolder)
{
    const Resolved resolved = resolve(chosen, shownFolder);
    if (resolved.path.isEmpty())
        return {QString(), u"Choose a place on this computer to save to."_s, false};
    const QString& path = resolved.path;
    // A folder named with its slash is one, whether or not it exists yet.
    if (resolved.folderTyped || QFileInfo(path).isDir())
        return {QDir(path).filePath(proposedName), QString(), resolved.folderTyped};
    const QFileInfo typed(path);
    const QString folder = typed.absolutePath();
    // A file of that very name (one picked in the list, a link) is the one
    // meant, suffix or not.
    if (isThere(path))
        return {path, QString(), false};
    // Spaces and dots that end a name are hardly meant, and would leave
    // "notes..json".
    QString name = typed.fileName();
    while (!name.isEmpty() && (name.endsWith(u' ') || name.endsWith(u'.')))
        name.chop(1);
    if (name.isEmpty())
        return {QString(), u"Choose a name to save as."_s, false};
    const QString suffix = QFileInfo(proposedName).suffix();
    if (!suffix.isEmpty() && QFileInfo(name).suffix().isEmpty() && !isThere(QDir(folder).filePath(name)))
        name += u'.' + suffix;
    return {QDir(folder).filePath(nameOnDisk(folder, name)), QString(), false};
}

QString appDataProblem(const QString& folder)
{
    return u"\u201C%1\u201D is where Tovimble keeps its own data; choose a folder outside it."_s.arg(folder);
}

// Whether a file in `folder` would be among the app's own (its stores,
// settings, plug-ins), however the folder is reached: by links, by "..",
// or as a folder still to be made inside it.
bool insideAppData(const QString& folder)
{
    const QString root = QFileInfo(appSupportRoot()).canonicalFilePath();
    if (root.isEmpty())
        return false;
    QString existing = QDir::cleanPath(folder);
    while (!QFileInfo::exists(existing) && existing != QFileInfo(existing).path())
        existing = QFileInfo(existing).path();
    const QString reached = QFileInfo(existing).canonicalFilePath();
    return reached == root || reached.startsWith(root + u'/');
}

QString cameMeanwhile(const QString& path)
{
    const QFileInfo file(path);
    return u"A file named \u201C%1\u201D is in \u201C%2\u201D now, and you were not asked about it; nothing was replaced. "
           u"Save again to choose."_s.arg(file.fileName(), file.absolutePath());
}

// Puts the written temporary file at `name` in the folder `dir` only where
// nothing is: at once where the file system can, else by a second link,
// else by a copy into a file made there anew.
int placeWithoutReplacing(int dir, const QByteArray& temporary, const QByteArray& name)
{
    if (::renameat2(dir, temporary.constData(), dir, name.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return errno;
    if (::linkat(dir, temporary.constData(), dir, name.constData(), 0) == 0) {
        ::unlinkat(dir, temporary.constData(), 0);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        return errno;
    const int in = ::openat(dir, temporary.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return errno;
    const int out = ::openat(dir, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return error;
    }
    int error = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0 || ::write(out, buffer, size_t(got)) != got) {
            error = errno ? errno : EIO;
            break;
        }
    }
    if (error == 0 && ::fsync(out) != 0)
        error = errno;
    ::close(in);
    ::close(out);
    if (error != 0)
        ::unlinkat(dir, name.constData(), 0);
    else
        ::unlinkat(dir, temporary.constData(), 0);
    return error;
}

// Whether the folder open as `dir` is the app's data folder or lies inside
// it, told by the folders themselves (each parent's device and inode up to
// "/"), not by a path a link may lead elsewhere by now.
bool openedInsideAppData(int dir)
{
    struct stat root {};
    if (::stat(QFile::encodeName(appSupportRoot()).constData(), &root) != 0)
        return false;
    struct stat at {};
    if (::fstat(dir, &at) != 0)
        return true;  // unknown: the write goes nowhere
    int current = ::dup(dir);
    if (current < 0)
        return true;
    bool inside = false;
    // A path holds at most PATH_MAX / 2 folders.
    for (int depth = 0; depth < 4096; ++depth) {
        if (at.st_dev == root.st_dev && at.st_ino == root.st_ino) {
            inside = true;
            break;
        }
        // Opening the folder by its path passed through each of these.
        const int parent = ::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(current);
        current = parent;
        struct stat up {};
        if (current < 0 || ::fstat(current, &up) != 0) {
            inside = true;
            break;
        }
        if (up.st_dev == at.st_dev && up.st_ino == at.st_ino)
            break;  // "/"
        at = up;
    }
    if (current >= 0)
        ::close(current);
    return inside;
}

// A new hidden file in `dir`, named for the app should a crash leave it;
// its name in `name`.
int makeTemporary(int dir, QByteArray* name)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray candidate = ".tovimble-save-";
        for (int i = 0; i < 6; ++i)
            candidate += kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters - 1))];
        const int fd = ::openat(dir, candidate.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            *name = candidate;
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

} // namespace

QString localPath(const QUrl& chosen)
{
    const QString path = answeredPath(chosen);
    return path.isEmpty() ? QString() : QDir::cleanPath(withoutShownFolder(path));
}

QString filePath(const QUrl& chosen, const QString& proposedName, const QUrl& shownFolder)
{
    return fileChoice(chosen, proposedName, shownFolder).path;
}

QString folderProblem(const QString& folder)
{
    return insideAppData(folder) ? appDataProblem(folder) : QString();
}

Choice choose(const QUrl& chosen, const QString& proposedName, const QUrl& shownFolder)
{
    Choice choice;
    const FileChoice file = fileChoice(chosen, proposedName, shownFolder);
    if (file.path.isEmpty()) {
        choice.problem = file.problem;
        return choice;
    }
    choice.path = file.path;
    const QFileInfo info(choice.path);
    const QString folder = info.absolutePath();
    const auto refuse = [&choice](const QString& problem) {
        choice.problem = problem;
        choice.path.clear();
        choice.replaces = false;
        choice.linkTarget.clear();
        return choice;
    };
    if (const QString problem = folderProblem(folder); !problem.isEmpty())
        return refuse(problem);
    if (!QFileInfo(folder).isDir()) {
        // Only a folder typed as such is made: a mistyped folder in a path
        // would otherwise take the file somewhere nobody looks.
        if (file.folderTyped && !QFileInfo::exists(folder)) {
            choice.newFolder = folder;
            return choice;
        }
        return refuse(u"The folder \u201C%1\u201D does not exist."_s.arg(folder));
    }
    if (::access(QFile::encodeName(folder).constData(), W_OK) != 0)
        return refuse(u"You cannot save in \u201C%1\u201D; choose another folder."_s.arg(folder));
    if (info.isDir() && !info.isSymLink())
        return refuse(u"\u201C%1\u201D is a folder; choose another name."_s.arg(info.fileName()));
    struct stat there {};
    if (!lstatOf(choice.path, &there))
        return choice;
    if (isReadOnly(there, AT_FDCWD, QFile::encodeName(choice.path)))
        return refuse(u"\u201C%1\u201D is read-only; choose another name."_s.arg(info.fileName()));
    choice.replaces = true;
    // A link is replaced itself: what it points to is left as it is.
    if (S_ISLNK(there.st_mode))
        choice.linkTarget = info.symLinkTarget();
    return choice;
}

QString makeFolder(const QString& folder)
{
    if (const QString problem = folderProblem(folder); !problem.isEmpty())
        return problem;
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

Target target(const QUrl& chosen, const QString& proposedName, Existing existing)
{
    Target target;
    const Choice choice = choose(chosen, proposedName);
    if (!choice.problem.isEmpty()) {
        target.error = choice.problem;
        return target;
    }
    const QString named = localPath(chosen);
    // The person said yes to replacing the file the answer names, and
    // nothing else: a folder there now would take another file inside it.
    if (existing == Existing::replace && choice.path != named) {
        target.error = u"\u201C%1\u201D is no longer the file you were asked about; nothing was saved. Save again to choose."_s
                           .arg(QFileInfo(named).fileName());
        return target;
    }
    if (choice.replaces && existing != Existing::replace) {
        target.error = cameMeanwhile(choice.path);
        return target;
    }
    if (!choice.newFolder.isEmpty()) {
        target.error = makeFolder(choice.newFolder);
        if (!target.error.isEmpty())
            return target;
    }
    target.path = choice.path;
    target.existing = existing;
    return target;
}

QString write(const QString& path, const FileContentWriter& content, Existing existing, int newFileMode)
{
    const QFileInfo file(path);
    const QString folder = file.absolutePath();
    const QString name = file.fileName();
    const QByteArray nameBytes = QFile::encodeName(name);
    // The folder is opened once and everything happens in it: a link put in
    // place of it (or of a folder on its way) after the check leads nowhere.
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return u"\u201C%1\u201D could not be saved in \u201C%2\u201D: %3"_s.arg(name, folder, reason(errno));
    const auto closeDir = qScopeGuard([dir] { ::close(dir); });
    if (openedInsideAppData(dir))
        return appDataProblem(folder);
    struct stat there {};
    if (existing == Existing::replace && ::fstatat(dir, nameBytes.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(there.st_mode))
            return u"\u201C%1\u201D is a folder; nothing was saved."_s.arg(name);
        if (isReadOnly(there, dir, nameBytes))
            return u"\u201C%1\u201D is read-only; nothing was saved."_s.arg(name);
    }
    // Beside the file, so putting it in place is a rename on one file system.
    QByteArray temporary;
    const int fd = makeTemporary(dir, &temporary);
    if (fd < 0)
        return u"\u201C%1\u201D could not be saved in \u201C%2\u201D: %3"_s.arg(name, folder, reason(errno));
    const auto failed = [&](const QString& why) {
        ::unlinkat(dir, temporary.constData(), 0);
        return u"\u201C%1\u201D could not be saved in \u201C%2\u201D: %3"_s.arg(name, folder, why);
    };
    {
        QFile out;
        if (!out.open(fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
            ::close(fd);
            return failed(out.errorString());
        }
        QString writeError;
        if (!content(out, &writeError) || !out.flush()) {
            const QString why = writeError.isEmpty() ? out.errorString() : writeError;
            out.close();
            ::close(fd);
            return failed(why);
        }
        out.close();
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return failed(reason(error));
    }
    // A file put in place of one the person had keeps its owner and mode
    // (a new one gets the mode asked for); owner first, since chown clears
    // the set-id bits. A link is replaced by a file of its own. Both only
    // where the file system and the person's rights allow: a FAT disk has
    // no modes, and another's file becomes the person's own.
    if (existing == Existing::replace && S_ISREG(there.st_mode)) {
        if ((there.st_uid != ::geteuid() || there.st_gid != ::getegid()) && ::fchown(fd, there.st_uid, there.st_gid) != 0) {
        }
        if (::fchmod(fd, there.st_mode & 07777) != 0) {
        }
    } else if (newFileMode != 0600 && ::fchmod(fd, mode_t(newFileMode & 0777)) != 0) {
    }
    ::close(fd);
    if (existing == Existing::replace) {
        if (::renameat(dir, temporary.constData(), dir, nameBytes.constData()) != 0)
            return failed(reason(errno));
    } else if (const int error = placeWithoutReplacing(dir, temporary, nameBytes); error != 0) {
        ::unlinkat(dir, temporary.constData(), 0);
        if (error == EEXIST)
            return cameMeanwhile(path);
        return u"\u201C%1\u201D could not be saved in \u201C%2\u201D: %3"_s.arg(name, folder, reason(error));
    }
    // So the new name outlasts a crash as the file's bytes do.
    ::fsync(dir);
    return {};
}

QString write(const QString& path, const QByteArray& bytes, Existing existing)
{
    return write(
        path,
        [&bytes](QIODevice& file, QString* error) {
            if (file.write(bytes) == bytes.size())
                return true;
            *error = file.errorString();
            return false;
        },
        existing);
}

QString writeCopy(const QString& path, const QString& source, Existing existing, int newFileMode)
{
    QFile from(source);
    if (!from.open(QIODevice::ReadOnly))
        return u"\u201C%1\u201D could not be saved: %2"_s.arg(QFileInfo(path).fileName(), from.errorString());
    return write(
        path,
        [&from](QIODevice& file, QString* error) {
            QByteArray chunk;
            while (!(chunk = from.read(1 << 20)).isEmpty()) {
                if (file.write(chunk) != chunk.size()) {
                    *error = file.errorString();
                    return false;
                }
            }
            if (from.error() == QFileDevice::NoError)
                return true;
            *error = from.errorString();
            return false;
        },
        existing, newFileMode);
}

Saved save(const QUrl& chosen, const QString& proposedName, Existing existing, const QByteArray& bytes)
{
    const Target where = target(chosen, proposedName, existing);
    if (!where.error.isEmpty())
        return {QString(), where.error};
    const QString error = write(where.path, bytes, where.existing);
    return {error.isEmpty() ? where.path : QString(), error};
}

} // namespace SaveDestination

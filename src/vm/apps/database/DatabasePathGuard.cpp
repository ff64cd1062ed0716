/*
 * Judges host paths for the database app by resolving links first and comparing the result with
 * folders resolved the same way. User input is turned into an absolute path, either as written or
 * inside the managed folder, and both routes end in the same check. That check runs its refusals
 * before it admits anything, so lying in the home or managed folder does not outweigh them. The
 * file system is consulted anew on each call, so a verdict describes the links as they were at
 * that moment.
 */
#include "vm/apps/database/DatabasePathGuard.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// Compares device and inode, so a hard link is recognised under an unrelated name, which resolving
// symbolic links cannot do. If either file cannot be examined the answer is false, so callers
// compare the path text as well.
bool isSameHostFile(const QString& a, const QString& b)
{
    struct stat first {};
    struct stat second {};
    if (::stat(QFile::encodeName(a).constData(), &first) != 0 || ::stat(QFile::encodeName(b).constData(), &second) != 0)
        return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Looks for ".." as a whole component, so "a..b" passes. Cleaning a path drops "link/.." as text,
// while the system would go to the parent of the link's target; refusing the step avoids that
// difference.
bool hasParentStep(const QString& path)
{
    const QStringList parts = path.split(u'/');
    return parts.contains(u".."_s);
}

}  // namespace

// Each entry may be a file or a folder, and a folder covers everything below it. Entries are
// joined to the home folder with a slash, so they must stay relative.
const QStringList& DatabasePathGuard::protectedHomeEntries()
{
    static const QStringList entries = {
        // Keys, tokens and key stores.
        u".ssh"_s, u".gnupg"_s, u".pki"_s, u".aws"_s, u".azure"_s, u".config/gcloud"_s, u".kube"_s, u".docker"_s,
        u".npmrc"_s, u".pypirc"_s, u".netrc"_s, u".git-credentials"_s, u".config/gh"_s,
        u".local/share/keyrings"_s, u".local/share/kwalletd"_s, u".password-store"_s, u".local/share/gopass"_s,
        u".config/Bitwarden"_s, u".config/1Password"_s, u".config/KeePassXC"_s, u".config/keepassxc"_s,
        // Browser profiles and their caches.
        u".mozilla"_s, u".cache/mozilla"_s, u".librewolf"_s, u".cache/librewolf"_s, u".waterfox"_s,
        u".config/chromium"_s, u".cache/chromium"_s, u".config/google-chrome"_s, u".config/google-chrome-beta"_s,
        u".config/google-chrome-unstable"_s, u".cache/google-chrome"_s, u".config/BraveSoftware"_s,
        u".cache/BraveSoftware"_s, u".config/vivaldi"_s, u".config/vivaldi-snapshot"_s, u".cache/vivaldi"_s,
        u".config/opera"_s, u".config/opera-beta"_s, u".config/opera-developer"_s, u".cache/opera"_s,
        u".config/microsoft-edge"_s, u".config/microsoft-edge-beta"_s, u".config/microsoft-edge-dev"_s,
        u".cache/microsoft-edge"_s, u".config/yandex-browser"_s, u".cache/yandex-browser"_s, u".cache/waterfox"_s,
        u".local/share/epiphany"_s, u".config/epiphany"_s, u".cache/epiphany"_s, u".config/falkon"_s,
        u".local/share/falkon"_s, u".cache/falkon"_s, u".config/qutebrowser"_s, u".local/share/qutebrowser"_s,
        u".cache/qutebrowser"_s,
        // Mail clients and mail folders.
        u".thunderbird"_s, u".cache/thunderbird"_s, u".icedove"_s, u".mozilla-thunderbird"_s,
        u".config/evolution"_s, u".local/share/evolution"_s, u".cache/evolution"_s, u".local/share/geary"_s,
        u".config/geary"_s, u".config/Mailspring"_s, u".local/share/akonadi"_s, u".local/share/local-mail"_s,
        u".config/akonadi"_s, u".claws-mail"_s, u".mutt"_s, u".config/mutt"_s, u".msmtprc"_s, u".mbsyncrc"_s,
        u"Mail"_s, u"mail"_s, u"Maildir"_s, u".maildir"_s, u".mail"_s,
        // Sandboxed apps keep all of the above inside homes of their own.
        u".var/app"_s, u"snap"_s,
    };
    return entries;
}

DatabasePathGuard::DatabasePathGuard(QString home, QString managedDirectory, QString dataFolder, QStringList ownDatabases)
    : m_home(std::move(home)),
      m_managed(std::move(managedDirectory)),
      m_dataFolder(std::move(dataFolder)),
      m_ownDatabases(std::move(ownDatabases))
{
}

bool DatabasePathGuard::isWithin(const QString& path, const QString& folder)
{
    // Without this an empty folder would become the prefix "/" and hold every absolute path.
    if (folder.isEmpty())
        return false;
    // The general rule would look for "//" here, which a cleaned path does not begin with.
    if (folder == u"/"_s)
        return path.startsWith(u'/');
    return path == folder || path.startsWith(folder + u'/');
}

// With /home/bob/link leading to /data and "new" not there yet, /home/bob/link/new/x.db stops
// after three parts, resolves to /data and becomes /data/new/x.db. The walk starts at "/", so the
// path must be absolute.
std::optional<QString> DatabasePathGuard::resolvedPath(const QString& absolutePath)
{
    const QString clean = QDir::cleanPath(absolutePath);
    const QStringList parts = clean.split(u'/', Qt::SkipEmptyParts);
    // The longest leading part that exists, or is a link (even a dangling
    // one: opening it would create the file it points to).
    QString existing = u"/"_s;
    qsizetype used = 0;
    for (; used < parts.size(); ++used) {
        const QString next = (existing == u"/"_s ? existing : existing + u'/') + parts.at(used);
        const QFileInfo info(next);
        if (!info.exists() && !info.isSymLink())
            break;
        existing = next;
    }
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    // Empty when the last part found is a link without a target.
    if (canonical.isEmpty())
        return std::nullopt;
    QString result = canonical;
    for (qsizetype i = used; i < parts.size(); ++i)
        result += (result == u"/"_s ? QString() : u"/"_s) + parts.at(i);
    return result;
}

bool DatabasePathGuard::isManaged(const QString& resolvedPath) const
{
    return isWithin(resolvedPath, resolvedOrClean(m_managed));
}

// For the folders and files that paths are compared with: a dangling link there falls back to the
// cleaned text, so the comparison still has something to work on.
QString DatabasePathGuard::resolvedOrClean(const QString& path) const
{
    return resolvedPath(path).value_or(QDir::cleanPath(path));
}

QString DatabasePathGuard::expandedHome(const QString& path, const QString& home)
{
    if (path == u"~"_s)
        return home;
    // Dropping only the "~" keeps the slash: "~/a.db" becomes the home folder followed by "/a.db".
    if (path.startsWith(u"~/"_s))
        return home + path.mid(1);
    return path;
}

DatabasePathGuard::Verdict DatabasePathGuard::resolveDatabase(const QString& input) const
{
    const QString trimmed = expandedHome(input.trimmed());
    if (hasParentStep(trimmed))
        return {std::nullopt, u"the path steps out of its folder with \"..\""_s};
    if (trimmed.startsWith(u'/'))
        return check(trimmed);
    // "~bob/x.db" is no name of the app's folder, and no home this app reads.
    if (trimmed.startsWith(u'~'))
        return {std::nullopt, u"only \"~/\" names the home folder"_s};
    QString name = trimmed.isEmpty() ? u"scratch"_s : trimmed;
    // Whatever follows the last dot counts as an extension, so "sales" becomes "sales.db" but
    // "v1.2" stays as it is.
    if (QFileInfo(name).suffix().isEmpty())
        name += u".db"_s;
    // A bare name is checked like any path, since a link inside the managed folder can lead out of
    // it.
    return check(m_managed + u'/' + name);
}

DatabasePathGuard::Verdict DatabasePathGuard::check(const QString& absolutePath) const
{
    if (!absolutePath.startsWith(u'/'))
        return {std::nullopt, u"the path is not absolute"_s};
    // Repeated from the name handling because this method can also be called directly.
    if (hasParentStep(absolutePath))
        return {std::nullopt, u"the path steps out of its folder with \"..\""_s};
    const std::optional<QString> resolved = resolvedPath(absolutePath);
    if (!resolved)
        return {std::nullopt, u"the path goes through a link that leads nowhere"_s};
    const QString home = resolvedOrClean(m_home);
    const QString managed = resolvedOrClean(m_managed);
    // The entries are resolved too, so a protected folder that is itself a link also covers the
    // place it leads to.
    for (const QString& entry : protectedHomeEntries()) {
        if (isWithin(*resolved, resolvedOrClean(m_home + u'/' + entry)))
            return {std::nullopt, u"~/"_s + entry + u" is protected"_s};
    }
    // The managed folder is exempt, so it may lie inside the data folder without its databases
    // being refused.
    if (!isWithin(*resolved, managed) && isWithin(*resolved, resolvedOrClean(m_dataFolder)))
        return {std::nullopt, u"it lies in the app's own data folder"_s};
    for (const QString& own : m_ownDatabases) {
        // Names beginning with ":", such as SQLite's ":memory:", are not files.
        if (own.isEmpty() || own.startsWith(u':'))
            continue;
        const QString ownPath = resolvedOrClean(own);
        // SQLite keeps its write-ahead log, shared memory and rollback journal beside the database
        // under these suffixes. Comparing text also covers those that do not exist yet; comparing
        // inodes covers hard links.
        for (const QString& suffix : {QString(), u"-wal"_s, u"-shm"_s, u"-journal"_s}) {
            if (*resolved == ownPath + suffix || isSameHostFile(*resolved, ownPath + suffix))
                return {std::nullopt, u"it is one of the app's own databases"_s};
        }
    }
    // The resolved path is handed back, not the one given, so the caller can open what was judged.
    if (isWithin(*resolved, managed) || isWithin(*resolved, home))
        return {resolved, {}};
    // Reached only after the other rules have passed, so the flag tells a caller that location is
    // the sole objection.
    return {std::nullopt, u"it lies outside the home folder"_s, true};
}

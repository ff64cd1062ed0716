#include "vm/apps/database/DatabasePathGuard.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

bool isSameHostFile(const QString& a, const QString& b)
{
    struct stat first {};
    struct stat second {};
    if (::stat(QFile::encodeName(a).constData(), &first) != 0 || ::stat(QFile::encodeName(b).constData(), &second) != 0)
        return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool hasParentStep(const QString& path)
{
    const QStringList parts = path.split(u'/');
    return parts.contains(u".."_s);
}

}  // namespace

const QStringList& DatabasePathGuard::protectedHomeEntries()
{
    static const QStringList entries = {u".ssh"_s,
                                        u".gnupg"_s,
                                        u".local/share/keyrings"_s,
                                        u".password-store"_s,
                                        u".mozilla"_s,
                                        u".config/chromium"_s,
                                        u".config/google-chrome"_s};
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
    if (folder.isEmpty())
        return false;
    if (folder == u"/"_s)
        return path.startsWith(u'/');
    return path == folder || path.startsWith(folder + u'/');
}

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
    if (canonical.isEmpty())
        return std::nullopt;
    QString result = canonical;
    for (qsizetype i = used; i < parts.size(); ++i)
        result += (result == u"/"_s ? QString() : u"/"_s) + parts.at(i);
    return result;
}

QString DatabasePathGuard::resolvedOrClean(const QString& path) const
{
    return resolvedPath(path).value_or(QDir::cleanPath(path));
}

DatabasePathGuard::Verdict DatabasePathGuard::resolveDatabase(const QString& input) const
{
    const QString trimmed = input.trimmed();
    if (hasParentStep(trimmed))
        return {std::nullopt, u"the path steps out of its folder with \"..\""_s};
    if (trimmed.startsWith(u'/'))
        return check(trimmed);
    QString name = trimmed.isEmpty() ? u"scratch"_s : trimmed;
    if (QFileInfo(name).suffix().isEmpty())
        name += u".db"_s;
    return check(m_managed + u'/' + name);
}

DatabasePathGuard::Verdict DatabasePathGuard::check(const QString& absolutePath) const
{
    if (!absolutePath.startsWith(u'/'))
        return {std::nullopt, u"the path is not absolute"_s};
    if (hasParentStep(absolutePath))
        return {std::nullopt, u"the path steps out of its folder with \"..\""_s};
    const std::optional<QString> resolved = resolvedPath(absolutePath);
    if (!resolved)
        return {std::nullopt, u"the path goes through a link that leads nowhere"_s};
    const QString home = resolvedOrClean(m_home);
    const QString managed = resolvedOrClean(m_managed);
    for (const QString& entry : protectedHomeEntries()) {
        if (isWithin(*resolved, resolvedOrClean(m_home + u'/' + entry)))
            return {std::nullopt, u"~/"_s + entry + u" is protected"_s};
    }
    if (!isWithin(*resolved, managed) && isWithin(*resolved, resolvedOrClean(m_dataFolder)))
        return {std::nullopt, u"it lies in the app's own data folder"_s};
    for (const QString& own : m_ownDatabases) {
        if (own.isEmpty() || own.startsWith(u':'))
            continue;
        const QString ownPath = resolvedOrClean(own);
        for (const QString& suffix : {QString(), u"-wal"_s, u"-shm"_s, u"-journal"_s}) {
            if (*resolved == ownPath + suffix || isSameHostFile(*resolved, ownPath + suffix))
                return {std::nullopt, u"it is one of the app's own databases"_s};
        }
    }
    if (isWithin(*resolved, managed) || isWithin(*resolved, home))
        return {resolved, {}};
    return {std::nullopt, u"it lies outside the home folder"_s, true};
}

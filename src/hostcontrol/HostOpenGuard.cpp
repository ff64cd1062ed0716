/*
 * Decides whether a web address or a file may be opened on the person's desktop. Both checks
 * return the value to open, or throw a HostControlError with the code openRefused. checkFile
 * judges the path as written, then follows links and judges the place they lead to, and it returns
 * that resolved path, so the caller should open the result and not its own text.
 */
#include "hostcontrol/HostOpenGuard.h"

#include "hostcontrol/HostControlRecords.h"
#include "vm/apps/database/DatabasePathGuard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>

using namespace Qt::StringLiterals;

namespace {

// Being noreturn, it lets the code after a failed test rely on the condition, as checkFile does
// when it reads *resolved.
[[noreturn]] void refuse(const QString& message)
{
    throw HostControlError(HostControlErrorCode::openRefused, message);
}

// A single dot is no hidden name, so /tmp/./a passes, while /home/al/.ssh/id does not. Two dots do
// count as hidden.
bool hasHiddenComponent(const QString& path)
{
    for (const QString& part : path.split(u'/', Qt::SkipEmptyParts)) {
        if (part.startsWith(u'.') && part != u"."_s)
            return true;
    }
    return false;
}

// A path that cannot be resolved is still compared, in its cleaned form.
QString resolvedOrClean(const QString& path)
{
    return DatabasePathGuard::resolvedPath(path).value_or(QDir::cleanPath(path));
}

}  // namespace

HostOpenGuard::HostOpenGuard(QString home, QString dataFolder)
    : m_home(std::move(home)), m_dataFolder(std::move(dataFolder))
{
}

const QStringList& HostOpenGuard::protectedHomeEntries()
{
    return DatabasePathGuard::protectedHomeEntries();
}

QUrl HostOpenGuard::checkURL(const QString& text)
{
    // Strict mode rejects a malformed address instead of repairing it.
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (text.trimmed().isEmpty() || !url.isValid())
        refuse(u"Invalid URL: "_s + text);
    const QString scheme = url.scheme().toLower();
    if (scheme != u"http"_s && scheme != u"https"_s) {
        refuse(u"URL scheme '"_s + (url.scheme().isEmpty() ? u"none"_s : url.scheme())
               + u"' is not allowed. Only http and https are supported."_s);
    }
    // An address such as http:page is well formed but names no host.
    if (url.host().isEmpty())
        refuse(u"Invalid URL: "_s + text);
    return url;
}

QString HostOpenGuard::checkFile(const QString& path) const
{
    const QString expanded = DatabasePathGuard::expandedHome(path.trimmed(), m_home);
    if (!expanded.startsWith(u'/'))
        refuse(u"Only absolute paths or paths starting with ~ can be opened: "_s + path);
    // Compares whole components, so a file named a..b passes. It stands before the hidden test,
    // which would also catch '..' but with a less fitting message.
    if (expanded.split(u'/').contains(u".."_s))
        refuse(u"Path traversal ('..') is not allowed: "_s + path);
    if (hasHiddenComponent(expanded))
        refuse(u"Access to hidden files/directories is not allowed: "_s + path);

    // Links are followed before anything is compared, and folders are
    // compared by whole components (/home/al is not inside /home/alice).
    const std::optional<QString> resolved = DatabasePathGuard::resolvedPath(expanded);
    if (!resolved || !QFileInfo::exists(*resolved))
        refuse(u"File not found: "_s + path);
    // The home folder is resolved too. If /home/al is a link to /data/al, the resolved file would
    // otherwise match none of the entries.
    const QString home = resolvedOrClean(m_home);
    for (const QString& entry : protectedHomeEntries()) {
        if (DatabasePathGuard::isWithin(*resolved, resolvedOrClean(home + u'/' + entry)))
            refuse(u"Access to '"_s + entry + u"' is blocked for security"_s);
    }
    if (!m_dataFolder.isEmpty() && DatabasePathGuard::isWithin(*resolved, resolvedOrClean(m_dataFolder)))
        refuse(u"Access to the app's own data folder is blocked for security"_s);
    // Repeated because a link with a plain name can lead into a hidden folder. The home part is
    // cut off first: with /home/al linked to /srv/.u/al, ~/a.txt is judged as /a.txt and passes.
    if (hasHiddenComponent(resolved->mid(DatabasePathGuard::isWithin(*resolved, home) ? home.size() : 0)))
        refuse(u"Access to hidden files/directories is not allowed: "_s + path);
    if (isRunnable(*resolved))
        refuse(u"Opening programs, scripts and .desktop launchers is not allowed: "_s + path);
    return *resolved;
}

bool HostOpenGuard::isRunnable(const QString& resolvedPath)
{
    const QFileInfo info(resolvedPath);
    // Folders usually carry the execute bit, so they must leave before the next test.
    if (!info.isFile())
        return false;
    if (info.isExecutable())
        return true;
    static const QStringList suffixes = {
        u"desktop"_s, u"sh"_s,   u"bash"_s, u"zsh"_s,   u"fish"_s,    u"csh"_s,  u"ksh"_s,  u"py"_s,
        u"pyw"_s,     u"pl"_s,   u"rb"_s,   u"php"_s,   u"js"_s,      u"mjs"_s,  u"jar"_s,  u"appimage"_s,
        u"run"_s,     u"bin"_s,  u"exe"_s,  u"msi"_s,   u"bat"_s,     u"cmd"_s,  u"ps1"_s,  u"vbs"_s,
        u"deb"_s,     u"rpm"_s,  u"snap"_s, u"flatpakref"_s, u"command"_s, u"elf"_s, u"so"_s, u"lua"_s,
    };
    if (suffixes.contains(info.suffix().toLower()))
        return true;
    static const QStringList runnableTypes = {
        u"application/x-executable"_s, u"application/x-sharedlib"_s, u"application/x-pie-executable"_s,
        u"application/x-shellscript"_s, u"application/x-desktop"_s, u"application/x-msdownload"_s,
        u"text/x-python"_s, u"text/x-python3"_s, u"application/x-perl"_s, u"application/x-ruby"_s,
        u"application/javascript"_s, u"application/x-java-archive"_s,
    };
    // Judged by content alone, so a renamed program is still recognised; inherits also covers
    // types derived from the listed ones.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchContent);
    for (const QString& runnable : runnableTypes) {
        if (type.inherits(runnable))
            return true;
    }
    // A script by its first line, whatever its name.
    QFile file(resolvedPath);
    if (file.open(QIODevice::ReadOnly) && file.read(2) == "#!")
        return true;
    return false;
}

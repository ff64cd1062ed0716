/*
 * Makes or reuses one folder under the user's runtime location and returns its path only after
 * creation, inspection and permission steps have passed in that order; the first step that fails
 * ends the call through fail().
 */
#include "core/PrivateTemporaryDirectory.h"

#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::optional<QString> fail(QString* error, const QString& message)
{
    if (error)
        *error = message;
    return std::nullopt;
}

QString systemError()
{
    // Reads errno, so it must run before another system call can overwrite it.
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

std::optional<QString> privateTemporaryDirectory(QString* error)
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        return fail(error, QStringLiteral("no private runtime folder for this user"));
    const QString folder = runtime + QStringLiteral("/Tovimble");
    const QByteArray native = folder.toLocal8Bit();

    // EEXIST is no failure here: what already stands at the path goes through the checks below.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return fail(error, QStringLiteral("cannot create %1: %2").arg(folder, systemError()));
    struct stat info {};
    // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR test.
    if (::lstat(native.constData(), &info) != 0)
        return fail(error, QStringLiteral("cannot inspect %1: %2").arg(folder, systemError()));
    if (!S_ISDIR(info.st_mode))
        return fail(error, QStringLiteral("%1 is not a folder").arg(folder));
    if (info.st_uid != ::geteuid())
        return fail(error, QStringLiteral("%1 belongs to another user").arg(folder));
    // Mode 0755 leaves 055 under the mask and is reset to 0700; 0700 leaves 0 and skips chmod.
    if ((info.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return fail(error, QStringLiteral("cannot restrict %1: %2").arg(folder, systemError()));
    return folder;
}

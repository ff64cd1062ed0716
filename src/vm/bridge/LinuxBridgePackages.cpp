// Package installation of LinuxBridge.

#include "vm/bridge/LinuxBridge.h"

#include "core/Logging.h"

#include <QRegularExpression>

namespace {

// In seconds: run takes its limit in the same unit that the folder listing passes it.
constexpr int kInstallTimeout = 120;

// Debian's package-name rule; a leading "-" would be read as an option.
bool isValidPackageName(const QString& name)
{
    // The anchored form makes the pattern cover the whole name, so "g++" and "libc6-dev" pass
    // while "Vim", "a;b" and "-y" fail.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9][a-z0-9.+-]*")));
    return pattern.match(name).hasMatch();
}

} // namespace

QCoro::Task<GuestCommandResult> LinuxBridge::installPackages(QString packages)
{
    // An answer from here ends the call before the names are checked and before anything is booted
    // or run.
    if (std::optional<GuestCommandResult> answer =
            shadowCommandAnswer(QStringLiteral("[SHADOW] Would have installed packages: ") + shadowSummary(packages)))
        co_return *answer;

    // Only spaces separate names. A tab or line break stays inside its piece, which then fails the
    // check below.
    const QStringList names = packages.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& name : names) {
        if (!isValidPackageName(name)) {
            qCCritical(lcVm).noquote() << "Rejected invalid package name:" << name;
            co_return GuestCommandResult{
                QStringLiteral("Invalid package name: %1. Only lower-case letters, digits, hyphens, dots and plus signs are "
                               "allowed, beginning with a letter or digit.")
                    .arg(name),
                -1};
        }
    }

    // The names are checked before this await, so a bad one is refused without waiting for the
    // guest.
    const QString failure = co_await bootFailureText();
    if (!failure.isEmpty())
        co_return GuestCommandResult{failure, -1};

    co_return co_await run(packageInstallCommand(names), kInstallTimeout);
}

// The names go into the shell text unquoted, so pass only ones that isValidPackageName accepted:
// its characters mean nothing to the shell. In the apt-get branch the install runs only when the
// update succeeded.
QString LinuxBridge::packageInstallCommand(const QStringList& names)
{
    const QString list = names.join(QLatin1Char(' '));
    return QStringLiteral("if command -v apk >/dev/null; then apk add --no-cache ") + list
        + QStringLiteral("; else apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ") + list
        + QStringLiteral("; fi");
}

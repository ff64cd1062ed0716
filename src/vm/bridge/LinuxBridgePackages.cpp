// Package installation of LinuxBridge.

#include "vm/bridge/LinuxBridge.h"

#include "core/Logging.h"
#include "vm/bridge/LinuxBridgeError.h"
#include "vm/guest/LinuxVMError.h"

#include <QRegularExpression>

namespace {

constexpr int kInstallTimeout = 120;

// Debian's package-name rule; a leading "-" would be read as an option.
bool isValidPackageName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9][a-z0-9.+-]*$"));
    return pattern.match(name).hasMatch();
}

} // namespace

QCoro::Task<GuestCommandResult> LinuxBridge::installPackages(QString packages)
{
    switch (shadowState()) {
    case Shadow::on:
        co_return GuestCommandResult{QStringLiteral("[SHADOW] Would have installed packages: ") + shadowSummary(packages), 0};
    case Shadow::unknown:
        qCWarning(lcAssistant) << "LinuxBridge: refused an installation, the shadow-mode state cannot be read";
        co_return GuestCommandResult{shadowUnknownText(), -1};
    case Shadow::off:
        break;
    }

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

    QString failure;
    try {
        co_await ensureRunning();
    } catch (const LinuxBridgeError& error) {
        failure = error.description();
    } catch (const LinuxVMError& error) {
        failure = error.description();
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!failure.isEmpty())
        co_return GuestCommandResult{failure, -1};

    const QString list = names.join(QLatin1Char(' '));
    const GuestCommandResult apk = co_await run(QStringLiteral("apk add --no-cache ") + list, kInstallTimeout);
    if (apk.exitCode == 0)
        co_return apk;
    co_return co_await run(
        QStringLiteral("apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ") + list, kInstallTimeout);
}

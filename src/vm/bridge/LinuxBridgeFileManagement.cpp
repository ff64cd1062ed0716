// File management of LinuxBridge: delete, move, make folder, existence, stat.

#include "vm/bridge/LinuxBridge.h"

#include "branching/BranchTracker.h"
#include "core/ShellQuote.h"
#include "vm/bridge/GuestPath.h"
#include "vm/bridge/LinuxBridgeError.h"
#include "vm/guest/LinuxVM.h"

#include <QStringList>

namespace {

// Refuses a path that is, or lies outside, the folders items may change in.
void requireChangeable(const QString& resolved, const char* action)
{
    if (!GuestPath::isChangeable(resolved))
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed,
                               QStringLiteral("Refused to %1 %2: only items inside %3 can be changed")
                                   .arg(QLatin1String(action), resolved, GuestPath::changeableRoots().join(QStringLiteral(", "))));
}

// Shell lines that set `variable` to `resolved` with its folder's links
// resolved in the guest, and refuse (status 3) when that lands on or
// outside the changeable folders: "/root/link-to-slash/etc" is /etc.
QString guestChangeablePath(const QString& variable, const QString& resolved, const char* action)
{
    QStringList patterns;
    for (const QString& root : GuestPath::changeableRoots())
        patterns << shellQuote(root) + QStringLiteral("/?*");
    return variable + QStringLiteral("=$(realpath -m -- ") + shellQuote(GuestPath::parent(resolved))
        + QStringLiteral(")/") + shellQuote(GuestPath::lastComponent(resolved)) + QStringLiteral("\ncase \"$") + variable
        + QStringLiteral("\" in ") + patterns.join(QLatin1Char('|')) + QStringLiteral(") ;; *) echo \"Refused to %1 ")
              .arg(QLatin1String(action))
        + shellQuote(resolved) + QStringLiteral(": it is $") + variable + QStringLiteral("\"; exit 3 ;; esac\n");
}

} // namespace

QCoro::Task<void> LinuxBridge::deleteItem(QString path)
{
    const QString resolved = requirePath(path);
    requireChangeable(resolved, "delete");
    if (shadowedMutation(QStringLiteral("[SHADOW] Would have deleted %1").arg(resolved)))
        co_return;
    co_await ensureRunning();

    if (m_branchTracker && GuestPath::isUnderWorkspace(resolved)) {
        const std::optional<QString> before = co_await branchContentBefore(resolved);
        if (m_branchTracker)
            m_branchTracker->recordDelete(resolved, before, std::nullopt);
        co_return;
    }

    const GuestCommandResult result =
        co_await run(guestChangeablePath(QStringLiteral("target"), resolved, "delete") + QStringLiteral("rm -rf -- \"$target\""), 10);
    if (result.exitCode != 0)
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, result.output);
    m_treeCache.invalidate(GuestPath::parent(resolved));
}

QCoro::Task<void> LinuxBridge::moveItem(QString source, QString destination)
{
    const QString from = requirePath(source);
    const QString to = requirePath(destination);
    requireChangeable(from, "move");
    requireChangeable(to, "move to");
    if (shadowedMutation(QStringLiteral("[SHADOW] Would have moved %1 \u2192 %2").arg(from, to)))
        co_return;
    co_await ensureRunning();

    if (m_branchTracker && (GuestPath::isUnderWorkspace(from) || GuestPath::isUnderWorkspace(to))) {
        // A source that cannot be read is an error: nothing is recorded and
        // the caller hears of it.
        const QString text = co_await readFile(source);
        co_await writeFile(destination, text);
        if (m_branchTracker && GuestPath::isUnderWorkspace(from))
            m_branchTracker->recordDelete(from, text, std::nullopt);
        co_return;
    }

    const QString parent = GuestPath::parent(to);
    if (!parent.isEmpty() && parent != QLatin1String("/"))
        co_await run(QStringLiteral("mkdir -p ") + shellQuote(parent), 5);
    const GuestCommandResult result = co_await run(guestChangeablePath(QStringLiteral("from"), from, "move")
                                                       + guestChangeablePath(QStringLiteral("to"), to, "move to")
                                                       + QStringLiteral("mv -- \"$from\" \"$to\""),
                                                   10);
    if (result.exitCode != 0)
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, result.output);
    m_treeCache.invalidate(GuestPath::parent(from));
    m_treeCache.invalidate(GuestPath::parent(to));
}

QCoro::Task<void> LinuxBridge::makeDirectory(QString path)
{
    const QString resolved = requirePath(path);
    if (shadowedMutation(QStringLiteral("[SHADOW] Would have created directory %1").arg(resolved)))
        co_return;
    co_await ensureRunning();
    const GuestCommandResult result = co_await run(QStringLiteral("mkdir -p ") + shellQuote(resolved), 5);
    if (result.exitCode != 0)
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, result.output);
    m_treeCache.invalidate(GuestPath::parent(resolved));
}

QCoro::Task<bool> LinuxBridge::fileExists(QString path)
{
    if (!m_linuxVM || !m_linuxVM->isRunning() || GuestPath::isBlank(path) || path.contains(QChar(0)))
        co_return false;
    const GuestCommandResult result =
        co_await run(QStringLiteral("test -e ") + shellQuote(resolvePath(path)) + QStringLiteral(" && echo YES || echo NO"), 5);
    co_return result.output.trimmed() == QLatin1String("YES");
}

QCoro::Task<LinuxFileInfo> LinuxBridge::stat(QString path)
{
    const QString resolved = requirePath(path);
    co_await ensureRunning();
    const GuestCommandResult result =
        co_await run(QStringLiteral("stat -c '%s %Y %U %G %A %F' ") + shellQuote(resolved) + QStringLiteral(" 2>/dev/null"), 5);
    if (result.exitCode != 0)
        throw LinuxBridgeError(LinuxBridgeError::Code::fileNotFound, resolved);
    const std::optional<LinuxFileInfo> info = LinuxFileInfo::parseStatOutput(resolved, result.output);
    if (!info)
        throw LinuxBridgeError(LinuxBridgeError::Code::fileNotFound, resolved);
    co_return *info;
}

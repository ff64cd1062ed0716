// File management of LinuxBridge: delete, move, make folder, existence, stat.

#include "vm/bridge/LinuxBridge.h"
#include "core/FileNames.h"

#include "branching/BranchTracker.h"
#include "vm/bridge/GuestPath.h"
#include "vm/bridge/GuestScript.h"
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

// The arguments that name `resolved` to the guest scripts below: the path
// as shown, its folder (resolved there after links) and its name.
QStringList pathArguments(const QString& resolved)
{
    return {resolved, GuestPath::parent(resolved), FileNames::lastComponent(resolved)};
}

// Shell function inside PATH ROOT...: true when PATH lies strictly inside a root.
constexpr char kInsideFunction[] = R"(inside() {
  local root
  for root in "${@:2}"; do
    case $1 in "$root"/?*) return 0 ;; esac
  done
  return 1
}
)";

// $1 shown path, $2 its folder, $3 its name, then the changeable roots.
// The folder is resolved after links: "/root/link-to-slash/etc" is /etc.
constexpr char kDeleteScript[] = R"(p=$("$t/realpath" -m -- "$2") || exit 1
target=${p%/}/$3
inside "$target" "${@:4}" || { printf 'Refused to delete %s: it is %s\n' "$1" "$target"; exit 3; }
exec "$t/rm" -rf -- "$target"
)";

// The same for one plain file only: a folder or anything else that is no
// regular file (a link counts as its own entry, never followed) stays, and
// nothing is removed recursively, whatever replaced the file meanwhile.
constexpr char kDeleteFileScript[] = R"(p=$("$t/realpath" -m -- "$2") || exit 1
target=${p%/}/$3
inside "$target" "${@:4}" || { printf 'Refused to delete %s: it is %s\n' "$1" "$target"; exit 3; }
if [ -L "$target" ] || [ ! -f "$target" ]; then printf 'Not removed: %s is not a plain file\n' "$1"; exit 4; fi
exec "$t/rm" -f -- "$target"
)";

// $1-$3 the source as for a delete, $4-$6 the destination, then the roots.
// The destination is the new path itself (mv -T): a link there is replaced,
// never followed; an existing real folder receives the item.
constexpr char kMoveScript[] = R"(shopt -s lastpipe
r=()
"$t/realpath" -mz -- "$2" "$5" | mapfile -d '' -t r
[ "${#r[@]}" -eq 2 ] || exit 1
from=${r[0]%/}/$3
to=${r[1]%/}/$6
if [ -d "$to" ] && [ ! -L "$to" ]; then to=$to/$3; fi
inside "$from" "${@:7}" || { printf 'Refused to move %s: it is %s\n' "$1" "$from"; exit 3; }
inside "$to" "${@:7}" || { printf 'Refused to move to %s: it is %s\n' "$4" "$to"; exit 3; }
[ -d "${to%/*}" ] || "$t/mkdir" -p -- "${to%/*}" || exit 1
exec "$t/mv" -T -- "$from" "$to"
)";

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

    const QString script = GuestScript::withTools(kInsideFunction) + QLatin1String(kDeleteScript);
    const QStringList arguments = pathArguments(resolved) + GuestPath::changeableRoots();
    const GuestCommandResult result = co_await run(script, arguments, 10);
    if (result.exitCode != 0)
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, result.output);
    m_treeCache.invalidate(GuestPath::parent(resolved));
}

QCoro::Task<void> LinuxBridge::deleteFile(QString path)
{
    const QString resolved = requirePath(path);
    requireChangeable(resolved, "delete");
    if (shadowedMutation(QStringLiteral("[SHADOW] Would have deleted %1").arg(resolved)))
        co_return;
    co_await ensureRunning();
    const QString script = GuestScript::withTools(kInsideFunction) + QLatin1String(kDeleteFileScript);
    const QStringList arguments = pathArguments(resolved) + GuestPath::changeableRoots();
    const GuestCommandResult result = co_await run(script, arguments, 10);
    if (result.exitCode != 0)
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, result.output.trimmed());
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

    const QString script = GuestScript::withTools(kInsideFunction) + QLatin1String(kMoveScript);
    const QStringList arguments = pathArguments(from) + pathArguments(to) + GuestPath::changeableRoots();
    const GuestCommandResult result = co_await run(script, arguments, 10);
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
    const QStringList arguments{resolved};
    const GuestCommandResult result = co_await run(GuestScript::withTools(R"(exec "$t/mkdir" -p -- "$1")"), arguments, 5);
    if (result.exitCode != 0)
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, result.output);
    m_treeCache.invalidate(GuestPath::parent(resolved));
}

QCoro::Task<bool> LinuxBridge::fileExists(QString path)
{
    if (!m_linuxVM || !m_linuxVM->isRunning() || GuestPath::isBlank(path) || path.contains(QChar(0)))
        co_return false;
    const QStringList arguments{resolvePath(path)};
    const GuestCommandResult result = co_await run(QStringLiteral(R"([ -e "$1" ] && echo YES || echo NO)"), arguments, 5);
    co_return result.exitCode == 0 && result.output == QLatin1String("YES");
}

QCoro::Task<LinuxFileInfo> LinuxBridge::stat(QString path)
{
    const QString resolved = requirePath(path);
    co_await ensureRunning();
    const QStringList arguments{resolved};
    const GuestCommandResult result =
        co_await run(GuestScript::withTools(R"(exec "$t/stat" -c '%s %Y %U %G %A %F' -- "$1" 2>/dev/null)"), arguments, 5);
    if (result.exitCode != 0)
        throw LinuxBridgeError(LinuxBridgeError::Code::fileNotFound, resolved);
    const std::optional<LinuxFileInfo> info = LinuxFileInfo::parseStatOutput(resolved, result.output);
    if (!info)
        throw LinuxBridgeError(LinuxBridgeError::Code::fileNotFound, resolved);
    co_return *info;
}

/*
 * Lists and reads files in the guest by way of the LinuxBridge. For a listing, the query becomes
 * positional arguments to a fixed shell script, the bridge runs that script, and its NUL-separated
 * output is parsed into one entry per device and inode. Failures travel as exceptions, which
 * readFileIfPossible turns into an empty optional for callers that can do without the text. The
 * bridge is held through a QPointer, which turns null when the bridge is deleted, so the calls
 * test it before use.
 */
#include "workspace/index/WorkspaceGuestFiles.h"

#include "vm/bridge/GuestScript.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/bridge/LinuxBridgeError.h"
#include "vm/guest/LinuxVM.h"

#include <QHash>

using namespace Qt::StringLiterals;

namespace {

constexpr int kGuestListingTimeoutSeconds = 30;

} // namespace

QCoro::Task<std::optional<QString>> WorkspaceGuestFiles::readFileIfPossible(QString path)
{
    // The read is awaited inside the try because a coroutine's exception is rethrown at the
    // co_await. Handing the task on without awaiting it here would let the exception past this
    // catch.
    try {
        QCoro::Task<QString> reading = readFile(std::move(path));
        co_return co_await reading;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

BridgeGuestFiles::BridgeGuestFiles(LinuxBridge* bridge) : m_bridge(bridge) {}

bool BridgeGuestFiles::isAvailable() const
{
    return m_bridge && m_bridge->linuxVM() && m_bridge->linuxVM()->isRunning();
}

QString BridgeGuestFiles::listingScript()
{
    // $1 root, $2 depth, $3 and $4 the counts of pruned names and file
    // patterns, $5 "1" to skip hidden entries, then the names and patterns.
    // The find expression names them by position ("${6}"…), never by value,
    // so eval sees no outside text.
    return GuestScript::withTools(R"(np=$3; nf=$4; i=6
prune=""; end=$((5 + np))
while [ "$i" -le "$end" ]; do prune="$prune${prune:+ -o }-name \"\${$i}\""; i=$((i + 1)); done
files=""; end=$((end + nf))
while [ "$i" -le "$end" ]; do files="$files${files:+ -o }-name \"\${$i}\""; i=$((i + 1)); done
if [ "$5" = 1 ]; then prune="$prune${prune:+ -o }-name '.*'"; hidden="! -name '.*'"; else hidden=""; fi
[ -n "$prune" ] || prune="-false"
[ -n "$files" ] || files="-true"
eval "exec \"\$t/find\" -H \"\$1\" -mindepth 1 -maxdepth \"\$2\" \\( -type d \\( $prune \\) -prune \\) -o \\( -type f $hidden \\( $files \\) -printf '%s\\t%T@\\t%D:%i\\t%p\\0' \\) 2>/dev/null")");
}

// The order must match the positions the script reads. The two counts tell it where the folder
// names end and the file patterns begin, since both arrive in one flat list.
QStringList BridgeGuestFiles::listingArguments(const GuestListingQuery& query)
{
    // A depth of zero or less is raised to 1, because find with -mindepth 1 and -maxdepth 0 would
    // report nothing and the folder would look empty.
    QStringList arguments{query.root, QString::number(qMax(1, query.maxDepth)),
                          QString::number(query.prunedFolders.size()), QString::number(query.namePatterns.size()),
                          query.skipHidden ? u"1"_s : u"0"_s};
    arguments += query.prunedFolders;
    arguments += query.namePatterns;
    return arguments;
}

QList<GuestFileEntry> BridgeGuestFiles::parseListing(const QString& output)
{
    QList<GuestFileEntry> entries;
    QHash<QString, qsizetype> byIdentity;  // where each file's entry is
    // NUL is the one character a path cannot contain, so names with line breaks stay whole. The
    // path is whatever follows the third tab, so tabs in names survive too.
    for (const QStringView record : QStringView(output).split(QChar(0), Qt::SkipEmptyParts)) {
        const qsizetype first = record.indexOf(u'\t');
        const qsizetype second = first < 0 ? -1 : record.indexOf(u'\t', first + 1);
        const qsizetype third = second < 0 ? -1 : record.indexOf(u'\t', second + 1);
        if (third < 0)
            continue;
        GuestFileEntry entry;
        bool sizeOK = false;
        const qint64 size = record.left(first).toLongLong(&sizeOK);
        if (sizeOK)
            entry.size = size;
        bool timeOK = false;
        const double mtime = record.mid(first + 1, second - first - 1).toDouble(&timeOK);
        entry.mtime = timeOK ? mtime : 0;
        entry.identity = record.mid(second + 1, third - second - 1).toString();
        entry.path = record.mid(third + 1).toString();
        if (!entry.path.startsWith(u'/'))
            continue;
        if (!entry.identity.isEmpty()) {
            const auto known = byIdentity.constFind(entry.identity);
            if (known != byIdentity.cend()) {
                // The smaller path takes over the slot of the entry already kept, so the index in
                // byIdentity stays right. If "/w/b" sits at 0 and "/w/a" follows with the same
                // identity, entry 0 becomes "/w/a" and nothing is appended.
                GuestFileEntry& kept = entries[*known];
                if (entry.path < kept.path)
                    kept = std::move(entry);
                continue;
            }
            // The size before the append is the index the entry is about to get, so this must come
            // first.
            byIdentity.insert(entry.identity, entries.size());
        }
        entries.append(std::move(entry));
    }
    return entries;
}

QCoro::Task<QList<GuestFileEntry>> BridgeGuestFiles::listFiles(GuestListingQuery query)
{
    QPointer<LinuxBridge> bridge = m_bridge;
    if (!bridge)
        throw LinuxBridgeError(LinuxBridgeError::Code::vmNotReady, u"no bridge"_s);
    // With bootsGuest set this check is skipped, and the command goes to the bridge even when the
    // guest is not running.
    if (!query.bootsGuest && !isAvailable())
        throw LinuxBridgeError(LinuxBridgeError::Code::vmNotReady, u"the guest is not running"_s);
    QCoro::Task<GuestCommandResult> running =
        bridge->exec(listingScript(), listingArguments(query), kGuestListingTimeoutSeconds);
    const GuestCommandResult result = co_await running;
    // find says 1 when part of the tree could not be read: that listing is
    // incomplete, and an index must not drop what it did not see.
    if (result.exitCode != 0)
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed,
                               u"Cannot list %1 (status %2)"_s.arg(query.root).arg(result.exitCode));
    co_return parseListing(result.output);
}

QCoro::Task<QString> BridgeGuestFiles::readFile(QString path)
{
    QPointer<LinuxBridge> bridge = m_bridge;
    if (!bridge)
        throw LinuxBridgeError(LinuxBridgeError::Code::vmNotReady, u"no bridge"_s);
    // Unlike listFiles, this does not ask whether the guest runs; the outcome for a stopped guest
    // is left to the bridge.
    QCoro::Task<QString> reading = bridge->readFile(path);
    co_return co_await reading;
}

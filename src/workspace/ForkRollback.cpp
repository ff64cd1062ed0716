#include "workspace/ForkRollback.h"

#include "assistant/EditSnapshotStore.h"
#include "workspace/EditSnapshotCapture.h"
#include "vm/bridge/GuestPath.h"
#include "vm/bridge/GuestScript.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/bridge/LinuxBridgeError.h"

#include <QHash>
#include <QPointer>
#include <QSet>

using namespace Qt::StringLiterals;

QString ForkRollbackReport::problemText() const
{
    QStringList parts;
    if (!conflicts.isEmpty())
        parts.append(u"Left as they are, since they changed after the fork edited them: "_s + conflicts.join(u", "_s) + u'.');
    if (!unknown.isEmpty())
        parts.append(u"Left as they are, since what they held before the fork is unknown: "_s + unknown.join(u", "_s) + u'.');
    if (!failed.isEmpty())
        parts.append(u"Could not be restored: "_s + failed.join(u"; "_s) + u'.');
    if (!historyCleared)
        parts.append(u"The fork's edit history could not be cleared."_s);
    return parts.join(u' ');
}

namespace {

// $1 the path: the SHA-256 of a plain file; status 3 when nothing is there,
// 4 when something other than a plain file is.
constexpr char kDigestScript[] = R"([ -e "$1" ] || [ -L "$1" ] || exit 3
{ [ -f "$1" ] && [ ! -L "$1" ]; } || exit 4
exec "$t/sha256sum" <"$1"
)";

// The file's SHA-256 in hex; none when it is gone.
QCoro::Task<std::optional<QString>> currentDigest(LinuxBridge& bridge, QString path)
{
    auto hashing = bridge.exec(GuestScript::withTools(kDigestScript), {path}, 60);
    const GuestCommandResult hashed = co_await hashing;
    if (hashed.exitCode == 3)
        co_return std::nullopt;
    if (hashed.exitCode == 4)
        co_return u"not a plain file"_s;  // never a digest: left alone as changed
    const QString digest = hashed.output.trimmed().section(u' ', 0, 0);
    if (hashed.exitCode != 0 || digest.size() != 64)
        throw std::runtime_error("its content could not be read");
    co_return digest;
}

}  // namespace

QCoro::Task<ForkRollbackReport> rollBackBranch(EditSnapshotStore& store, LinuxBridge& linuxBridge, QString branch)
{
    QPointer<LinuxBridge> bridge(&linuxBridge);
    ForkRollbackReport report;
    // Read where the writes go, after those queued: agent.db may be held
    // by another program, and the window goes on meanwhile.
    auto listing = store.readQueued([&store, branch] { return store.branchSnapshots(branch); });
    const QList<EditSnapshot> newestFirst = co_await listing;
    // Per path: the fork's first edit (its "before") and its last (its "after").
    QStringList order;
    QHash<QString, EditSnapshot> first;
    QHash<QString, EditSnapshot> last;
    for (auto it = newestFirst.crbegin(); it != newestFirst.crend(); ++it) {
        if (!first.contains(it->filePath)) {
            first.insert(it->filePath, *it);
            order.append(it->filePath);
        }
        last.insert(it->filePath, *it);
    }
    QSet<QString> kept;
    for (const QString& path : std::as_const(order)) {
        if (GuestPath::isUnderWorkspace(path)) {
            report.restored.append(path);
            continue;
        }
        const EditSnapshot& before = first.value(path);
        const EditSnapshot& after = last.value(path);
        if (before.contentTooLarge || after.contentTooLarge) {
            report.failed.append(path + u": too large to restore from the history"_s);
            kept.insert(path);
            continue;
        }
        // The fork's earlier edits of it went from the bounded history: its
        // first kept one's "before" is not what the file held before the fork.
        if (EditSnapshotCapture::isBeforeUnknown(before) || EditSnapshotCapture::hasEarlierEditsDropped(before)) {
            report.unknown.append(path);
            kept.insert(path);
            continue;
        }
        if (!bridge) {
            report.failed.append(path + u": the workspace is gone"_s);
            kept.insert(path);
            continue;
        }
        // A staged file (a chart, a workbook) is known by its digest, a text
        // edit by its text.
        const std::optional<QString> stagedDigest = EditSnapshotCapture::stagedDigest(after);
        std::optional<QString> current;
        try {
            if (stagedDigest) {
                auto hashing = currentDigest(*bridge, path);
                current = co_await hashing;
            } else {
                auto reading = bridge->readFile(path);
                current = co_await reading;
            }
        } catch (const LinuxBridgeError& error) {
            if (error.code() != LinuxBridgeError::Code::fileNotFound) {
                report.failed.append(path + u": "_s + QString::fromUtf8(error.what()));
                kept.insert(path);
                continue;
            }
        } catch (const std::exception& error) {
            report.failed.append(path + u": "_s + QString::fromUtf8(error.what()));
            kept.insert(path);
            continue;
        }
        // Already as it was before the fork (the person reverted it in the
        // History window, or the fork deleted what it created): nothing to do.
        if (!current && !before.contentBefore) {
            report.removed.append(path);
            continue;
        }
        if (!stagedDigest && current == before.contentBefore) {
            report.restored.append(path);
            continue;
        }
        if (current != (stagedDigest ? stagedDigest : after.contentAfter)) {
            report.conflicts.append(path);
            kept.insert(path);
            continue;
        }
        try {
            if (!bridge)
                throw std::runtime_error("the workspace is gone");
            if (before.contentBefore) {
                auto writing = bridge->writeFile(path, *before.contentBefore);
                co_await writing;
                report.restored.append(path);
            } else {
                // Created by the fork: only a plain file goes, never a folder
                // that took its place since the read.
                auto deleting = bridge->deleteFile(path);
                co_await deleting;
                report.removed.append(path);
            }
        } catch (const std::exception& error) {
            report.failed.append(path + u": "_s + QString::fromUtf8(error.what()));
            kept.insert(path);
        }
    }
    // agent.db may be held by another program: the window goes on meanwhile.
    auto discarding = store.discardBranchQueued(branch, kept);
    report.historyCleared = co_await discarding;
    co_return report;
}

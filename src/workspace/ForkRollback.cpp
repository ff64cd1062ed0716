#include "workspace/ForkRollback.h"

#include "assistant/EditSnapshotStore.h"
#include "workspace/EditSnapshotCapture.h"
#include "vm/bridge/GuestPath.h"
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

QCoro::Task<ForkRollbackReport> rollBackBranch(EditSnapshotStore& store, LinuxBridge& linuxBridge, QString branch)
{
    QPointer<LinuxBridge> bridge(&linuxBridge);
    ForkRollbackReport report;
    const QList<EditSnapshot> newestFirst = store.branchSnapshots(branch);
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
        if (EditSnapshotCapture::isBeforeUnknown(before)) {
            report.unknown.append(path);
            kept.insert(path);
            continue;
        }
        if (!bridge) {
            report.failed.append(path + u": the workspace is gone"_s);
            kept.insert(path);
            continue;
        }
        std::optional<QString> current;
        try {
            auto reading = bridge->readFile(path);
            current = co_await reading;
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
        if (current != after.contentAfter) {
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
            } else if (current) {
                // Created by the fork: only a plain file goes, never a folder
                // that took its place since the read.
                auto deleting = bridge->deleteFile(path);
                co_await deleting;
                report.removed.append(path);
            } else {
                report.removed.append(path);  // created and deleted on the fork: nothing to do
            }
        } catch (const std::exception& error) {
            report.failed.append(path + u": "_s + QString::fromUtf8(error.what()));
            kept.insert(path);
        }
    }
    report.historyCleared = store.discardBranch(branch, kept);
    co_return report;
}

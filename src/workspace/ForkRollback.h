#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

class EditSnapshotStore;
class LinuxBridge;

// What putting back a discarded fork's file edits did.
struct ForkRollbackReport {
    QStringList restored;   // the content from before the fork is back
    QStringList removed;    // files the fork created, gone again
    QStringList conflicts;  // changed since the fork's last edit: left alone
    QStringList unknown;    // their state before the fork is unknown: left alone
    QStringList failed;     // "path: reason"
    bool historyCleared = true;

    bool isComplete() const { return conflicts.isEmpty() && unknown.isEmpty() && failed.isEmpty() && historyCleared; }
    // One line for the person when something was left; empty when all went back.
    QString problemText() const;
};

// Puts back every file the branch's recorded edits changed, one at a time:
// a file whose current content is still what the fork last made of it gets
// its content from before the fork's first edit, or is removed when the fork
// created it (known not to exist before; a plain file only, never a folder).
// A file the fork's tools staged whole (a chart, a workbook) is compared by
// its SHA-256. A file already back as it was before the fork (the person
// reverted it meanwhile) is left as it is.
// A file whose earlier state is unknown (it could not be read before the
// fork wrote it), or someone changed since, is left alone and reported, and
// its history stays; so does the history of a file that could not be
// restored. Paths in the shared folders ("/mnt/workspace/") are skipped: the
// fork's changes there live on branch copies, dropped with its branch.
QCoro::Task<ForkRollbackReport> rollBackBranch(EditSnapshotStore& store, LinuxBridge& bridge, QString branch);

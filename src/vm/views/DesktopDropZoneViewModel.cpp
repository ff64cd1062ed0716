/*
 * Moves files between the host and the workspace and keeps the four banner texts that report how
 * it went. The URL entry points reduce their input to local paths and start a detached coroutine.
 * A drop is split by size: small files go straight to uploadFiles or importFiles, large ones wait
 * in m_pending until confirmLargeFiles or cancelLargeFiles empties it. The view model or the
 * transfer object can be destroyed while a coroutine is suspended, so the coroutines hold both
 * through QPointer and test them after an await before going on.
 */
#include "vm/views/DesktopDropZoneViewModel.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/SaveDestination.h"
#include "core/Text.h"
#include "vm/desktop/DesktopFileTransfer.h"
#include "vm/desktop/VMState.h"

#include <QFileInfo>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;

namespace {

// URLs that are not local files are dropped without a message. A drop of web links alone gives an
// empty list, for which drop and uploadFiles do nothing.
QStringList localPaths(const QList<QUrl>& urls)
{
    QStringList paths;
    for (const QUrl& url : urls) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    return paths;
}

// Any id other than notes and code is shown as Files, so an app that newly accepts drops needs its
// own case here.
QString appTitle(const QString& appID)
{
    if (appID == u"notes")
        return u"Notes"_s;
    if (appID == u"code")
        return u"Code Editor"_s;
    return u"Files"_s;
}

} // namespace

DesktopDropZoneViewModel::DesktopDropZoneViewModel(QObject* parent)
    : QObject(parent)
{
}

void DesktopDropZoneViewModel::setTransfer(DesktopFileTransfer* transfer)
{
    if (m_transfer == transfer)
        return;
    // Transfers already running keep the object they copied at their start; the new one serves
    // later calls.
    m_transfer = transfer;
    emit transferChanged();
}

void DesktopDropZoneViewModel::setVMState(VMState* vmState)
{
    if (m_vmState == vmState)
        return;
    m_vmState = vmState;
    emit transferChanged();
}

// Applies to banners shown from now on. Timers already started keep the duration they were given.
void DesktopDropZoneViewModel::setMessageDurations(int feedbackMs, int errorMs)
{
    m_feedbackMs = feedbackMs;
    m_errorMs = errorMs;
}

// Lets showMessage and its timer address a banner by name instead of by pointer. The return after
// the switch is reached only by a value outside the enum.
QString& DesktopDropZoneViewModel::field(Field which)
{
    switch (which) {
    case Field::uploadFeedback: return m_uploadFeedback;
    case Field::uploadError: return m_uploadError;
    case Field::exportFeedback: return m_exportFeedback;
    case Field::exportError: return m_exportError;
    }
    return m_uploadError;
}

void DesktopDropZoneViewModel::showMessage(const QString& text, Field which)
{
    field(which) = text;
    emit messagesChanged();
    // Each message starts its own timer, and the timer compares texts before it clears. With the
    // default 2500 ms, feedback A at 0 ms and B at 1000 ms: A's timer fires at 2500, finds B and
    // leaves it, and B goes at 3500. Passing this as the context object drops the timer when the
    // view model is destroyed.
    const bool error = which == Field::uploadError || which == Field::exportError;
    // Cleared after its time unless a newer text took its place.
    QTimer::singleShot(error ? m_errorMs : m_feedbackMs, this, [this, which, text] {
        if (field(which) != text)
            return;
        field(which).clear();
        emit messagesChanged();
    });
}

void DesktopDropZoneViewModel::setExporting(bool exporting)
{
    // exportTo and exportWorkspaceFiles both raise the flag, so the second call ends here and QML
    // sees one change.
    if (m_isExporting == exporting)
        return;
    m_isExporting = exporting;
    emit isExportingChanged();
}

QStringList DesktopDropZoneViewModel::pendingLargeFiles() const
{
    QStringList paths;
    for (const PendingFile& file : m_pending)
        paths.append(file.path);
    return paths;
}

QString DesktopDropZoneViewModel::largeFileMessage() const
{
    if (m_pending.isEmpty())
        return {};
    if (m_pending.size() == 1) {
        // The size is asked for on each call, not kept with the pending file, so a file that has
        // gone since the drop can have none. The two-argument form of arg fills both places in one
        // pass, so a "%2" inside a file name is left as it is.
        const std::optional<qint64> size = DesktopFileTransfer::fileSize(m_pending.first().path);
        return u"\u201C%1\u201D is %2. Upload it to the workspace anyway?"_s.arg(
            QFileInfo(m_pending.first().path).fileName(),
            size ? DesktopFileTransfer::formattedSize(*size) : u"an unknown size"_s);
    }
    qint64 total = 0;
    // A file whose size can't be had adds 0 to the total but still counts in the number of files.
    for (const PendingFile& file : m_pending)
        total += DesktopFileTransfer::fileSize(file.path).value_or(0);
    return u"%1 files exceed 100 MB (%2 total). Upload them anyway?"_s.arg(m_pending.size())
        .arg(DesktopFileTransfer::formattedSize(total));
}

QString DesktopDropZoneViewModel::exportBoundText() const
{
    // Built from the same constants as the "left out" note in exportWorkspaceFiles, so both texts
    // follow a change of the limits.
    return u"Export files from workspace (up to %1 files, %2; hidden files are never exported)"_s
        .arg(DesktopFileTransfer::kExportFileLimit)
        .arg(DesktopFileTransfer::formattedSize(DesktopFileTransfer::kExportByteLimit));
}

void DesktopDropZoneViewModel::handleDrop(const QList<QUrl>& urls)
{
    // The empty app id stands for the desktop, here and in PendingFile; drop then picks
    // uploadFiles over importFiles.
    runDetached(drop(localPaths(urls), QString()), lcVm, u"DesktopDropZone: drop"_s);
}

void DesktopDropZoneViewModel::handleWindowDrop(const QString& appID, const QList<QUrl>& urls)
{
    runDetached(drop(localPaths(urls), appID), lcVm, u"DesktopDropZone: window drop"_s);
}

void DesktopDropZoneViewModel::uploadChosenFiles(const QList<QUrl>& urls)
{
    runDetached(uploadFiles(localPaths(urls)), lcVm, u"DesktopDropZone: upload"_s);
}

void DesktopDropZoneViewModel::confirmLargeFiles()
{
    // The list is emptied before any transfer starts, so the alert closes at once and a second
    // confirmation finds nothing to send twice.
    const QList<PendingFile> pending = std::exchange(m_pending, {});
    emit pendingLargeFilesChanged();
    QStringList desktopFiles;
    QHash<QString, QStringList> windowFiles;
    // Files are grouped by target, each group with a detached task of its own. Pending a for the
    // desktop and b and c for notes give one upload of a and one import of b and c. The groups
    // bypass drop, which would find the files large again and put them back in the queue.
    for (const PendingFile& file : pending) {
        if (file.appID.isEmpty())
            desktopFiles.append(file.path);
        else
            windowFiles[file.appID].append(file.path);
    }
    if (!desktopFiles.isEmpty())
        runDetached(uploadFiles(desktopFiles), lcVm, u"DesktopDropZone: upload"_s);
    for (auto it = windowFiles.cbegin(); it != windowFiles.cend(); ++it)
        runDetached(importFiles(it.key(), it.value()), lcVm, u"DesktopDropZone: import"_s);
}

void DesktopDropZoneViewModel::cancelLargeFiles()
{
    if (m_pending.isEmpty())
        return;
    m_pending.clear();
    emit pendingLargeFilesChanged();
}

void DesktopDropZoneViewModel::exportTo(const QUrl& folder)
{
    const QString path = SaveDestination::localPath(folder);
    // An empty path or a running export ends the call silently; only a problem with the folder
    // itself gets a banner.
    if (path.isEmpty() || m_isExporting)
        return;
    if (const QString problem = SaveDestination::folderProblem(path); !problem.isEmpty()) {
        showMessage(problem, Field::exportError);
        return;
    }
    setExporting(true);
    runDetached(exportWorkspaceFiles(path), lcVm, u"DesktopDropZone: export"_s);
}

// The parameters are taken by value because a coroutine outlives the call that started it, and
// references to the caller's lists would dangle after the first suspension.
QCoro::Task<void> DesktopDropZoneViewModel::drop(QStringList paths, QString appID)
{
    QPointer<DesktopDropZoneViewModel> self(this);
    QStringList small;
    QList<PendingFile> large;
    for (const QString& path : paths) {
        if (DesktopFileTransfer::isLargeFile(path))
            large.append(PendingFile{path, appID});
        else
            small.append(path);
    }
    if (!small.isEmpty()) {
        auto sending = appID.isEmpty() ? uploadFiles(small) : importFiles(appID, small);
        co_await sending;
    }
    if (!self || large.isEmpty())
        co_return;
    // Reached only when the small files have been dealt with, so the question about large ones
    // comes after their banners. Files still waiting from an earlier drop stay in the list, and
    // one answer then covers them all.
    m_pending.append(large);
    emit pendingLargeFilesChanged();
}

QCoro::Task<void> DesktopDropZoneViewModel::uploadFiles(QStringList paths)
{
    QPointer<DesktopDropZoneViewModel> self(this);
    QPointer<DesktopFileTransfer> transfer = m_transfer;
    if (paths.isEmpty())
        co_return;
    int succeeded = 0;
    int failed = 0;
    // Files go one after the other. The transfer pointer is tested on every round because the
    // object may vanish during an earlier await; the remaining files then fail as "no workspace".
    for (qsizetype at = 0; at < paths.size(); ++at) {
        const QString name = QFileInfo(paths.at(at)).fileName();
        QString destination;
        QString failure;
        if (!transfer) {
            failure = u"no workspace"_s;
        } else {
            // The try block is inside the loop, so one file's exception becomes its failure text
            // and the next file still gets its turn.
            try {
                auto upload = transfer->uploadSingleFile(paths.at(at));
                destination = co_await upload;
            } catch (const std::exception& error) {
                failure = QString::fromUtf8(error.what());
            }
        }
        // No member may be touched after an await before this test. If the view model is gone, the
        // remaining files are not sent.
        if (!self)
            co_return;
        if (failure.isEmpty()) {
            ++succeeded;
            showMessage(paths.size() == 1 ? u"Uploaded "_s + name : u"Uploaded %1 (%2/%3)"_s.arg(name).arg(at + 1).arg(paths.size()),
                        Field::uploadFeedback);
            if (m_vmState)
                m_vmState->postNotification(u"files"_s, u"Upload complete"_s, name + u" \u2192 "_s + destination);
        } else {
            qCWarning(lcVm).noquote() << "DesktopDropZone: upload of" << name << "failed —" << failure;
            ++failed;
            showMessage(u"Failed to upload "_s + name, Field::uploadError);
        }
    }
    // One success is enough to report changed files. Only when none succeeded does a summary
    // replace the last file's error: three failures out of three end in "3 file(s) failed to
    // upload", while one out of three keeps the banner with its name.
    if (succeeded > 0) {
        if (m_vmState)
            m_vmState->noteWorkspaceFilesChanged();
    } else if (failed > 0) {
        showMessage(u"%1 file(s) failed to upload"_s.arg(failed), Field::uploadError);
    }
    emit transfersFinished();
}

QCoro::Task<void> DesktopDropZoneViewModel::importFiles(QString appID, QStringList paths)
{
    QPointer<DesktopDropZoneViewModel> self(this);
    QPointer<DesktopFileTransfer> transfer = m_transfer;
    for (const QString& path : paths) {
        // Without a transfer object the loop ends early, but the code below still emits
        // transfersFinished, so whoever waits for that signal is not left hanging.
        if (!transfer)
            break;
        const QString name = QFileInfo(path).fileName();
        auto importing = transfer->importIntoApp(appID, path);
        const DesktopFileTransfer::ImportOutcome outcome = co_await importing;
        if (!self)
            co_return;
        switch (outcome.kind) {
        case DesktopFileTransfer::ImportOutcome::Kind::imported:
            showMessage(u"Imported %1 into %2"_s.arg(QFileInfo(outcome.path).fileName(), appTitle(appID)), Field::uploadFeedback);
            break;
        // A skipped file is mentioned only if the outcome brings a message; otherwise it passes
        // silently.
        case DesktopFileTransfer::ImportOutcome::Kind::skipped:
            if (!outcome.message.isEmpty())
                showMessage(outcome.message, Field::uploadError);
            break;
        case DesktopFileTransfer::ImportOutcome::Kind::failed:
            showMessage(u"Failed to import "_s + name, Field::uploadError);
            break;
        }
    }
    if (!self)
        co_return;
    if (m_vmState)
        m_vmState->noteWorkspaceFilesChanged();
    emit transfersFinished();
}

QCoro::Task<void> DesktopDropZoneViewModel::exportWorkspaceFiles(QString folder)
{
    QPointer<DesktopDropZoneViewModel> self(this);
    QPointer<DesktopFileTransfer> transfer = m_transfer;
    // Raised again for callers that await this coroutine directly instead of going through
    // exportTo.
    setExporting(true);
    DesktopFileTransfer::ExportSummary summary;
    if (!transfer) {
        summary.error = u"No active VM \u2014 nothing to export"_s;
    } else {
        auto exporting = transfer->exportWorkspaceFiles(folder);
        summary = co_await exporting;
    }
    if (!self)
        co_return;
    if (!summary.error.isEmpty()) {
        showMessage(summary.error, Field::exportError);
    } else {
        QString text = u"Exported "_s + countedText(summary.exported, u"file"_s);
        // The notes appear only for counts above zero. With 2 failed and none left out the text
        // ends in " (2 failed)"; with both, the parts are joined by "; ".
        QStringList notes;
        if (summary.failed > 0)
            notes.append(u"%1 failed"_s.arg(summary.failed));
        if (summary.leftOut > 0)
            notes.append(u"%1 left out: over %2 files or %3"_s.arg(summary.leftOut)
                             .arg(DesktopFileTransfer::kExportFileLimit)
                             .arg(DesktopFileTransfer::formattedSize(DesktopFileTransfer::kExportByteLimit)));
        if (!notes.isEmpty())
            text += u" ("_s + notes.join(u"; "_s) + u')';
        showMessage(text, Field::exportFeedback);
    }
    // Lowered after the banner is set, on the error path as well, since exportTo refuses every
    // call while the flag is up.
    setExporting(false);
}

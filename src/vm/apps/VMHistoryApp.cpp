/*
 * Lists recorded file edits under a filter and puts files back to a recorded text. A reload reads
 * the store in a queued coroutine, then replaces the snapshots and the rows built from them
 * together, so list, selection and diff come from one set. A revert takes one of three routes: an
 * app's own restorer, a move through the guest bridge, or a plain write of the stored text. It is
 * then captured as a new edit, whose signal brings the next reload; when nothing was captured, the
 * list is reloaded directly. Coroutines check a QPointer to the app before touching its members
 * after a wait.
 */
#include "vm/apps/VMHistoryApp.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "workspace/EditSnapshotCapture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

using namespace Qt::StringLiterals;

QVariant EditHistoryListModel::data(const QModelIndex& index, int role) const
{
    // A view may still ask for a row that a reload has just removed; it gets an empty value
    // instead of a read past the end.
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const EditHistoryRow& row = m_rows.at(index.row());
    switch (role) {
    case IdRole: return row.id;
    case FileNameRole: return row.fileName;
    case FilePathRole: return row.filePath;
    case OperationRole: return row.operation;
    case ToolNameRole: return row.toolName;
    case TimeRole: return row.time;
    case DayLabelRole: return row.dayLabel;
    case SymbolRole: return row.symbol;
    case ColorRole: return row.color;
    default: return {};
    }
}

QHash<int, QByteArray> EditHistoryListModel::roleNames() const
{
    // These strings are the names QML delegates bind to, so renaming one breaks the view without a
    // compile error. Two differ from the row's fields: id is exposed as snapshotID and color as
    // operationColor.
    return {{IdRole, "snapshotID"}, {FileNameRole, "fileName"}, {FilePathRole, "filePath"},
            {OperationRole, "operation"}, {ToolNameRole, "toolName"}, {TimeRole, "time"},
            {DayLabelRole, "dayLabel"}, {SymbolRole, "symbol"}, {ColorRole, "operationColor"}};
}

VMHistoryApp::VMHistoryApp(std::shared_ptr<EditSnapshotStore> store, EditSnapshotCapture* capture, LinuxBridge* bridge,
                           VMState* vmState, QObject* parent)
    : QObject(parent), m_store(std::move(store)), m_capture(capture), m_bridge(bridge), m_vmState(vmState)
{
    // A new edit shows at once, without the person asking for it.
    if (capture)
        connect(capture, &EditSnapshotCapture::snapshotRecorded, this, &VMHistoryApp::reloadSnapshots);
    // Lists what the store already holds; the signal above only brings in edits recorded from now
    // on.
    reloadSnapshots();
}

VMHistoryApp::~VMHistoryApp() = default;

void VMHistoryApp::setFilterMode(const QString& mode)
{
    // An unknown mode falls back to "all", so the filter never holds a value that loadSnapshots
    // does not expect.
    const QString known = (mode == u"file" || mode == u"tool") ? mode : u"all"_s;
    if (known == m_filterMode)
        return;
    m_filterMode = known;
    // Only the stored filter changes here. The rows stay as they are until the next loadSnapshots,
    // which reads mode and value together.
    emit filterChanged();
}

void VMHistoryApp::setFilterValue(const QString& value)
{
    if (value == m_filterValue)
        return;
    m_filterValue = value;
    emit filterChanged();
}

void VMHistoryApp::setSelectedSnapshotID(const QString& id)
{
    if (id == m_selectedID)
        return;
    // The id is kept even when no listed snapshot has it; selectedSnapshot then finds nothing and
    // the selection reads as empty.
    m_selectedID = id;
    emit selectionChanged();
}

// Looks the id up in the current list at each call and returns a copy, so a selection survives a
// reload as long as its snapshot is still listed.
std::optional<EditSnapshot> VMHistoryApp::selectedSnapshot() const
{
    for (const EditSnapshot& snapshot : m_snapshots) {
        if (!m_selectedID.isEmpty() && snapshot.id == m_selectedID)
            return snapshot;
    }
    return std::nullopt;
}

QString VMHistoryApp::dayLabel(const QDateTime& timestamp, const QDate& today)
{
    // The day is taken after the change to local time: an edit at 23:30 UTC, seen two hours east,
    // is 01:30 of the next day and gets that day's label.
    const QDate day = timestamp.toLocalTime().date();
    if (day == today)
        return u"Today"_s;
    if (day == today.addDays(-1))
        return u"Yesterday"_s;
    return QLocale().toString(day, u"MMM d"_s);
}

QString VMHistoryApp::operationSymbol(const QString& operation)
{
    // Built once, at the first call. Operations without an entry get the plain circle, so a new
    // kind of edit still shows a symbol.
    static const QHash<QString, QString> symbols{
        {u"create"_s, u"plus.circle.fill"_s}, {u"write"_s, u"pencil.circle.fill"_s}, {u"edit"_s, u"pencil"_s},
        {u"insert"_s, u"text.insert"_s},      {u"append"_s, u"text.append"_s},       {u"delete"_s, u"trash.fill"_s},
        {u"delete_lines"_s, u"trash.fill"_s}, {u"move"_s, u"arrow.right.circle.fill"_s},
        {u"revert"_s, u"arrow.uturn.backward.circle.fill"_s}, {u"exec"_s, u"tablecells"_s},
        {u"schema"_s, u"tablecells"_s}, {u"import_csv"_s, u"square.and.arrow.down"_s}};
    return symbols.value(operation, u"circle"_s);
}

QString VMHistoryApp::operationColor(const QString& operation)
{
    // Holds the same keys as operationSymbol; a new operation needs an entry in both, or it shows
    // with a fallback in one of them.
    static const QHash<QString, QString> colors{
        {u"create"_s, u"green"_s}, {u"write"_s, u"blue"_s},        {u"edit"_s, u"blue"_s},
        {u"insert"_s, u"blue"_s},  {u"append"_s, u"blue"_s},       {u"delete"_s, u"red"_s},
        {u"delete_lines"_s, u"red"_s}, {u"move"_s, u"orange"_s},   {u"revert"_s, u"purple"_s},
        {u"exec"_s, u"blue"_s},    {u"schema"_s, u"orange"_s},     {u"import_csv"_s, u"green"_s}};
    return colors.value(operation, u"secondary"_s);
}

QString VMHistoryApp::diffLineKind(const QString& line)
{
    // The three-character file headers must be tested before the single signs, or "+++ b/x" would
    // count as added and "--- a/x" as removed.
    if (line.startsWith(u"+++") || line.startsWith(u"---"))
        return u"header"_s;
    if (line.startsWith(u"@@"))
        return u"hunk"_s;
    if (line.startsWith(u'+'))
        return u"added"_s;
    if (line.startsWith(u'-'))
        return u"removed"_s;
    return u"context"_s;
}

void VMHistoryApp::reloadSnapshots()
{
    runDetached(loadSnapshots(), lcVm, u"VMHistoryApp: listing"_s);
}

QCoro::Task<void> VMHistoryApp::loadSnapshots()
{
    // The app can be destroyed while the read is waiting, so members are touched afterwards only
    // through this check.
    QPointer<VMHistoryApp> self(this);
    // Numbers this load so that a late answer can be told from the current one: if loads 4 and 5
    // are both under way and 4 arrives last, 4 no longer equals the counter and its result is
    // dropped.
    const quint64 load = ++m_loadsAsked;
    QList<EditSnapshot> loaded;
    // The local shared pointer keeps the store alive during the wait, which is why the lambda can
    // use the raw pointer. Without a store the loaded list stays empty and is shown as such.
    if (const std::shared_ptr<EditSnapshotStore> store = m_store) {
        // Mode and value are copied into the lambda, so the read uses the filter as it was when
        // asked and never touches the app. A file or tool filter with an empty value falls through
        // to the unfiltered list.
        auto reading = store->readQueued([store = store.get(), mode = m_filterMode, value = m_filterValue] {
            if (mode == u"file" && !value.isEmpty())
                return store->history(value, kListLimit);
            if (mode == u"tool" && !value.isEmpty())
                return store->search(value, kListLimit);
            return store->snapshots(std::nullopt, kListLimit);
        });
        loaded = co_await reading;
    }
    // A later reload (another filter) shows instead.
    if (self && load == m_loadsAsked)
        showSnapshots(std::move(loaded));
}

void VMHistoryApp::showSnapshots(QList<EditSnapshot> loaded)
{
    m_snapshots = std::move(loaded);
    // Today is read once for the whole list, so rows built around midnight cannot disagree on
    // which day is "Today".
    const QDate today = QDate::currentDate();
    QList<EditHistoryRow> rows;
    rows.reserve(m_snapshots.size());
    for (const EditSnapshot& snapshot : std::as_const(m_snapshots)) {
        // The file name is what follows the last slash: "/src/a.txt" gives "a.txt", and a path
        // without a slash is shown whole.
        const qsizetype slash = snapshot.filePath.lastIndexOf(u'/');
        rows.append({snapshot.id, slash < 0 ? snapshot.filePath : snapshot.filePath.mid(slash + 1), snapshot.filePath,
                     snapshot.operation, snapshot.toolName, snapshot.timestamp.toLocalTime().toString(u"HH:mm:ss"_s),
                     dayLabel(snapshot.timestamp, today), operationSymbol(snapshot.operation),
                     operationColor(snapshot.operation)});
    }
    m_rows.setRows(rows);
    emit snapshotsChanged();
    // The selected id may have left the list or come into it, so the detail and diff must be read
    // again even though the id itself did not change.
    emit selectionChanged();
}

void VMHistoryApp::addRestorer(std::weak_ptr<EditSnapshotRestorer> restorer)
{
    m_restorers.append(std::move(restorer));
    // A new restorer can change what the selected snapshot allows, so selected must be evaluated
    // again.
    emit selectionChanged();
}

std::shared_ptr<EditSnapshotRestorer> VMHistoryApp::restorerFor(const EditSnapshot& snapshot) const
{
    // The first live restorer that claims the snapshot wins, so the order of registration matters
    // when two would claim the same one. Restorers are held weakly: one whose app is gone fails to
    // lock and is skipped.
    for (const std::weak_ptr<EditSnapshotRestorer>& weak : m_restorers) {
        if (std::shared_ptr<EditSnapshotRestorer> restorer = weak.lock(); restorer && restorer->handlesSnapshot(snapshot))
            return restorer;
    }
    return nullptr;
}

QVariantMap VMHistoryApp::selected() const
{
    const std::optional<EditSnapshot> snapshot = selectedSnapshot();
    if (!snapshot)
        return {};
    // The flags start from what was recorded: a side needs its text and the snapshot must not be
    // marked too large. The after side is offered here only for a recorded revert.
    QVariantMap map{{u"id"_s, snapshot->id},
                    {u"filePath"_s, snapshot->filePath},
                    {u"operation"_s, snapshot->operation},
                    {u"toolName"_s, snapshot->toolName},
                    {u"appID"_s, snapshot->appID},
                    {u"time"_s, snapshot->timestamp.toLocalTime().toString(u"HH:mm:ss"_s)},
                    {u"operationColor"_s, operationColor(snapshot->operation)},
                    {u"canRevertBefore"_s, snapshot->contentBefore.has_value() && !snapshot->contentTooLarge},
                    {u"canRestoreAfter"_s, snapshot->contentAfter.has_value() && snapshot->operation == u"revert"
                                               && !snapshot->contentTooLarge},
                    {u"tooLarge"_s, snapshot->contentTooLarge}};
    // An app that restores its own snapshots may say a side cannot be.
    if (const std::shared_ptr<EditSnapshotRestorer> restorer = restorerFor(*snapshot)) {
        // A restorer can only withdraw a side, never allow one that the recorded content ruled
        // out. The note carries the refusal of the before side alone, and is empty when that side
        // is possible.
        const QString beforeRefusal = restorer->restoreRefusal(*snapshot, true);
        if (!beforeRefusal.isEmpty())
            map.insert(u"canRevertBefore"_s, false);
        if (!restorer->restoreRefusal(*snapshot, false).isEmpty())
            map.insert(u"canRestoreAfter"_s, false);
        map.insert(u"restoreNote"_s, beforeRefusal);
    }
    return map;
}

QVariantList VMHistoryApp::diffLines() const
{
    const std::optional<EditSnapshot> snapshot = selectedSnapshot();
    if (!snapshot)
        return {};
    QVariantList lines;
    // With neither side kept there is nothing to compare, so one explaining line stands in. Its
    // kind, "none", is one that diffLineKind never returns, so a view can tell it from diff text.
    if (!snapshot->contentBefore && !snapshot->contentAfter) {
        lines.append(QVariantMap{{u"text"_s, snapshot->contentTooLarge ? u"(too large to keep)"_s
                                                                          : u"(no content captured)"_s},
                                 {u"kind"_s, u"none"_s}});
        return lines;
    }
    const QString diff = snapshot->unifiedDiff();
    for (const QString& line : diff.split(u'\n'))
        lines.append(QVariantMap{{u"text"_s, line}, {u"kind"_s, diffLineKind(line)}});
    return lines;
}

void VMHistoryApp::setRevertError(const QString& error)
{
    // Nothing is signalled for an unchanged error, so runRevert signals its change of the running
    // count separately.
    if (error == m_revertError)
        return;
    m_revertError = error;
    emit revertStateChanged();
}

void VMHistoryApp::revert(const QString& snapshotID, bool toBefore)
{
    // Only the listed snapshots are searched, so an id that a reload has dropped is reported
    // instead of reverted. The snapshot is copied because the list may be replaced while the
    // revert waits.
    std::optional<EditSnapshot> snapshot;
    for (const EditSnapshot& candidate : std::as_const(m_snapshots)) {
        if (candidate.id == snapshotID)
            snapshot = candidate;
    }
    if (!snapshot) {
        setRevertError(u"That edit is no longer in the history."_s);
        return;
    }
    runDetached(runRevert(*snapshot, toBefore), lcVm, u"VMHistoryApp: revert"_s);
}

QCoro::Task<void> VMHistoryApp::runRevert(EditSnapshot snapshot, bool toBefore)
{
    QPointer<VMHistoryApp> self(this);
    // A count and not a flag, so overlapping reverts work: with two running, the first to end
    // leaves 1 and isReverting stays true.
    ++m_reverting;
    setRevertError({});
    emit revertStateChanged();
    // The failure text is kept in a local until the app is known to be alive; the handler itself
    // must not touch members.
    QString failure;
    try {
        auto reverting = revertToSnapshot(std::move(snapshot), toBefore, true);
        co_await reverting;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    --m_reverting;
    emit revertStateChanged();
    if (!failure.isEmpty())
        setRevertError(u"Could not revert: "_s + failure);
}

bool VMHistoryApp::recordRevert(const EditSnapshot& snapshot, bool toBefore, bool byPerson, std::optional<QString> before,
                                std::optional<QString> after, QHash<QString, QString> metadata)
{
    if (!m_capture)
        return false;
    EditSnapshotCapture::Edit edit;
    edit.filePath = snapshot.filePath;
    edit.operation = u"revert"_s;
    edit.toolName = u"history_revert"_s;
    edit.appID = u"history"_s;
    edit.byPerson = byPerson;
    edit.before = std::move(before);
    edit.after = std::move(after);
    edit.metadata = std::move(metadata);
    // Inserted after the caller's metadata, so these two keys win if the caller passed the same
    // ones.
    edit.metadata.insert(u"revertedToSnapshot"_s, snapshot.id);
    edit.metadata.insert(u"revertedTo"_s, toBefore ? u"before"_s : u"after"_s);
    // True means the capture's signal will bring the reload; on false the caller has to reload
    // itself.
    return m_capture->captureEdit(edit).has_value();
}

QCoro::Task<void> VMHistoryApp::revertToSnapshot(EditSnapshot snapshot, bool toBefore, bool byPerson)
{
    // A revert in a dry run would record a change that never happened.
    if (m_vmState && m_vmState->shadowMode())
        throw std::runtime_error("shadow mode is on: nothing was reverted.");
    if (snapshot.contentTooLarge)
        throw std::runtime_error("this edit was too large to keep, so the file cannot be put back from it.");
    QPointer<VMHistoryApp> guard(this);
    // Looked up before anything else is decided: a restorer takes even a move of its own app. The
    // shared pointer keeps it alive until its restore has ended.
    const std::shared_ptr<EditSnapshotRestorer> restorer = restorerFor(snapshot);
    if (!restorer && snapshot.operation == u"move") {
        // Metadata that is not a JSON object yields an empty one, so newPath comes out empty and
        // the snapshot is treated as an ordinary content revert.
        const QJsonObject metadata = QJsonDocument::fromJson(snapshot.metadata.toUtf8()).object();
        const QString newPath = metadata.value(u"newPath"_s).toString();
        if (!newPath.isEmpty()) {
            auto moving = revertMove(snapshot, toBefore, newPath, byPerson);
            co_await moving;
            co_return;
        }
    }
    // Checked only after the move route, which needs no text. A side without a value is refused,
    // while an empty text is a value and is written as an empty file.
    const std::optional<QString> content = toBefore ? snapshot.contentBefore : snapshot.contentAfter;
    if (!content)
        throw std::runtime_error("No content available to revert to.");
    if (restorer) {
        auto restoring = restorer->restoreSnapshot(snapshot, toBefore);
        EditSnapshotRestorer::Outcome outcome = co_await restoring;
        if (!guard)
            co_return;
        // The edit is built here and not by recordRevert because it keeps the snapshot's app id
        // and takes the replaced text and metadata from the restorer's outcome.
        if (m_capture) {
            EditSnapshotCapture::Edit edit;
            edit.filePath = snapshot.filePath;
            edit.operation = u"revert"_s;
            edit.toolName = u"history_revert"_s;
            // Kept under the app's id, so that this revert can be undone
            // by the same app.
            edit.appID = snapshot.appID;
            edit.byPerson = byPerson;
            edit.before = outcome.replaced;
            edit.after = content;
            edit.metadata = outcome.metadata;
            edit.metadata.insert(u"revertedToSnapshot"_s, snapshot.id);
            edit.metadata.insert(u"revertedTo"_s, toBefore ? u"before"_s : u"after"_s);
            // The list reloads once it landed: reading now would wait for it.
            if (m_capture->captureEdit(edit))
                co_return;
        }
        reloadSnapshots();
        co_return;
    }
    // A database's tables are no guest file: never written as one.
    if (snapshot.appID == u"database" || snapshot.filePath.contains(u"::"))
        throw std::runtime_error("this is a database's snapshot, and the database app is not there to put it back.");
    // A local pointer, so that the checks between the waits do not read a member of an app that
    // may be gone.
    QPointer<LinuxBridge> bridge = m_bridge;
    if (!bridge)
        throw std::runtime_error("the workspace is not available.");
    // The present text becomes the before side of the recorded revert, so it has to be read ahead
    // of the write. If reading fails, the write still goes ahead and the revert is recorded
    // without a before text.
    std::optional<QString> current;
    try {
        auto reading = bridge->readFile(snapshot.filePath);
        current = co_await reading;
    } catch (const std::exception&) {
        current.reset();
    }
    // The bridge may have been destroyed during the read, so it is checked again before use.
    if (!bridge)
        throw std::runtime_error("the workspace is not available.");
    auto writing = bridge->writeFile(snapshot.filePath, *content);
    co_await writing;
    if (!guard)
        co_return;
    const bool recorded = recordRevert(snapshot, toBefore, byPerson, current, content);
    if (m_vmState) {
        const qsizetype slash = snapshot.filePath.lastIndexOf(u'/');
        m_vmState->logActivity(VMActivityKind::fileModified, u"history"_s,
                               u"Reverted "_s + snapshot.filePath.mid(slash + 1), snapshot.filePath);
        m_vmState->noteWorkspaceFilesChanged({snapshot.filePath});
    }
    if (!recorded)
        reloadSnapshots();
}

QCoro::Task<void> VMHistoryApp::revertMove(EditSnapshot snapshot, bool toBefore, QString newPath, bool byPerson)
{
    // Before the move the file was at its old path: move it back; after
    // it, at the new one.
    const QString from = toBefore ? newPath : snapshot.filePath;
    // For a file moved from /a/x to /b/x, going to before moves /b/x to /a/x, and going to after
    // moves /a/x to /b/x.
    const QString to = toBefore ? snapshot.filePath : newPath;
    QPointer<VMHistoryApp> guard(this);
    QPointer<LinuxBridge> bridge = m_bridge;
    if (!bridge)
        throw std::runtime_error("the workspace is not available.");
    // Refuses when something already stands at the target, so that the move does not replace it.
    auto checking = bridge->fileExists(to);
    if (co_await checking)
        throw std::runtime_error(QStringLiteral("%1 exists already; move it away first.").arg(to).toStdString());
    if (!bridge)
        throw std::runtime_error("the workspace is not available.");
    auto moving = bridge->moveItem(from, to);
    co_await moving;
    if (!guard)
        co_return;
    // The text sides are those of the original move, since the file is not read here; the two
    // paths in the metadata tell which way it went.
    const bool recorded = recordRevert(snapshot, toBefore, byPerson, snapshot.contentBefore, snapshot.contentAfter,
                                       {{u"movedFrom"_s, from}, {u"movedTo"_s, to}});
    if (m_vmState) {
        m_vmState->logActivity(VMActivityKind::fileModified, u"history"_s,
                               u"Moved back "_s + to.mid(to.lastIndexOf(u'/') + 1), to);
        // Both paths are reported: one lost the file and the other gained it.
        m_vmState->noteWorkspaceFilesChanged({from, to});
    }
    if (!recorded)
        reloadSnapshots();
}

void VMHistoryApp::clearAll()
{
    runDetached(clearMainLine(), lcVm, u"VMHistoryApp: clear"_s);
}

QCoro::Task<void> VMHistoryApp::clearMainLine()
{
    QPointer<VMHistoryApp> guard(this);
    // Off the window: agent.db may be held by another program.
    if (const std::shared_ptr<EditSnapshotStore> store = m_store) {
        auto clearing = store->clearMainLineQueued();
        co_await clearing;
    }
    // The reload comes only after the deletion has ended, so the list is not filled from entries
    // about to go.
    if (guard)
        reloadSnapshots();
}

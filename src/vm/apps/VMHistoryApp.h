#pragma once

#include "core/RowListModel.h"
#include "assistant/EditSnapshotStore.h"
#include "tools/VMAppToolProvider.h"
#include "vm/apps/EditSnapshotRestorer.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>

class EditSnapshotCapture;
class LinuxBridge;
class VMState;

// One row of the edit history list.
struct EditHistoryRow {
    QString id;
    QString fileName;
    QString filePath;
    QString operation;
    QString toolName;
    QString time;      // "HH:mm:ss", local
    QString dayLabel;  // "Today", "Yesterday" or "MMM d": the list's sections
    QString symbol;
    QString color;     // a colour name of the view's table

    bool operator==(const EditHistoryRow&) const = default;
};

// The edit history's rows, newest first, updated row by row.
class EditHistoryListModel : public RowListModel {
    Q_OBJECT
    QML_ANONYMOUS

public:
    enum Role { IdRole = Qt::UserRole + 1, FileNameRole, FilePathRole, OperationRole, ToolNameRole, TimeRole,
                DayLabelRole, SymbolRole, ColorRole };
    using RowListModel::RowListModel;
    int count() const override { return int(m_rows.size()); }
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void setRows(const QList<EditHistoryRow>& rows) { replaceRows(m_rows, rows); }

private:
    QList<EditHistoryRow> m_rows;
};

// The workspace's history app: the agent's file edits as recorded
// snapshots, filtered, with the diff of the selected one, and reverting a
// file to its text before an edit (or after a recorded revert). Main
// thread only.
class VMHistoryApp : public QObject, public VMAppToolProvider {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the workspace bootstrap")
    Q_PROPERTY(EditHistoryListModel* rows READ rows CONSTANT)
    Q_PROPERTY(int count READ count NOTIFY snapshotsChanged)
    // "all", "file" or "tool".
    Q_PROPERTY(QString filterMode READ filterMode WRITE setFilterMode NOTIFY filterChanged)
    Q_PROPERTY(QString filterValue READ filterValue WRITE setFilterValue NOTIFY filterChanged)
    Q_PROPERTY(QString selectedSnapshotID READ selectedSnapshotID WRITE setSelectedSnapshotID NOTIFY selectionChanged)
    // {id, filePath, operation, toolName, appID, time, canRevertBefore,
    // canRestoreAfter, tooLarge, restoreNote} of the selected snapshot;
    // empty when none. restoreNote says why an app's snapshot cannot be
    // put back.
    Q_PROPERTY(QVariantMap selected READ selected NOTIFY selectionChanged)
    // {text, kind} per diff line; kind: "header", "hunk", "added",
    // "removed", "context".
    Q_PROPERTY(QVariantList diffLines READ diffLines NOTIFY selectionChanged)
    Q_PROPERTY(bool isReverting READ isReverting NOTIFY revertStateChanged)
    // Why the last revert failed; empty after one that worked.
    Q_PROPERTY(QString revertError READ revertError NOTIFY revertStateChanged)

public:
    static constexpr int kListLimit = 500;
    static constexpr int kDefaultToolLimit = 50;
    static constexpr int kShownContentLimit = 2000;

    // The capture records reverts; either may be absent (nothing listed).
    VMHistoryApp(std::shared_ptr<EditSnapshotStore> store, EditSnapshotCapture* capture, LinuxBridge* bridge,
                 VMState* vmState = nullptr, QObject* parent = nullptr);
    ~VMHistoryApp() override;

    EditHistoryListModel* rows() { return &m_rows; }
    int count() const { return int(m_snapshots.size()); }
    const QList<EditSnapshot>& snapshots() const { return m_snapshots; }
    const std::shared_ptr<EditSnapshotStore>& snapshotStore() const { return m_store; }
    QString filterMode() const { return m_filterMode; }
    void setFilterMode(const QString& mode);
    QString filterValue() const { return m_filterValue; }
    void setFilterValue(const QString& value);
    QString selectedSnapshotID() const { return m_selectedID; }
    void setSelectedSnapshotID(const QString& id);
    std::optional<EditSnapshot> selectedSnapshot() const;
    QVariantMap selected() const;
    QVariantList diffLines() const;
    bool isReverting() const { return m_reverting > 0; }
    QString revertError() const { return m_revertError; }

    // An app whose snapshots are not guest files puts them back itself.
    void addRestorer(std::weak_ptr<EditSnapshotRestorer> restorer);

    // Lists the snapshots again, read off the window behind the writes
    // queued before (agent.db may be held by another program): the list
    // shows once they arrive.
    Q_INVOKABLE void reloadSnapshots();
    // The same, ended once the list shows (or a later reload took its place).
    QCoro::Task<void> loadSnapshots();
    // Reverts the selected file to the snapshot's text before (or after)
    // the edit; the outcome shows in revertError.
    Q_INVOKABLE void revert(const QString& snapshotID, bool toBefore);
    // Deletes the main line's snapshots (forks keep theirs for their
    // rollback), then reloads.
    Q_INVOKABLE void clearAll();

    // Writes the side's text back and records the revert; throws with the
    // person's words when it cannot. A move is undone by moving the file
    // back (or forth again); a database's snapshot goes to its restorer,
    // and is refused when none handles it. `byPerson`: the History window's
    // revert, the person's own, kept on the main line while a fork is open
    // (the agent's history_revert belongs to the fork).
    QCoro::Task<void> revertToSnapshot(EditSnapshot snapshot, bool toBefore, bool byPerson = false);

    // Tool provider: the history_* tools.
    QString appID() const override { return QStringLiteral("history"); }
    bool staysInWorkspace(const QString& /*toolName*/) const override { return true; }
    // A snapshot an app recorded of a file outside the workspace (a home
    // database's rows) is that file: listing, showing or reverting it
    // reaches there.
    std::optional<QString> reachPastWorkspace(const ToolCall& call) const override;
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;
    // The limit argument: 50 when absent or not a number, else truncated
    // and kept within 0...kListLimit.
    static int toolLimit(const ToolCall& call);

    // The row's day label for `timestamp` seen on `today` (local dates).
    static QString dayLabel(const QDateTime& timestamp, const QDate& today);
    static QString operationSymbol(const QString& operation);
    static QString operationColor(const QString& operation);
    // The kind of one line of a unified diff (see diffLines).
    static QString diffLineKind(const QString& line);

signals:
    void snapshotsChanged();
    void filterChanged();
    void selectionChanged();
    void revertStateChanged();

private:
    QCoro::Task<void> runRevert(EditSnapshot snapshot, bool toBefore);
    QCoro::Task<void> clearMainLine();
    QCoro::Task<void> revertMove(EditSnapshot snapshot, bool toBefore, QString newPath, bool byPerson);
    // Whether the capture took the revert: the list reloads once it landed.
    bool recordRevert(const EditSnapshot& snapshot, bool toBefore, bool byPerson, std::optional<QString> before,
                      std::optional<QString> after, QHash<QString, QString> metadata = {});
    void setRevertError(const QString& error);
    std::shared_ptr<EditSnapshotRestorer> restorerFor(const EditSnapshot& snapshot) const;
    // The entries history_timeline, history_file or history_search lists
    // for `call` (none for another tool or a call without its argument).
    static QList<EditSnapshot> listedSnapshots(const EditSnapshotStore& store, const ToolCall& call);
    // The same, and one snapshot by id, read as loadSnapshots reads.
    QCoro::Task<QList<EditSnapshot>> listedSnapshotsQueued(ToolCall call) const;
    QCoro::Task<std::optional<EditSnapshot>> snapshotQueued(QString id) const;
    void showSnapshots(QList<EditSnapshot> loaded);

    std::shared_ptr<EditSnapshotStore> m_store;
    QPointer<EditSnapshotCapture> m_capture;
    QPointer<LinuxBridge> m_bridge;
    QList<std::weak_ptr<EditSnapshotRestorer>> m_restorers;
    QPointer<VMState> m_vmState;
    EditHistoryListModel m_rows;
    QList<EditSnapshot> m_snapshots;
    QString m_filterMode = QStringLiteral("all");
    QString m_filterValue;
    QString m_selectedID;
    int m_reverting = 0;
    quint64 m_loadsAsked = 0;
    QString m_revertError;
};

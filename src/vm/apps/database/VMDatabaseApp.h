#pragma once

#include "assistant/VMAgentState.h"
#include "core/ComponentError.h"
#include "tools/VMAppToolProvider.h"
#include "vm/apps/EditSnapshotRestorer.h"
#include "vm/apps/database/DatabasePathGuard.h"
#include "vm/desktop/VMAppCatalogue.h"
#include "workspace/EditSnapshotCapture.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class DatabaseTempStorage;
class DatabaseWorker;
class LinuxBridge;
class SqliteDatabase;
class SqlitePool;
class VMState;

enum class DatabaseErrorCode { badArgs, refused };

// A failure of the database app with the words the tool answers.
class DatabaseError : public ComponentError<DatabaseErrorCode> {
public:
    using ComponentError::ComponentError;
};

// The workspace's database app: SQLite files on the host, opened by bare
// name (kept in "v2/Databases") or by path inside the home folder behind
// DatabasePathGuard, queried on read-only connections, changed through
// db_exec with every change recorded in the edit history, filled from CSV
// files of the host or the guest. The agent uses it through the db_* tools,
// the person through the database window; both drive the same state.
// Main thread only; the SQL of the calls runs on its worker thread.
class VMDatabaseApp : public QObject, public VMAppToolProvider, public EditSnapshotRestorer {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the workspace bootstrap")
    // [{id, name, path, tables}] in opening order.
    Q_PROPERTY(QVariantList openDatabases READ openDatabaseList NOTIFY openDatabasesChanged)
    Q_PROPERTY(QString activeDBPath READ activeDBPathText WRITE setActiveDBPathText NOTIFY activeDBPathChanged)
    // {name, path, tables} of the active database; empty when none is open.
    Q_PROPERTY(QVariantMap activeDatabase READ activeDatabaseMap NOTIFY activeDBPathChanged)
    Q_PROPERTY(QString queryEditorText READ queryEditorText WRITE setQueryEditorText NOTIFY queryEditorTextChanged)
    // {columns, rows, truncated}; empty before the first query.
    Q_PROPERTY(QVariantMap lastQueryResult READ lastQueryResultMap NOTIFY lastQueryResultChanged)
    Q_PROPERTY(QString lastError READ lastErrorText WRITE setLastErrorText NOTIFY lastErrorChanged)
    Q_PROPERTY(QString lastStatus READ lastStatusText NOTIFY lastStatusChanged)
    // The active database's schema as readActiveSchema() last read it.
    Q_PROPERTY(QString activeSchema READ activeSchemaText NOTIFY activeSchemaChanged)

public:
    static constexpr int kQueryRowLimit = 200;
    static constexpr int kCellWidthLimit = 60;
    // What a query's result holds: of one text cell so many bytes (room
    // for a secret to be redacted whole where the answer cuts it), of all
    // its cells so many characters (the rows after are left out); and
    // what its answer to the caller holds.
    static constexpr int kCellKeptBytes = 64 * 1024;
    static constexpr qsizetype kQueryHeldCharacters = 8 * 1024 * 1024;
    static constexpr qsizetype kQueryTextLimit = 256 * 1024;
    static constexpr int kDumpRowLimit = 1000;
    static constexpr qsizetype kDumpTextLimit = 200000;
    static constexpr int kCsvSampleRows = 200;

    // What the app's calls may make it hold, whoever sends them (guest root
    // answers for a block): so many open databases (each a pool with its
    // descriptors and caches; past it the one least recently used closes),
    // and in the managed folder so many files and folders and bytes (a new
    // database past them is refused; a write that would grow its file past
    // the bytes fails); and so many bytes of temporary files (sorts,
    // groupings, recursive queries, temp tables) on all its connections
    // together (a statement that needs more is stopped); and so many steps
    // of SQLite's engine for one statement of a call, which runs on the
    // app's worker thread (past them it is stopped); and of a CSV file to
    // import so many bytes and fields (the whole file is read and parsed
    // at once, and a guest's file is copied out only up to the bytes; a
    // larger one is refused).
    struct Limits {
        int openDatabases = 24;
        int managedEntries = 400;
        qint64 managedBytes = qint64(4) << 30;
        qint64 tempBytes = qint64(512) << 20;
        qint64 statementSteps = 1'000'000'000;
        qint64 csvBytes = qint64(32) << 20;
        qsizetype csvFields = 4'000'000;
    };

    struct DatabaseHandle {
        QString id;  // the path
        QString name;
        QString path;
        std::shared_ptr<SqlitePool> pool;
        QStringList tables;
        // In the managed folder. Any other file is another program's: kept
        // in its own journal mode, read-only until a call changes it.
        bool own = true;
        quint64 lastUse = 0;  // the app's use count when last opened or named
    };

    struct QueryResult {
        QStringList columns;
        QList<QStringList> rows;
        bool truncated = false;
        bool operator==(const QueryResult&) const = default;
    };

    // A table's rows as JSON text; `whole` is false when the row or text
    // limit cut it (or it could not be read), so it cannot be restored.
    struct TableDump {
        QString text;
        bool whole = true;
    };

    // What an import did, all of it read on the worker: the rows and
    // columns it added, the table as the edit history keeps it before and
    // after, and the database's tables after it.
    struct ImportOutcome {
        int rows = 0;
        QStringList columns;
        TableDump before;
        TableDump after;
        QStringList tables;
    };

    // `managedDirectory` empty: "v2/Databases" of the data folder.
    VMDatabaseApp(VMState* vmState, LinuxBridge* bridge, QString managedDirectory = {}, QObject* parent = nullptr);
    ~VMDatabaseApp() override;

    const VMAppDescriptor& descriptor() const { return m_descriptor; }
    void setSnapshotCapture(EditSnapshotCapture* capture) { m_snapshotCapture = capture; }
    // Files the app keeps open itself (the agent database, the search
    // index): never opened here.
    void setOwnDatabases(const QStringList& paths) { m_guard.setOwnDatabases(paths); }
    const DatabasePathGuard& pathGuard() const { return m_guard; }
    const Limits& limits() const { return m_limits; }
    void setLimits(const Limits& limits);
    const DatabaseTempStorage& tempStorage() const { return *m_tempStorage; }

    // Tool provider.
    QString appID() const override { return m_descriptor.id; }
    bool staysInWorkspace(const QString& /*toolName*/) const override { return true; }
    // A call reaches past the workspace when the database it works on (or
    // the CSV file it reads) is a host file outside the managed folder.
    std::optional<QString> reachPastWorkspace(const ToolCall& call) const override;
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;

    // Edit history.
    bool handlesSnapshot(const EditSnapshot& snapshot) const override;
    QString restoreRefusal(const EditSnapshot& snapshot, bool toBefore) const override;
    QCoro::Task<Outcome> restoreSnapshot(EditSnapshot snapshot, bool toBefore) override;
    std::optional<QString> reachOfSnapshot(const EditSnapshot& snapshot, SnapshotUse use) const override;

    // The database side.
    const std::vector<std::shared_ptr<DatabaseHandle>>& openDatabases() const { return m_databases; }
    const std::optional<QString>& activeDBPath() const { return m_activeDBPath; }
    void setActiveDBPath(const std::optional<QString>& path);
    std::shared_ptr<DatabaseHandle> activeDatabase() const;
    // Opens (creating when missing) and makes active, the file opened and
    // its tables read on the worker; throws DatabaseError (a refused path:
    // nothing is opened or created) or SqliteError. A file outside the
    // managed folder that is missing is made only when `create`: a read
    // names nothing into being.
    QCoro::Task<std::shared_ptr<DatabaseHandle>> openDatabase(QString nameOrPath, bool create = true);
    // The database `db` names (opened when needed), or the active one;
    // `forChange` when the call writes it (another program's file then
    // gets its writer, on the worker). Throws once the app is gone.
    QCoro::Task<std::shared_ptr<DatabaseHandle>> resolveDatabase(std::optional<QString> db, bool forChange = false);
    QStringList fetchTableNames(const DatabaseHandle& handle) const;
    // One read-only statement; throws DatabaseError or SqliteError.
    QueryResult runQuery(const QString& sql, const DatabaseHandle& handle) const;
    QString describeSchema(const DatabaseHandle& handle) const;
    // Its rows are written on the worker; cancelling `cancel` stops that.
    QCoro::Task<ImportOutcome> importCSV(QString path, QString table, std::shared_ptr<DatabaseHandle> handle,
                                         CancelToken cancel = {});
    // The host file of a CSV path: a host file the guard admits, else a
    // copy fetched from the guest (`downloaded` set: remove it after use).
    QCoro::Task<QString> resolveCSVPath(QString path, bool* downloaded);
    // The host file a CSV path names when the guard admits it; none when it
    // names a guest file. Throws DatabaseError for a host file it refuses.
    std::optional<QString> hostCSVFile(const QString& path) const;

    const QueryResult* lastQueryResult() const { return m_lastQueryResult ? &*m_lastQueryResult : nullptr; }
    const std::optional<QString>& lastError() const { return m_lastError; }
    const std::optional<QString>& lastStatus() const { return m_lastStatus; }

    static QString markdownTable(const QueryResult& result);
    static QString schemaText(SqliteDatabase& db, const QString& name, const QString& path);
    static TableDump dumpTable(SqliteDatabase& db, const QString& table);
    // The tables' dumps as the edit history keeps a side, each under a
    // "-- table: <name>" line.
    static TableDump capturedTables(SqliteDatabase& db, const QStringList& tables);
    static QString quotedName(const QString& name);
    // A failure's words as the tools answer them.
    static QString errorText(const std::exception& error);

    // QML.
    QVariantList openDatabaseList() const;
    QString activeDBPathText() const { return m_activeDBPath.value_or(QString()); }
    void setActiveDBPathText(const QString& path);
    QVariantMap activeDatabaseMap() const;
    QString queryEditorText() const { return m_queryEditorText; }
    void setQueryEditorText(const QString& text);
    QVariantMap lastQueryResultMap() const;
    QString lastErrorText() const { return m_lastError.value_or(QString()); }
    void setLastErrorText(const QString& text);
    QString lastStatusText() const { return m_lastStatus.value_or(QString()); }
    // The active database's schema text, "(failed to read schema)" when
    // it could not be read; empty when none is open.
    QString activeSchemaText() const { return m_activeSchema; }
    // Reads the active database's schema on the worker into activeSchema.
    Q_INVOKABLE void readActiveSchema();
    // Opens from the window, on the worker; openedFromWindow tells how it went.
    Q_INVOKABLE void openFromWindow(const QString& nameOrPath);
    // Runs the editor's text as db_query or db_exec, as the window's Run.
    Q_INVOKABLE void runEditorSQL();
    // Fills the editor with the table's first rows and runs it.
    Q_INVOKABLE void selectTable(const QString& path, const QString& table);
    // The tool a statement goes to from the window: "db_query" for one that
    // begins with SELECT, WITH, PRAGMA or EXPLAIN, else "db_exec".
    static QString editorToolName(const QString& sql);

signals:
    void openDatabasesChanged();
    void activeDBPathChanged();
    void queryEditorTextChanged();
    void lastQueryResultChanged();
    void lastErrorChanged();
    void lastStatusChanged();
    void activeSchemaChanged();
    // An open from the window ended: the failure's text (also in
    // lastError), or empty when it opened.
    void openedFromWindow(const QString& failure);

private:
    struct ExecOutcome;
    ToolResultPayload runTool(const ToolCall& call);
    QCoro::Task<ToolResultPayload> openTool(ToolCall call);
    QCoro::Task<void> openForWindow(QString name);
    QCoro::Task<void> readSchemaForWindow();
    // db_query and db_exec: the statement runs on the worker.
    QCoro::Task<ToolResultPayload> statementTool(ToolCall call, CancelToken cancel);
    QueryResult readQuery(const QString& sql, const DatabaseHandle& handle,
                          const std::function<DatabaseError()>& refuse) const;
    QCoro::Task<ToolResultPayload> importTool(ToolCall call, CancelToken cancel);
    ToolResultPayload failure(const ToolCall& call, const QString& message);
    ExecOutcome executeMutation(const QString& sql, DatabaseHandle& handle);
    ExecOutcome runMutation(SqliteDatabase& db, const QString& sql, DatabaseHandle& handle);
    void setAgentState(VMAgentStatus status, const QString& task, const QString& path);
    void setLastStatus(const QString& status);
    void setLastQueryResult(const QueryResult& result);
    // Refuses a new file in the managed folder (and the folders it needs)
    // past the folder's limits.
    void admitNewManagedFile(const QString& path, const QString& asked) const;
    // Closes the least recently used databases while the open ones are at
    // their limit (to make room for one more), never the active one.
    void closeLeastUsedDatabases();
    // On the writer of one of the app's own files, before any statement of
    // a call: the file may grow only to what the folder's bytes leave it.
    void limitGrowth(SqliteDatabase& db, const DatabaseHandle& handle) const;
    // A failure of a write that hit that bound, in words that say so.
    [[noreturn]] void rethrowWriteFailure(const DatabaseHandle& handle) const;
    // Within a catch: a statement stopped at the temporary files' bound
    // throws its refusal, in words that say so; else nothing happens.
    void throwIfTempBoundStopped(const QString& tool) const;
    // After a change: a temp database that holds nothing (its file may
    // still be as large as it grew) is closed, giving its bytes back.
    void releaseEmptyTempSchema(DatabaseHandle& handle) const;
    void recordSnapshot(const QString& filePath, const QString& operation, const QString& toolName,
                        const QString& before, const QString& after, QHash<QString, QString> metadata);

    VMAppDescriptor m_descriptor;
    QPointer<VMState> m_vmState;
    QPointer<LinuxBridge> m_bridge;
    QPointer<EditSnapshotCapture> m_snapshotCapture;
    DatabasePathGuard m_guard;
    Limits m_limits;
    std::shared_ptr<DatabaseTempStorage> m_tempStorage;
    mutable std::atomic<quint64> m_tempRefusalsSeen = 0;
    quint64 m_uses = 0;
    std::vector<std::shared_ptr<DatabaseHandle>> m_databases;
    std::optional<QString> m_activeDBPath;
    QString m_queryEditorText = QStringLiteral("SELECT name FROM sqlite_master WHERE type='table';");
    std::optional<QueryResult> m_lastQueryResult;
    std::optional<QString> m_lastError;
    std::optional<QString> m_lastStatus;
    QString m_activeSchema;
    quint64 m_schemaReads = 0;  // the window's latest read wins
    std::unique_ptr<DatabaseWorker> m_worker;
};

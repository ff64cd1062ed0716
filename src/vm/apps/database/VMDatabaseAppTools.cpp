/*
 * Handles the database tool calls: a call is dispatched by its name, resolves a database handle,
 * runs its SQL through the worker, and then updates the app's status, activity log and edit
 * history. A change runs inside one pool write that also dumps the affected tables or the schema
 * before and after, and those texts become a snapshot. Restoring parses the same text back into
 * rows, so the code that writes the sections and the code that reads them must agree on the
 * format. Tool failures end as an error answer, while a failed restore throws std::runtime_error.
 */
#include "vm/apps/database/VMDatabaseApp.h"

#include "core/LoggedText.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "storage/SqlitePool.h"
#include "vm/apps/database/DatabaseStatements.h"
#include "vm/apps/database/DatabaseTempStorage.h"
#include "vm/apps/database/DatabaseWorker.h"
#include "vm/desktop/VMState.h"
#include "workspace/EditSnapshotCapture.h"

#include <QScopeGuard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sqlite3.h>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// These names are used for more than the catalogue: displayLabel, reachPastWorkspace and execute
// compare incoming calls with them, and kExec and kImport are stored as the tool name in
// snapshots.
const QString kOpen = u"db_open"_s;
const QString kQuery = u"db_query"_s;
const QString kExec = u"db_exec"_s;
const QString kSchema = u"db_schema"_s;
const QString kImport = u"db_import_csv"_s;
const QString kListDatabases = u"db_list"_s;

const QString kOptionalDb = u"Optional database path. Defaults to the most recently opened database."_s;
const QString kOptionalActiveDb = u"Optional database path. Defaults to the active database."_s;

ToolResultPayload databaseAnswer(const ToolCall& call, QString content, bool isError = false)
{
    return ToolResultPayload{call.id, std::move(content), isError, false};
}

// The first line names the table and the dump follows it: table t with the dump [] gives "--
// table: t", a line break, then []. Callers join several sections with one blank line, and
// restoreSections splits at exactly that, so neither the marker nor the separator can change on
// one side alone.
QString databaseSection(const QString& table, const QString& dump)
{
    return u"-- table: "_s + table + u'\n' + dump;
}

// A side cut at the dump's limits is never restored: the metadata says
// which.
void markCutSides(QHash<QString, QString>& metadata, bool beforeWhole, bool afterWhole)
{
    // The keys are written only for a cut side, so a missing key means the side is whole.
    // restoreRefusal looks only at the key of the side asked for, which leaves the other side
    // restorable.
    if (!beforeWhole)
        metadata.insert(u"beforeCut"_s, u"true"_s);
    if (!afterWhole)
        metadata.insert(u"afterCut"_s, u"true"_s);
}

// One table's part of a captured text. The body is either a JSON array of rows or a text starting
// with [DUMP_FAILED], which restoreSnapshot takes to mean that the table did not exist.
struct RestoreSection {
    QString table;
    QString body;
};

// The parts of a captured state; none when it is not one.
std::optional<QList<RestoreSection>> restoreSections(const QString& text)
{
    const QString marker = u"-- table: "_s;
    // Schema text or an empty side fails here as well, and restoreRefusal turns that into its
    // message about missing table rows.
    if (!text.startsWith(marker))
        return std::nullopt;
    QList<RestoreSection> sections;
    qsizetype at = 0;
    while (at < text.size()) {
        // A header must be closed by a line break, even when the body after it is empty; without
        // one the whole text is rejected rather than read in part.
        const qsizetype lineEnd = text.indexOf(u'\n', at);
        if (lineEnd < 0)
            return std::nullopt;
        // For sections a and b, both with the body [], the first header ends at 11 and the
        // separator is found at 14. The name is then the 1 character at 10 (the marker is 10
        // long), the body is the 2 characters at 12, and the next section starts at 16. The last
        // section finds no separator and takes the rest of the text.
        const qsizetype next = text.indexOf(u"\n\n"_s + marker, lineEnd);
        // The JSON of a dump keeps line breaks inside strings escaped, so
        // a blank line before the marker only ever separates two parts.
        sections.append({text.mid(at + marker.size(), lineEnd - at - marker.size()),
                         text.mid(lineEnd + 1, next < 0 ? -1 : next - lineEnd - 1)});
        if (next < 0)
            break;
        // Steps over the two line breaks but not the marker, so that each pass of the loop starts
        // on a marker, as the offsets above assume.
        at = next + 2;
    }
    return sections;
}

// Turns one JSON value of a dump back into what is bound to the INSERT. Blobs and infinite reals,
// which JSON cannot express, come wrapped in an object with the key $blob or $real.
QVariant restoredValue(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble()) {
        const QVariant number = value.toVariant();
        if (number.typeId() == QMetaType::LongLong || number.typeId() == QMetaType::Int)
            return number.toLongLong();
        return value.toDouble();
    }
    // SQLite has no boolean type of its own, so true and false go in as 1 and 0.
    if (value.isBool())
        return qint64(value.toBool() ? 1 : 0);
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        if (object.contains(u"$blob"_s))
            return QByteArray::fromBase64(object.value(u"$blob"_s).toString().toLatin1());
        // Only the sign is read from the text: a leading minus gives negative infinity, anything
        // else positive infinity.
        if (object.contains(u"$real"_s))
            return object.value(u"$real"_s).toString().startsWith(u'-') ? -HUGE_VAL : HUGE_VAL;
    }
    // JSON null ends here as an invalid QVariant, and so do arrays and objects with neither of the
    // two keys.
    return QVariant();
}

}  // namespace

// Dumps the tables in the order given, through the connection passed in, so a caller inside a
// write sees its own uncommitted changes. One cut table is enough to make the whole state count as
// cut, since the sections are restored together.
VMDatabaseApp::TableDump VMDatabaseApp::capturedTables(SqliteDatabase& db, const QStringList& tables)
{
    TableDump state;
    QStringList parts;
    for (const QString& table : tables) {
        const TableDump dump = dumpTable(db, table);
        parts.append(databaseSection(table, dump.text));
        state.whole = state.whole && dump.whole;
    }
    state.text = parts.join(u"\n\n"_s);
    return state;
}

// What one db_exec run did, filled on the worker and read by statementTool once the run is back.
// The before and after texts hold the schema when the schema flag is set and table dumps
// otherwise; both stay empty when nothing in the text could write.
struct VMDatabaseApp::ExecOutcome {
    qint64 changes = 0;
    bool mutating = false;
    bool schema = false;
    QStringList tables;
    QString before;
    QString after;
    bool beforeWhole = true;
    bool afterWhole = true;
    QStringList databaseTables;  // after a change of the schema, read on the worker
};

// MARK: catalogue

QStringList VMDatabaseApp::providedToolNames() const
{
    return {kOpen, kQuery, kExec, kSchema, kImport, kListDatabases};
}

// The argument names in the last list of a schema are those the handlers insist on themselves:
// openTool, statementTool and importTool answer with a "Missing ..." error when one is absent. A
// new required argument needs both.
QList<QJsonObject> VMDatabaseApp::toolDefinitions(ToolDefinitionFormat format) const
{
    auto text = [](const QString& description) { return schemaProperty(u"string"_s, description); };
    return {
        toolDefinition(format, kOpen,
                       u"Open or create a SQLite database. The path may be a bare name (resolved under the managed "
                       "databases directory and given a .db extension if missing) or an absolute path."_s,
                       objectSchema({{u"path"_s, text(u"Database name or absolute path, e.g. 'sales' or '/tmp/foo.db'"_s)}},
                                    {u"path"_s})),
        toolDefinition(format, kQuery,
                       u"Run a SELECT query against an open database and return the rows as a markdown table."_s,
                       objectSchema({{u"sql"_s, text(u"SELECT statement"_s)}, {u"db"_s, text(kOptionalDb)}},
                                    {u"sql"_s})),
        toolDefinition(format, kExec,
                       u"Run an INSERT/UPDATE/DELETE/CREATE/DROP/ALTER statement and return the affected row count. "
                       "Mutating operations are recorded in the edit history."_s,
                       objectSchema({{u"sql"_s, text(u"Mutating SQL statement"_s)}, {u"db"_s, text(kOptionalDb)}},
                                    {u"sql"_s})),
        toolDefinition(format, kSchema, u"Return the schema (tables, columns, types) of an open database."_s,
                       objectSchema({{u"db"_s, text(kOptionalActiveDb)}})),
        toolDefinition(format, kImport,
                       u"Bulk-load a CSV file into a database table. Creates the table if it doesn't exist; column "
                       "types are inferred from the first 200 rows. Path may be on the host or in the Linux VM."_s,
                       objectSchema({{u"path"_s, text(u"Path to a CSV file on the host or in the Linux VM"_s)},
                                     {u"table"_s, text(u"Destination table name"_s)},
                                     {u"db"_s, text(kOptionalActiveDb)}},
                                    {u"path"_s, u"table"_s})),
        toolDefinition(format, kListDatabases, u"List all currently open databases and their tables."_s, objectSchema({})),
    };
}

// Works for a call with missing arguments too: the label then just ends early, or says "table" for
// an import. A name that is none of the known tools is shown as it came.
QString VMDatabaseApp::displayLabel(const ToolCall& call) const
{
    if (call.name == kOpen)
        return u"Open database: "_s + textMember(call.arguments, u"path"_s).value_or(QString());
    if (call.name == kQuery)
        return u"Run SQL query"_s;
    if (call.name == kExec)
        return u"Run SQL: "_s + RedactedPreview::left(textMember(call.arguments, u"sql"_s).value_or(QString()), 80);
    if (call.name == kSchema)
        return u"Show database schema"_s;
    if (call.name == kImport)
        return u"Import CSV into "_s + textMember(call.arguments, u"table"_s).value_or(u"table"_s);
    if (call.name == kListDatabases)
        return u"List open databases"_s;
    return call.name;
}

// MARK: reach

std::optional<QString> VMDatabaseApp::reachPastWorkspace(const ToolCall& call) const
{
    // The host files the call would work on, resolved as it would resolve
    // them; a path the guard refuses reaches nothing (the call fails).
    QStringList databases;
    // Leaves out absent paths, managed databases and repeats, so a call that touches only managed
    // databases ends with an empty list and, without a CSV file, reports nothing.
    const auto note = [&](const std::optional<QString>& path) {
        if (path && !m_guard.isManaged(*path) && !databases.contains(*path))
            databases.append(*path);
    };
    QString verb = u"reads "_s;
    std::optional<QString> csv;
    if (call.name == kOpen) {
        verb = u"opens "_s;
        if (const std::optional<QString> path = textMember(call.arguments, u"path"_s))
            note(m_guard.resolveDatabase(*path).path);
    } else if (call.name == kListDatabases) {
        verb = u"shows the open databases "_s;
        for (const auto& handle : m_databases)
            note(handle->path);
    } else if (call.name == kQuery || call.name == kSchema || call.name == kExec || call.name == kImport) {
        const std::optional<QString> db = textMember(call.arguments, u"db"_s);
        // An absent and an empty argument both mean the active database; with none active, nothing
        // is noted.
        if (db && !db->isEmpty())
            note(m_guard.resolveDatabase(*db).path);
        else if (const std::shared_ptr<DatabaseHandle> active = activeDatabase())
            note(active->path);
        if (call.name == kExec || call.name == kImport)
            verb = u"changes "_s;
        if (call.name == kImport) {
            // A CSV path that is refused leaves only this part out; the database found above is
            // still reported.
            try {
                csv = hostCSVFile(textMember(call.arguments, u"path"_s).value_or(QString()));
            } catch (const DatabaseError&) {
            }
        }
    }
    // An import can yield two parts, for example "changes /data/a.db; reads /tmp/x.csv", while the
    // other calls give at most the database part.
    QStringList parts;
    if (!databases.isEmpty())
        parts.append(verb + databases.join(u", "_s));
    if (csv)
        parts.append(u"reads "_s + *csv);
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(u"; "_s);
}

std::optional<QString> VMDatabaseApp::reachOfSnapshot(const EditSnapshot& snapshot, SnapshotUse use) const
{
    // The rows were read from the file the snapshot names, wherever it
    // leads now; even its entry in a list names that file and its table.
    const QString database = QJsonDocument::fromJson(snapshot.metadata.toUtf8()).object().value(u"database"_s).toString();
    if (database.isEmpty())
        return std::nullopt;
    // A path that cannot be resolved is not taken for a managed one: it is still reported, under
    // the name the snapshot recorded.
    const std::optional<QString> resolved = DatabasePathGuard::resolvedPath(database);
    if (resolved && m_guard.isManaged(*resolved))
        return std::nullopt;
    const QString verb = use == SnapshotUse::restoring ? u"changes "_s
        : use == SnapshotUse::showing                  ? u"shows the recorded rows of "_s
                                                       : u"lists the recorded changes of "_s;
    return verb + resolved.value_or(database);
}

// MARK: dispatch

QCoro::Task<ToolResultPayload> VMDatabaseApp::execute(ToolCall call, CancelToken cancel)
{
    // The handlers take the call by value because a coroutine keeps its parameters in its frame: a
    // reference could dangle once the caller moves on while the task is suspended.
    if (call.name == kImport)
        co_return co_await importTool(call, cancel);
    if (call.name == kQuery || call.name == kExec)
        co_return co_await statementTool(call, cancel);
    if (call.name == kOpen)
        co_return co_await openTool(call);
    if (call.name == kSchema) {
        // Read on the worker: a database can hold any number of tables.
        QPointer<VMDatabaseApp> self(this);
        QString message;
        try {
            auto resolving = resolveDatabase(textMember(call.arguments, u"db"_s));
            const std::shared_ptr<DatabaseHandle> handle = co_await resolving;
            auto describing = m_worker->run([this, target = *handle] { return describeSchema(target); }, cancel);
            const QString schema = co_await describing;
            co_return databaseAnswer(call, schema);
        } catch (const std::exception& error) {
            message = errorText(error);
        }
        // failure() writes to the app's members, so once the app is gone the answer is built
        // directly from the call and the local message. The other coroutines here end the same
        // way.
        if (!self)
            co_return databaseAnswer(call, u"Error: "_s + message, true);
        co_return failure(call, message);
    }
    co_return runTool(call);
}

// Besides building the answer it leaves the message as the app's last error, so it may only be
// called while the app still exists.
ToolResultPayload VMDatabaseApp::failure(const ToolCall& call, const QString& message)
{
    setLastErrorText(message);
    return databaseAnswer(call, u"Error: "_s + message, true);
}

// The shared VM state is optional; without it, reporting the agent's activity is silently skipped
// and the tool runs on as usual.
void VMDatabaseApp::setAgentState(VMAgentStatus status, const QString& task, const QString& path)
{
    if (!m_vmState)
        return;
    m_vmState->setAgentState(VMAgentState::startedNow(status, task, m_descriptor.id, path));
}

QCoro::Task<ToolResultPayload> VMDatabaseApp::openTool(ToolCall call)
{
    const std::optional<QString> path = textMember(call.arguments, u"path"_s);
    if (!path)
        co_return failure(call, u"Missing path"_s);
    QPointer<VMDatabaseApp> self(this);
    QString message;
    try {
        auto opening = openDatabase(*path);
        const std::shared_ptr<DatabaseHandle> handle = co_await opening;
        setAgentState(VMAgentStatus::working, u"Opened database "_s + handle->name, handle->path);
        setLastStatus(u"Opened %1 (%2 tables)"_s.arg(handle->name).arg(handle->tables.size()));
        co_return databaseAnswer(call, u"Opened database '%1' at %2. Tables: %3"_s.arg(
                                           handle->name, handle->path,
                                           handle->tables.isEmpty() ? u"(none yet)"_s : handle->tables.join(u", "_s)));
    } catch (const std::exception& error) {
        message = errorText(error);
    }
    if (!self)
        co_return databaseAnswer(call, u"Error: "_s + message, true);
    co_return failure(call, message);
}

// Takes what execute did not hand to a coroutine: the list of open databases, which needs no wait,
// and unknown names, which end in the error at the bottom.
ToolResultPayload VMDatabaseApp::runTool(const ToolCall& call)
{
    try {
        if (call.name == kListDatabases) {
            if (m_databases.empty())
                return databaseAnswer(call, u"No databases open. Call db_open first."_s);
            QStringList entries;
            for (const auto& handle : m_databases) {
                // The star marks the active database, found by comparing paths. The table names
                // are the ones held in the handle and are not read from the file here.
                entries.append(handle->name + (m_activeDBPath == handle->path ? u" *"_s : QString()) + u" \u2014 "_s
                               + handle->path + u"\n  tables: "_s
                               + (handle->tables.isEmpty() ? u"(no tables)"_s : handle->tables.join(u", "_s)));
            }
            return databaseAnswer(call, entries.join(u'\n'));
        }
    } catch (const std::exception& error) {
        return failure(call, errorText(error));
    }
    return failure(call, u"Unknown database tool: "_s + call.name);
}

QCoro::Task<ToolResultPayload> VMDatabaseApp::statementTool(ToolCall call, CancelToken cancel)
{
    const std::optional<QString> sql = textMember(call.arguments, u"sql"_s);
    if (!sql)
        co_return failure(call, u"Missing sql"_s);
    // Decides the whole path below: a query returns its rows as a table and leaves no snapshot,
    // while db_exec goes through executeMutation and may be recorded in the history.
    const bool change = call.name == kExec;
    QPointer<VMDatabaseApp> self(this);
    QString message;
    try {
        auto resolving = resolveDatabase(textMember(call.arguments, u"db"_s), change);
        const std::shared_ptr<DatabaseHandle> handle = co_await resolving;
        // The worker gets a copy: the window may give the handle a new pool
        // while the statement runs.
        DatabaseHandle target = *handle;
        if (!change) {
            setAgentState(VMAgentStatus::reading, u"Querying "_s + handle->name, handle->path);
            // What the person types while it runs stays in the editor.
            const QString editorBefore = m_queryEditorText;
            // The answer's table is made there too: it reads every cell held.
            auto querying = m_worker->run([this, target, text = *sql] {
                QueryResult result = runQuery(text, target);
                QString table = markdownTable(result);
                return std::pair{std::move(result), std::move(table)};
            }, cancel);
            const std::pair<QueryResult, QString> answered = co_await querying;
            const QueryResult& result = answered.first;
            const QString& table = answered.second;
            if (!self)
                co_return databaseAnswer(call, u"Error: the database app is gone"_s, true);
            setLastQueryResult(result);
            setLastErrorText({});
            if (m_queryEditorText == editorBefore)
                setQueryEditorText(*sql);
            co_return databaseAnswer(call, table);
        }
        setAgentState(VMAgentStatus::writing, u"Executing SQL on "_s + handle->name, handle->path);
        // The lambda is mutable because executeMutation takes the handle by non-const reference.
        // It changes only the lambda's copy, so whatever must reach the shared handle has to
        // travel back in the outcome.
        auto executing = m_worker->run([this, target, text = *sql]() mutable {
            ExecOutcome outcome = executeMutation(text, target);
            // The names are read after the write has returned, so they show its result. Without a
            // schema change the set of tables is the same and the read is saved.
            if (outcome.schema)
                outcome.databaseTables = fetchTableNames(target);
            return outcome;
        }, cancel);
        const ExecOutcome outcome = co_await executing;
        if (!self)
            co_return databaseAnswer(call, u"Error: the database app is gone"_s, true);
        // The shared handle is updated here, after the wait, and not in the worker's lambda; the
        // signal follows once the new names are in place.
        if (outcome.schema) {
            handle->tables = outcome.databaseTables;
            emit openDatabasesChanged();
        }
        // A text of reading statements alone leaves no snapshot. The path is extended to say what
        // changed: /data/sales.db::schema for a schema change, or /data/sales.db::orders when
        // orders was the first table touched. Further tables appear only in the metadata, and with
        // no table known the plain path stays.
        if (outcome.mutating) {
            QString filePath = handle->path;
            if (outcome.schema)
                filePath += u"::schema"_s;
            else if (!outcome.tables.isEmpty())
                filePath += u"::"_s + outcome.tables.first();
            // The database entry is what reachOfSnapshot, restoreRefusal and restoreSnapshot read
            // later to find the file again; a snapshot without it cannot be restored. The SQL is
            // shortened to 2000 characters since it is kept only for display, and restoring works
            // from the dumps.
            QHash<QString, QString> metadata{{u"sql"_s, sql->left(2000)},
                                             {u"tables"_s, outcome.tables.join(u',')},
                                             {u"changes"_s, QString::number(outcome.changes)},
                                             {u"database"_s, handle->path}};
            markCutSides(metadata, outcome.beforeWhole, outcome.afterWhole);
            recordSnapshot(filePath, outcome.schema ? u"schema"_s : u"exec"_s, kExec, outcome.before,
                           outcome.after, metadata);
        }
        setLastStatus(u"Executed (%1 row(s) affected)"_s.arg(outcome.changes));
        // The activity entry keeps up to 2000 characters of a statement that could write, but only
        // 120 of one that just reads.
        if (m_vmState)
            m_vmState->logActivity(VMActivityKind::toolCalled, m_descriptor.id, u"db_exec on "_s + handle->name,
                                   sql->left(outcome.mutating ? 2000 : 120));
        if (outcome.mutating)
            qCInfo(lcVm, "VMDatabaseApp: db_exec changed %s [%s] with a statement of %s", qUtf8Printable(handle->name),
                   qUtf8Printable(outcome.tables.join(u',')), qUtf8Printable(loggedSize(*sql)));
        co_return databaseAnswer(call, u"Executed. %1 row(s) affected."_s.arg(outcome.changes));
    } catch (const std::exception& error) {
        message = errorText(error);
    }
    if (!self)
        co_return databaseAnswer(call, u"Error: "_s + message, true);
    co_return failure(call, message);
}

QCoro::Task<ToolResultPayload> VMDatabaseApp::importTool(ToolCall call, CancelToken cancel)
{
    const std::optional<QString> path = textMember(call.arguments, u"path"_s);
    if (!path)
        co_return failure(call, u"Missing path"_s);
    const std::optional<QString> table = textMember(call.arguments, u"table"_s);
    if (!table)
        co_return failure(call, u"Missing table"_s);
    QPointer<VMDatabaseApp> self(this);
    QString message;
    try {
        auto resolving = resolveDatabase(textMember(call.arguments, u"db"_s), true);
        const std::shared_ptr<DatabaseHandle> handle = co_await resolving;
        setAgentState(VMAgentStatus::writing, u"Importing CSV into "_s + *table, handle->path);
        auto importing = importCSV(*path, *table, handle, cancel);
        const ImportOutcome outcome = co_await importing;
        if (!self)
            co_return databaseAnswer(call, u"Error: the database app is gone"_s, true);
        QHash<QString, QString> metadata{{u"csv"_s, *path},
                                         {u"table"_s, *table},
                                         {u"rows"_s, QString::number(outcome.rows)},
                                         {u"columns"_s, outcome.columns.join(u',')},
                                         {u"database"_s, handle->path}};
        markCutSides(metadata, outcome.before.whole, outcome.after.whole);
        // Of the recorded operations, restoreRefusal rejects only "schema" by name, so an import
        // can be put back as long as the side asked for is whole and its text consists of table
        // sections.
        recordSnapshot(handle->path + u"::"_s + *table, u"import_csv"_s, kImport, outcome.before.text,
                       outcome.after.text, metadata);
        setLastStatus(u"Imported %1 rows into %2"_s.arg(outcome.rows).arg(*table));
        if (m_vmState)
            m_vmState->logActivity(VMActivityKind::fileCreated, m_descriptor.id, u"Imported CSV into "_s + *table,
                                   u"%1 rows"_s.arg(outcome.rows));
        // The row count is filled in first and the two texts in a single arg call, which replaces
        // both placeholders in one pass; a table whose name contains %3 therefore keeps its name
        // in the answer.
        co_return databaseAnswer(call, u"Imported %1 rows into '%2'. Columns: %3"_s.arg(outcome.rows).arg(
                                           *table, outcome.columns.join(u", "_s)));
    } catch (const std::exception& error) {
        message = errorText(error);
    }
    if (!self)
        co_return databaseAnswer(call, u"Error: "_s + message, true);
    co_return failure(call, message);
}

// MARK: changes

VMDatabaseApp::ExecOutcome VMDatabaseApp::executeMutation(const QString& sql, DatabaseHandle& handle)
{
    // Declared before the write so that it runs after the write has ended, whether it returned or
    // threw. SQLite refuses to change temp_store inside a transaction, so the clean-up could not
    // be done in there.
    const auto release = qScopeGuard([&] { releaseEmptyTempSchema(handle); });
    try {
        return handle.pool->write([&](SqliteDatabase& db) { return runMutation(db, sql, handle); });
    } catch (const SqliteError&) {
        // This call must end in an exception: if it returned, control would run off the end of a
        // function that owes a result.
        rethrowWriteFailure(handle);
    }
}

void VMDatabaseApp::releaseEmptyTempSchema(DatabaseHandle& handle) const
{
    // With no temporary bytes held there is nothing to give back, and a read-only pool is left
    // alone.
    if (m_tempStorage->heldBytes() == 0 || handle.pool->isReadOnly())
        return;
    try {
        handle.pool->writeWithoutTransaction([](SqliteDatabase& db) {
            {
                // Done before the switch, which no open read may span.
                SqliteStatement objects = db.prepare(u"SELECT count(*) FROM temp.sqlite_master"_s);
                // A temp table, index, view or trigger that still exists would be deleted by the
                // switch below, so a single one is enough to leave everything in place.
                if (!objects.step() || objects.int64(0) != 0)
                    return;
            }
            // Setting where temporary data goes closes the temp database;
            // setting it back leaves it as it was.
            db.execute(u"PRAGMA temp_store = DEFAULT"_s);
            db.execute(u"PRAGMA temp_store = FILE"_s);
        });
    } catch (const std::exception& error) {
        // Nothing may escape from here: the function runs from the scope guard's destructor, where
        // an exception would end the program. A failed release only leaves the temp database as it
        // was, so a warning is enough.
        qCWarning(lcVm, "VMDatabaseApp: the temp database of %s was kept: %s", qUtf8Printable(handle.name),
                  error.what());
    }
}

VMDatabaseApp::ExecOutcome VMDatabaseApp::runMutation(SqliteDatabase& db, const QString& sql, DatabaseHandle& handle)
{
    // This object and the growth limit come before the first statement and the first dump, and the
    // object stays alive until the function returns, so the final dumps are covered as well.
    const DatabaseWorker::Running running(*m_worker, db.handle(), handle.pool.get());
    limitGrowth(db, handle);
    ExecOutcome outcome;
    sqlite3* raw = db.handle();
    // SQLite counts changes from the opening of the connection, so the run's own number is a
    // difference: 120 before and 123 after means 3. Rows changed by triggers and foreign key
    // actions are included.
    const sqlite3_int64 start = sqlite3_total_changes64(raw);
    QStringList dumped;
    QStringList beforeParts;
    // Foreign keys are checked at the end of the run, as one change.
    db.execute(u"PRAGMA defer_foreign_keys = ON"_s);
    // The callback gets each statement before it has been stepped and steps it itself, which is
    // what allows the old state to be dumped first. Returning early skips the statement.
    DatabaseStatements::forEachStatement(raw, sql, m_limits.statementSteps, [&](sqlite3_stmt* statement,
                                                       const DatabaseStatements::Effects& effects) {
        const QString keyword = DatabaseStatements::firstKeyword(QString::fromUtf8(sqlite3_sql(statement)));
        if (keyword == u"VACUUM"_s)
            throw DatabaseError(DatabaseErrorCode::badArgs,
                                u"VACUUM is not allowed: it rewrites the whole file, and VACUUM INTO writes a "
                                "copy outside this database."_s);
        if (!effects.transaction.isEmpty()) {
            // The whole text already runs as one transaction.
            if (effects.transaction == u"BEGIN"_s || effects.transaction == u"COMMIT"_s)
                return;
            // BEGIN and COMMIT can be skipped without changing the result, so "BEGIN; INSERT ...;
            // COMMIT" just runs the INSERT. Ignoring a ROLLBACK would keep changes that the text
            // meant to undo, hence an error.
            throw DatabaseError(DatabaseErrorCode::badArgs,
                                u"db_exec runs the whole text as one transaction; %1 is not allowed in it."_s.arg(
                                    effects.transaction));
        }
        // A SELECT passed to db_exec is run too, but it leaves the outcome unmarked and is not
        // dumped.
        if (!sqlite3_stmt_readonly(statement)) {
            outcome.mutating = true;
            // Taken once, just before the first statement that alters the schema. Statements ahead
            // of it left the schema alone, so the text still shows the state from before the run.
            if (effects.schema && !outcome.schema) {
                outcome.schema = true;
                outcome.before = schemaText(db, handle.name, handle.path);
            }
            // Each table is dumped just before the first statement that names it. For "UPDATE a;
            // INSERT INTO b; UPDATE a", a is dumped before the first statement, b before the
            // second and nothing before the third; a second dump of a would already contain this
            // run's changes. Case is ignored because SQLite treats Orders and orders as one table.
            for (const QString& table : effects.tables) {
                if (dumped.contains(table, Qt::CaseInsensitive))
                    continue;
                dumped.append(table);
                outcome.tables.append(table);
                const TableDump dump = dumpTable(db, table);
                beforeParts.append(databaseSection(table, dump.text));
                outcome.beforeWhole = outcome.beforeWhole && dump.whole;
            }
        }
        // Rows that come back, from a SELECT or a RETURNING clause, are stepped over and dropped.
        // Stopping at the first row could leave the statement unfinished, so the loop goes on
        // until SQLite reports that it is done.
        for (;;) {
            const int code = sqlite3_step(statement);
            if (code == SQLITE_DONE)
                break;
            if (code != SQLITE_ROW)
                throw SqliteError(code, QString::fromUtf8(sqlite3_errmsg(raw)));
        }
    });
    outcome.changes = sqlite3_total_changes64(raw) - start;
    // One schema change makes the whole run a schema record: the row dumps collected so far are
    // dropped in favour of the schema text. "CREATE TABLE t ...; INSERT INTO t ..." is therefore
    // shown in the history but cannot be restored from it.
    if (outcome.schema) {
        outcome.after = schemaText(db, handle.name, handle.path);
    } else if (outcome.mutating) {
        outcome.before = beforeParts.join(u"\n\n"_s);
        // Uses the order in which the tables were first touched, the same as in the parts before
        // the change, so both sides list their sections alike.
        const TableDump after = capturedTables(db, outcome.tables);
        outcome.after = after.text;
        outcome.afterWhole = after.whole;
    }
    return outcome;
}

// Does nothing when no capture is set, so the tools work without a history. The app id stored here
// is what handlesSnapshot later compares to claim the snapshot.
void VMDatabaseApp::recordSnapshot(const QString& filePath, const QString& operation, const QString& toolName,
                                   const QString& before, const QString& after, QHash<QString, QString> metadata)
{
    if (!m_snapshotCapture)
        return;
    EditSnapshotCapture::Edit edit;
    edit.filePath = filePath;
    edit.operation = operation;
    edit.toolName = toolName;
    edit.appID = m_descriptor.id;
    edit.before = before;
    edit.after = after;
    edit.metadata = std::move(metadata);
    m_snapshotCapture->captureEdit(edit);
}

// MARK: restoring from the history

bool VMDatabaseApp::handlesSnapshot(const EditSnapshot& snapshot) const
{
    return snapshot.appID == m_descriptor.id;
}

// An empty answer means the side may be restored. The text is parsed here just to see whether it
// has table sections; a side that was not recorded passes, and restoreSnapshot reports that case
// itself.
QString VMDatabaseApp::restoreRefusal(const EditSnapshot& snapshot, bool toBefore) const
{
    const QJsonObject metadata = QJsonDocument::fromJson(snapshot.metadata.toUtf8()).object();
    if (snapshot.operation == u"schema"_s)
        return u"Schema changes are shown here but cannot be put back from the history."_s;
    // Restoring empties a table before it puts the rows back, so the rows beyond the cut would be
    // lost. Only the requested direction counts: a snapshot with only its after side cut can still
    // be put back to before.
    if (metadata.value(toBefore ? u"beforeCut"_s : u"afterCut"_s).toString() == u"true"_s)
        return u"This snapshot was cut at %1 rows or %2 characters, so restoring it would lose rows; it cannot "
               "be restored."_s.arg(kDumpRowLimit).arg(kDumpTextLimit);
    if (metadata.value(u"database"_s).toString().isEmpty())
        return u"This snapshot does not name its database."_s;
    const std::optional<QString> side = toBefore ? snapshot.contentBefore : snapshot.contentAfter;
    if (side && !restoreSections(*side))
        return u"This snapshot holds no table rows to restore."_s;
    return {};
}

QCoro::Task<EditSnapshotRestorer::Outcome> VMDatabaseApp::restoreSnapshot(EditSnapshot snapshot, bool toBefore)
{
    // Checked again at this point, whether or not the caller has asked restoreRefusal already; the
    // unchecked dereference of the parsed sections further down depends on it.
    const QString refusal = restoreRefusal(snapshot, toBefore);
    if (!refusal.isEmpty())
        throw std::runtime_error(refusal.toStdString());
    const std::optional<QString> side = toBefore ? snapshot.contentBefore : snapshot.contentAfter;
    if (!side)
        throw std::runtime_error("No content available to revert to.");
    const QJsonObject metadata = QJsonDocument::fromJson(snapshot.metadata.toUtf8()).object();
    const QString database = metadata.value(u"database"_s).toString();
    QPointer<VMDatabaseApp> self(this);
    std::shared_ptr<DatabaseHandle> handle;
    try {
        auto resolving = resolveDatabase(database, true);
        handle = co_await resolving;
    } catch (const std::exception& error) {
        throw std::runtime_error(errorText(error).toStdString());
    }
    if (!self)
        throw std::runtime_error("the database app is gone");
    const QList<RestoreSection> sections = *restoreSections(*side);
    // On the worker, as every statement of a call: the rows go in there,
    // and the tables are read there before and after.
    struct Restored {
        // The dump is the state the restore replaces, taken before any row is touched, while the
        // table names are read after the write.
        TableDump current;
        QStringList tables;
    };
    auto restoring = m_worker->run([this, target = *handle, sections] {
        Restored restored;
        restored.current = target.pool->write([&](SqliteDatabase& db) {
            const DatabaseWorker::Running running(*m_worker, db.handle(), target.pool.get());
            limitGrowth(db, target);
            QStringList tables;
            for (const RestoreSection& section : sections)
                tables.append(section.table);
            // Captured in the same write as the changes, before the first DELETE or DROP, so the
            // text handed back is exactly what gets replaced.
            const TableDump current = capturedTables(db, tables);
            // Sections are restored one after another, so a child row may go in before its parent
            // or a parent table be emptied while children still point at it. Deferring moves the
            // check to the commit; SQLite drops the setting when the transaction ends, so it has
            // to be set in each write.
            db.execute(u"PRAGMA defer_foreign_keys = ON"_s);
            for (const RestoreSection& section : sections) {
                const QString quoted = quotedName(section.table);
                if (section.body.startsWith(u"[DUMP_FAILED]"_s)) {
                    // The table did not exist on that side.
                    db.execute(u"DROP TABLE IF EXISTS "_s + quoted);
                    continue;
                }
                QJsonParseError error{};
                const QJsonDocument rows = QJsonDocument::fromJson(section.body.toUtf8(), &error);
                // Unreadable rows are rejected before this table's DELETE, so a damaged section
                // does not empty its own table first.
                if (error.error != QJsonParseError::NoError || !rows.isArray())
                    throw DatabaseError(DatabaseErrorCode::badArgs,
                                        u"the rows of table '%1' in this snapshot cannot be read"_s.arg(section.table));
                bool exists = false;
                QStringList generated;
                {
                    SqliteStatement columns = db.prepare(u"SELECT name, hidden FROM pragma_table_xinfo(?1)"_s);
                    columns.bind(1, section.table);
                    while (columns.step()) {
                        exists = true;
                        if (columns.int64(1) == 2 || columns.int64(1) == 3)
                            generated.append(columns.text(0));
                    }
                }
                if (!exists)
                    throw DatabaseError(DatabaseErrorCode::badArgs,
                                        u"the table '%1' no longer exists, so its rows cannot be put back"_s.arg(
                                            section.table));
                db.execute(u"DELETE FROM "_s + quoted);
                for (const QJsonValue& rowValue : rows.array()) {
                    const QJsonObject row = rowValue.toObject();
                    QStringList names;
                    QStringList marks;
                    QList<QVariant> values;
                    // Names, marks and values grow in step, so position i means the same column in
                    // all three. The row {"id": 1, "name": "a"} becomes INSERT INTO t (id, name)
                    // VALUES (?, ?), and as the columns are named, their order in the JSON does
                    // not matter.
                    for (auto it = row.begin(); it != row.end(); ++it) {
                        if (generated.contains(it.key()))
                            continue;
                        names.append(quotedName(it.key()));
                        marks.append(u"?"_s);
                        values.append(restoredValue(it.value()));
                    }
                    // When no column is left to name, the row still has to be inserted, and SQL
                    // does not accept an empty column list; DEFAULT VALUES adds such a row.
                    SqliteStatement insert = db.prepare(names.isEmpty()
                        ? u"INSERT INTO "_s + quoted + u" DEFAULT VALUES"_s
                        : u"INSERT INTO "_s + quoted + u" ("_s + names.join(u", "_s) + u") VALUES ("_s
                              + marks.join(u", "_s) + u")"_s);
                    // SQLite numbers its parameters from 1, the list from 0.
                    for (int i = 0; i < values.size(); ++i)
                        insert.bind(i + 1, values.at(i));
                    insert.run();
                }
            }
            return current;
        });
        // Read after the write, because a section marked as failed may have dropped its table.
        restored.tables = fetchTableNames(target);
        return restored;
    });
    Outcome outcome;
    try {
        const Restored restored = co_await restoring;
        // The replaced text is a before side, so a cut is noted under the key that restoreRefusal
        // checks for that direction.
        if (!restored.current.whole)
            outcome.metadata.insert(u"beforeCut"_s, u"true"_s);
        outcome.replaced = restored.current.text;
        if (!self)
            throw DatabaseError(DatabaseErrorCode::refused, u"the database app is gone"_s);
        handle->tables = restored.tables;
    } catch (const std::exception& error) {
        throw std::runtime_error(errorText(error).toStdString());
    }
    emit openDatabasesChanged();
    // Without the database path in the metadata, restoreRefusal would turn away a snapshot made
    // from this outcome, and the restore itself could not be taken back.
    outcome.metadata.insert(u"database"_s, handle->path);
    // The activity title keeps only what follows the last slash: /data/sales.db::orders is shown
    // as "Restored sales.db::orders", with the full path as the detail.
    if (m_vmState)
        m_vmState->logActivity(VMActivityKind::fileModified, m_descriptor.id,
                               u"Restored "_s + snapshot.filePath.section(u'/', -1), handle->path);
    co_return outcome;
}

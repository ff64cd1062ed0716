/*
 * Opens SQLite databases for tool calls and the app's window, and runs queries, schema reads,
 * dumps and CSV imports on them. A name first passes m_guard, then becomes a DatabaseHandle in
 * m_databases, whose pool and table list are made on m_worker. The coroutines here give the worker
 * a copy of the handle or its path, so a pool in use outlasts the closing of its database. After a
 * wait on the worker they check through a QPointer that the object still exists before they touch
 * its members. Limits that are passed surface as DatabaseError.
 */
#include "vm/apps/database/VMDatabaseApp.h"

#include "core/AppSupportDirectory.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "storage/SqlitePool.h"
#include "vm/apps/database/DatabaseCsv.h"
#include "vm/apps/database/DatabaseStatements.h"
#include "vm/apps/database/DatabaseTempStorage.h"
#include "vm/apps/database/DatabaseWorker.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "workspace/EditSnapshotCapture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUuid>

#include <sqlite3.h>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// A value of one result column as the tools show it.
QString databaseCellText(sqlite3_stmt* statement, int column)
{
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return QString::number(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT: {
        const double value = sqlite3_column_double(statement, column);
        // Whole reals lose their fraction and exponent: 3.0 is shown as 3, while 2.5 and 1e15 take
        // the general form below. Under 1e15 the value fits a qint64 exactly. Infinity fails the
        // first test and so never reaches the cast.
        if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)
            return QString::number(qint64(value));
        return QString::number(value, 'g', QLocale::FloatingPointShortest);
    }
    case SQLITE_TEXT: {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        // Asked for after sqlite3_column_text, so the count belongs to the UTF-8 form that call
        // may have converted the value to.
        const int bytes = sqlite3_column_bytes(statement, column);
        if (bytes <= VMDatabaseApp::kCellKeptBytes)
            return QString::fromUtf8(text, bytes);
        // Cut where a character begins.
        int kept = VMDatabaseApp::kCellKeptBytes;
        // Bytes of the form 10xxxxxx continue a UTF-8 character. If the cut falls between the two
        // bytes of "é" (0xC3 0xA9), text[kept] is 0xA9, so the cut moves back one and leaves the
        // whole character out. Reading text[kept] is within the value because bytes is larger than
        // kept here.
        while (kept > 0 && (uchar(text[kept]) & 0xc0) == 0x80)
            --kept;
        return QString::fromUtf8(text, kept) + u"..."_s;
    }
    case SQLITE_BLOB:
        return u"<blob %1 bytes>"_s.arg(sqlite3_column_bytes(statement, column));
    default:
        return u"NULL"_s;
    }
}

// Looks in the main and the temporary schema, as a temp table is listed only in the latter. Names
// match without regard to ASCII case, as SQLite itself resolves them, and a view of that name does
// not count.
bool databaseTableExists(SqliteDatabase& db, const QString& table)
{
    SqliteStatement statement = db.prepare(
        u"SELECT 1 FROM sqlite_schema WHERE type='table' AND name = ?1 COLLATE NOCASE "
        "UNION ALL SELECT 1 FROM sqlite_temp_schema WHERE type='table' AND name = ?1 COLLATE NOCASE"_s);
    statement.bind(1, table);
    return statement.step();
}

const QString kDatabaseMissingTable = u"no such table"_s;

// The app's own files get the write-ahead log; another program's file is
// opened in its own journal mode, and read-only while nothing changes it,
// so that reading leaves it as it was (no mode switch, no log files).
// Every connection keeps its temporary files in the app's counted store,
// which lives as long as the last of them.
SqlitePoolOptions databasePoolOptions(bool own, bool readOnly, const std::shared_ptr<DatabaseTempStorage>& temp)
{
    SqlitePoolOptions options;
    options.maximumReaders = 2;
    options.restrictFilesToOwner = false;
    options.writeAheadLog = own;
    options.readOnly = readOnly;
    options.vfs = temp->vfsName();
    // The function's body does not use `temp`, but the capture must stay: it is what ties the
    // counting file layer to the lifetime of the pool's options.
    options.configureConnection = [temp](SqliteDatabase& db) { DatabaseStatements::harden(db); };
    return options;
}

// When the walk stopped at its entry limit, both numbers are only what was seen up to there.
struct FolderUse {
    qsizetype entries = 0;
    qint64 bytes = 0;
};

// The files and folders below `folder` and the bytes of its files, links
// not followed; the walk ends once it has passed `entryLimit`.
FolderUse folderUse(const QString& folder, qsizetype entryLimit)
{
    FolderUse use;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    // The count may reach entryLimit + 1, which lets a caller tell a folder past the limit from
    // one exactly at it: with a limit of 3 and ten entries, the walk ends at 4.
    while (it.hasNext() && use.entries <= entryLimit) {
        it.next();
        const QFileInfo info = it.fileInfo();
        ++use.entries;
        if (!info.isSymLink() && info.isFile())
            use.bytes += info.size();
    }
    return use;
}

QString byteText(qint64 bytes)
{
    return QLocale::c().formattedDataSize(bytes, 0);
}

// A CSV file's bytes, refused unread past `limit` bytes: it is read and
// parsed whole. `path` is the name the call gave.
QByteArray csvBytes(const QString& path, const QString& file, qint64 limit)
{
    QFile csv(file);
    if (!csv.open(QIODevice::ReadOnly))
        throw DatabaseError(DatabaseErrorCode::badArgs, u"Could not read %1: %2"_s.arg(path, csv.errorString()));
    const auto tooLarge = [&](qint64 size) {
        return DatabaseError(DatabaseErrorCode::refused,
                             u"Not imported: %1 holds %2 bytes, and an import reads at most %3 bytes. Split it into "
                             "smaller files."_s.arg(path)
                                 .arg(size)
                                 .arg(limit));
    };
    // The size is checked before a byte is read, so a huge file costs no memory. The check after
    // the read covers a file whose size was not the full story at this point.
    if (csv.size() > limit)
        throw tooLarge(csv.size());
    // One byte past the bound at most: a file that grew meanwhile is refused too.
    const QByteArray bytes = csv.read(limit + 1);
    if (csv.error() != QFileDevice::NoError)
        throw DatabaseError(DatabaseErrorCode::badArgs, u"Could not read %1: %2"_s.arg(path, csv.errorString()));
    if (bytes.size() > limit)
        throw tooLarge(bytes.size());
    return bytes;
}

}  // namespace

// MARK: construction

VMDatabaseApp::VMDatabaseApp(VMState* vmState, LinuxBridge* bridge, QString managedDirectory, QObject* parent)
    : QObject(parent),
      m_descriptor(*VMAppDescriptor::builtIn(u"database"_s)),
      m_vmState(vmState),
      m_bridge(bridge),
      m_guard(QDir::homePath(),
              managedDirectory.isEmpty() ? appSupportDirectory(u"v2/Databases"_s) : managedDirectory,
              appSupportRoot()),
      m_tempStorage(std::make_shared<DatabaseTempStorage>(m_limits.tempBytes)),
      m_worker(std::make_unique<DatabaseWorker>())
{
    QDir().mkpath(m_guard.managedDirectory());
}

// The temporary storage holds its own copy of its limit, so it has to be told; the other limits
// are read from m_limits when a call needs them. Databases already open past a lowered count stay
// open until the next open makes room.
void VMDatabaseApp::setLimits(const Limits& limits)
{
    m_limits = limits;
    m_tempStorage->setLimit(limits.tempBytes);
}

VMDatabaseApp::~VMDatabaseApp()
{
    // Before anything a statement running there reaches goes.
    m_worker->stop();
}

// MARK: state

void VMDatabaseApp::setActiveDBPath(const std::optional<QString>& path)
{
    if (path == m_activeDBPath)
        return;
    m_activeDBPath = path;
    emit activeDBPathChanged();
}

void VMDatabaseApp::setActiveDBPathText(const QString& path)
{
    setActiveDBPath(path.isEmpty() ? std::nullopt : std::optional<QString>(path));
}

// Falls back to the database opened first when no path is active, or when the active path names
// none that is open, for example after it was closed. Null means that nothing is open at all.
std::shared_ptr<VMDatabaseApp::DatabaseHandle> VMDatabaseApp::activeDatabase() const
{
    for (const auto& handle : m_databases) {
        if (m_activeDBPath && handle->path == *m_activeDBPath)
            return handle;
    }
    return m_databases.empty() ? nullptr : m_databases.front();
}

void VMDatabaseApp::setQueryEditorText(const QString& text)
{
    if (text == m_queryEditorText)
        return;
    m_queryEditorText = text;
    emit queryEditorTextChanged();
}

// An empty text clears the error. It is stored as no value, so setting an empty text twice emits
// the signal once at most.
void VMDatabaseApp::setLastErrorText(const QString& text)
{
    const std::optional<QString> value = text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    if (value == m_lastError)
        return;
    m_lastError = value;
    emit lastErrorChanged();
}

void VMDatabaseApp::setLastStatus(const QString& status)
{
    m_lastStatus = status;
    emit lastStatusChanged();
}

void VMDatabaseApp::setLastQueryResult(const QueryResult& result)
{
    m_lastQueryResult = result;
    emit lastQueryResultChanged();
}

// MARK: opening

QCoro::Task<std::shared_ptr<VMDatabaseApp::DatabaseHandle>> VMDatabaseApp::openDatabase(QString nameOrPath, bool create)
{
    // The path the guard returns is used from here on, not the name given: it is the key by which
    // open databases are found, so two spellings the guard resolves to one path share one handle.
    const DatabasePathGuard::Verdict verdict = m_guard.resolveDatabase(nameOrPath);
    if (!verdict.path) {
        qCWarning(lcVm, "db_open blocked: '%s': %s", qUtf8Printable(nameOrPath), qUtf8Printable(verdict.refusal));
        throw DatabaseError(DatabaseErrorCode::refused,
                            u"Refused to open '%1': %2. Open a database by bare name (kept in %3) or by an absolute "
                            "path inside the home folder."_s.arg(nameOrPath.trimmed(), verdict.refusal,
                                                                 m_guard.managedDirectory()));
    }
    const QString path = *verdict.path;
    // Called before and after the wait on the worker. It holds `path` by reference, which works
    // across the wait because both live in the coroutine's frame. A hit also counts as a use and
    // makes the database the active one.
    const auto opened = [this, &path]() -> std::shared_ptr<DatabaseHandle> {
        for (const auto& handle : m_databases) {
            if (handle->path == path) {
                handle->lastUse = ++m_uses;
                setActiveDBPath(path);
                return handle;
            }
        }
        return nullptr;
    };
    if (std::shared_ptr<DatabaseHandle> handle = opened())
        co_return handle;
    const bool own = m_guard.isManaged(path);
    const bool exists = QFileInfo::exists(path);
    // Only a path outside the managed folder needs `create` for a missing file. A missing managed
    // database is made either way, once admitNewManagedFile has found room for it.
    if (!own && !exists && !create)
        throw DatabaseError(DatabaseErrorCode::badArgs,
                            u"No database at %1. Create it with db_open first."_s.arg(path));
    if (own && !exists)
        admitNewManagedFile(path, nameOrPath.trimmed());
    // Before the open waits its turn: a statement running on the database
    // closed stops now, not when it ends.
    closeLeastUsedDatabases();
    if (own || !exists) {
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(folder))
            throw DatabaseError(DatabaseErrorCode::badArgs, u"Could not create the folder %1"_s.arg(folder));
    }
    auto handle = std::make_shared<DatabaseHandle>();
    handle->own = own;
    // Only the last suffix goes: "sales.v2.db" is named "sales.v2". A file called ".db" has
    // nothing left before its dot and is named "database".
    const QString name = QFileInfo(path).completeBaseName();
    handle->id = path;
    handle->path = path;
    handle->name = name.isEmpty() ? u"database"_s : name;
    // Opening reads the file's header and sets it up, and its tables are
    // read: another program may hold its lock, and it may hold any number.
    QPointer<VMDatabaseApp> self(this);
    // The job fills a copy, so `handle` is not written from the worker's thread. An existing file
    // outside the managed folder is opened read-only; resolveDatabase swaps in a writer when a
    // call needs one. The table list is read in the same job, so a file that is not a database
    // fails here, before it is listed as open.
    auto opening = m_worker->run([this, handle, options = databasePoolOptions(own, !own && exists, m_tempStorage)] {
        DatabaseHandle target = *handle;
        target.pool = std::make_shared<SqlitePool>(target.path, options);
        target.tables = fetchTableNames(target);
        return target;
    });
    DatabaseHandle target = co_await opening;
    if (!self)
        throw DatabaseError(DatabaseErrorCode::refused, u"the database app is gone"_s);
    // Another call may have opened it meanwhile: that one is kept.
    if (std::shared_ptr<DatabaseHandle> handle = opened())
        co_return handle;
    // The handle joins m_databases only after its pool and tables are in place, so code that walks
    // the list does not meet a half-opened database.
    handle->pool = std::move(target.pool);
    handle->tables = std::move(target.tables);
    // Others opened meanwhile may have taken the room.
    closeLeastUsedDatabases();
    handle->lastUse = ++m_uses;
    m_databases.push_back(handle);
    setActiveDBPath(path);
    emit openDatabasesChanged();
    if (m_vmState) {
        m_vmState->openWindow(m_descriptor.id, handle->name);
        m_vmState->logActivity(VMActivityKind::appOpened, m_descriptor.id, u"Opened database "_s + handle->name, {});
    }
    co_return handle;
}

QCoro::Task<std::shared_ptr<VMDatabaseApp::DatabaseHandle>> VMDatabaseApp::resolveDatabase(std::optional<QString> db,
                                                                                            bool forChange)
{
    std::shared_ptr<DatabaseHandle> handle;
    // An empty name counts as none and means the active database. For a named one, `forChange`
    // doubles as permission to create: a change may make a missing file outside the managed
    // folder, a read may not.
    if (db && !db->isEmpty()) {
        auto opening = openDatabase(*db, forChange);
        handle = co_await opening;
    } else {
        handle = activeDatabase();
    }
    if (!handle)
        throw DatabaseError(DatabaseErrorCode::badArgs, u"No database open. Call db_open first."_s);
    handle->lastUse = ++m_uses;
    // Another program's file gets a writer only once a call changes it,
    // still in its own journal mode; opening it runs statements, so there.
    if (forChange && handle->pool->isReadOnly()) {
        QPointer<VMDatabaseApp> self(this);
        auto opening = m_worker->run([path = handle->path, options = databasePoolOptions(handle->own, false, m_tempStorage)] {
            return std::make_shared<SqlitePool>(path, options);
        });
        std::shared_ptr<SqlitePool> writer = co_await opening;
        if (!self)
            throw DatabaseError(DatabaseErrorCode::refused, u"the database app is gone"_s);
        // A call that got there first gave it one already.
        if (handle->pool->isReadOnly())
            handle->pool = std::move(writer);
    }
    co_return handle;
}

void VMDatabaseApp::admitNewManagedFile(const QString& path, const QString& asked) const
{
    // The folders mkpath makes on the way count too: one deep name makes many.
    qsizetype adding = 1;
    // Climbs from the file's folder to the first one that exists, or to the root. If "a" is
    // missing, a/b/c.db adds the file, b and a, so 3 entries.
    for (QString folder = QFileInfo(path).absolutePath(); folder.size() > 1 && !QFileInfo::exists(folder);
         folder = QFileInfo(folder).absolutePath())
        ++adding;
    const FolderUse use = folderUse(m_guard.managedDirectory(), m_limits.managedEntries);
    // With a limit of 100 and 98 entries present, 2 more are admitted and 3 are refused. folderUse
    // stops one past the limit, which is enough for this comparison, but its byte count is
    // complete only when the walk was not cut, so the bytes are judged after this check.
    if (use.entries + adding > m_limits.managedEntries) {
        qCWarning(lcVm, "db_open refused: the databases folder is at its limit of %d entries", m_limits.managedEntries);
        throw DatabaseError(DatabaseErrorCode::refused,
                            u"Refused to create '%1': the app's databases folder (%2) holds at most %3 files and "
                            "folders, and a new database there would pass that. Open one of the databases already "
                            "there, or remove some of them."_s.arg(asked, m_guard.managedDirectory())
                                .arg(m_limits.managedEntries));
    }
    // This only asks whether the folder is full already, as a new file's final size is not known.
    // How far a database may grow is bounded by limitGrowth when it is written.
    if (use.bytes >= m_limits.managedBytes) {
        qCWarning(lcVm, "db_open refused: the databases folder is at its limit of %lld bytes",
                  qlonglong(m_limits.managedBytes));
        throw DatabaseError(DatabaseErrorCode::refused,
                            u"Refused to create '%1': the app's databases folder (%2) holds at most %3, and its "
                            "databases fill that already. Remove some of them first."_s.arg(
                                asked, m_guard.managedDirectory(), byteText(m_limits.managedBytes)));
    }
}

// Makes room for one more database: the loop runs while the count is at the limit, so with a limit
// of 4 and 4 open, one is closed. The active database is spared. If it is the only one open and
// the limit is 1, nothing can go, the loop ends and the new one is opened beside it.
void VMDatabaseApp::closeLeastUsedDatabases()
{
    const std::shared_ptr<DatabaseHandle> active = activeDatabase();
    while (m_databases.size() >= size_t(std::max(1, m_limits.openDatabases))) {
        auto oldest = m_databases.end();
        // Picks the handle with the smallest lastUse. m_uses only counts up, so a smaller number
        // means an earlier use, without any clock.
        for (auto it = m_databases.begin(); it != m_databases.end(); ++it) {
            if (*it != active && (oldest == m_databases.end() || (*it)->lastUse < (*oldest)->lastUse))
                oldest = it;
        }
        if (oldest == m_databases.end())
            break;
        // A statement running on it is interrupted; a call still working
        // on it keeps its pool until it ends; naming it again opens it again.
        qCInfo(lcVm, "VMDatabaseApp: closed %s, the least recently used of %d open databases",
               qUtf8Printable((*oldest)->name), int(m_databases.size()));
        // The pool's address is the owner that Running was given, so a statement on another
        // database is left alone. It has to come before the erase, which makes `oldest` invalid
        // and may drop the last hold on the handle.
        m_worker->interrupt((*oldest)->pool.get());
        m_databases.erase(oldest);
        emit openDatabasesChanged();
    }
}

// Turns the room left in the managed folder into a page limit for this connection, so that SQLite
// itself fails a write that would outgrow it. The limit belongs to the connection and the folder
// changes, so it is worked out again before a write. Databases outside the managed folder have no
// such bound.
void VMDatabaseApp::limitGrowth(SqliteDatabase& db, const DatabaseHandle& handle) const
{
    if (!handle.own)
        return;
    // The walk goes on to four times the entry limit because a database may have -wal, -shm and
    // -journal files beside it. Stopping sooner could miss bytes and grant too much room.
    const FolderUse use = folderUse(m_guard.managedDirectory(), qsizetype(m_limits.managedEntries) * 4);
    qint64 mine = 0;
    // This database's own files are taken out of the folder's total, since the page limit covers
    // its whole size and not just its growth. With 1000000 bytes allowed, 700000 used and 300000
    // of them its own, the others hold 400000 and the room is 600000; at 4096 bytes a page that is
    // 146 pages.
    for (const QString& suffix : {QString(), u"-wal"_s, u"-shm"_s, u"-journal"_s}) {
        const QFileInfo info(handle.path + suffix);
        if (!info.isSymLink() && info.isFile())
            mine += info.size();
    }
    SqliteStatement pageSize = db.prepare(u"PRAGMA page_size"_s);
    // The floor of 512, SQLite's smallest page size, also keeps the division below from meeting a
    // zero.
    const qint64 page = pageSize.step() ? std::max<qint64>(512, pageSize.int64(0)) : 4096;
    const qint64 room = std::max<qint64>(0, m_limits.managedBytes - (use.bytes - mine));
    // SQLite keeps a file larger than this as it is; only growing it fails.
    db.execute(u"PRAGMA max_page_count = %1"_s.arg(std::max<qint64>(1, room / page)));
}

// Called after an SQL error to learn whether the temporary storage caused it: it throws only when
// the refusal count has moved since the last look. With 2 seen and 3 now, it stores 3 and throws;
// another error at 3 returns and keeps its own message. The exchange does both in one step, so one
// refusal is not reported twice.
void VMDatabaseApp::throwIfTempBoundStopped(const QString& tool) const
{
    const quint64 refusals = m_tempStorage->refusals();
    if (m_tempRefusalsSeen.exchange(refusals) == refusals)
        return;
    throw DatabaseError(DatabaseErrorCode::refused,
                        u"%1 stopped: the statement needed more than %2 of temporary storage (a sort, grouping, "
                        "DISTINCT, materialised subquery, temp table or WITH RECURSIVE that makes too many rows). "
                        "Narrow it with WHERE or LIMIT, or let an index do the ordering."_s
                            .arg(tool, byteText(m_limits.tempBytes)));
}

// Must be called while an exception is being handled, because the bare throw picks up the current
// one; without one the program would end. It does not return normally: the caller gets either a
// DatabaseError or the original exception.
void VMDatabaseApp::rethrowWriteFailure(const DatabaseHandle& handle) const
{
    try {
        throw;
    } catch (const SqliteError& error) {
        // Asked first because a full temporary store and a full database both end in SQLITE_FULL.
        // Only when no temporary write was refused can the code be put down to the page limit from
        // limitGrowth.
        throwIfTempBoundStopped(u"db_exec"_s);
        if (error.code() != SQLITE_FULL || !handle.own)
            throw;
        throw DatabaseError(DatabaseErrorCode::refused,
                            u"Not written: the app's databases folder (%1) holds at most %2, and this change would "
                            "grow %3 past that. Nothing of it was kept."_s.arg(m_guard.managedDirectory(),
                                                                            byteText(m_limits.managedBytes),
                                                                            handle.name));
    }
}

// Runs SQL on the calling thread and may wait there, so openDatabase and importCSV call it inside
// their worker jobs and put the list on the shared handle afterwards.
QStringList VMDatabaseApp::fetchTableNames(const DatabaseHandle& handle) const
{
    return handle.pool->read([](SqliteDatabase& db) {
        QStringList names;
        SqliteStatement statement = db.prepare(
            u"SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"_s);
        while (statement.step()) {
            if (!statement.isNull(0))
                names.append(statement.text(0));
        }
        return names;
    });
}

// MARK: queries

QString VMDatabaseApp::editorToolName(const QString& sql)
{
    const QString first = sql.trimmed().toUpper().section(QRegularExpression(u"\\s+"_s), 0, 0);
    static const QStringList reads = {u"SELECT"_s, u"WITH"_s, u"PRAGMA"_s, u"EXPLAIN"_s};
    return reads.contains(first) ? u"db_query"_s : u"db_exec"_s;
}

// The keyword is a first, cheap test that gives a clear message. It does not prove that a
// statement only reads, so readQuery asks SQLite again once the statement is prepared. `refuse` is
// shared by both tests and refers to `keyword` here, which is fine as readQuery returns before
// this method does.
VMDatabaseApp::QueryResult VMDatabaseApp::runQuery(const QString& sql, const DatabaseHandle& handle) const
{
    static const QStringList reads = {u"SELECT"_s, u"PRAGMA"_s, u"EXPLAIN"_s, u"WITH"_s, u"VALUES"_s};
    const QString keyword = DatabaseStatements::firstKeyword(sql);
    auto refuse = [&] {
        return DatabaseError(DatabaseErrorCode::badArgs,
                             u"db_query only allows SELECT, PRAGMA, EXPLAIN, and WITH statements. "
                             "Use db_exec for mutations. Got: "_s
                                 + (keyword.isEmpty() ? u"(empty)"_s : keyword));
    };
    if (!reads.contains(keyword))
        throw refuse();
    try {
        return readQuery(sql, handle, refuse);
    } catch (const SqliteError&) {
        // Replaces the error when a temporary write was refused since the last look; otherwise it
        // returns and the original error goes on.
        throwIfTempBoundStopped(u"db_query"_s);
        throw;
    }
}

VMDatabaseApp::QueryResult VMDatabaseApp::readQuery(const QString& sql, const DatabaseHandle& handle,
                                                    const std::function<DatabaseError()>& refuse) const
{
    return handle.pool->read([&](SqliteDatabase& db) {
        // Must live as long as the steps below: while it exists, closing the database or
        // cancelling the call can interrupt the connection. Its constructor throws if the call was
        // cancelled before this point, so no statement is prepared then.
        const DatabaseWorker::Running running(*m_worker, db.handle(), handle.pool.get());
        QueryResult result;
        bool rest = false;
        DatabaseStatements::firstStatement(db.handle(), sql, m_limits.statementSteps, &rest, [&](sqlite3_stmt* statement,
                                                                         const DatabaseStatements::Effects&) {
            // Relies on `rest` being filled in before this function is called. Throwing here means
            // that not even the first statement is stepped, so "SELECT 1; SELECT 2" gives no
            // partial answer.
            if (rest)
                throw DatabaseError(DatabaseErrorCode::badArgs,
                                    u"db_query runs exactly one statement; remove what follows the first one "
                                    "(or use db_exec)."_s);
            // Catches what the keyword lets through: "WITH x AS (SELECT 1) DELETE FROM t" starts
            // with WITH but changes the database.
            if (!sqlite3_stmt_readonly(statement))
                throw refuse();
            const int columns = sqlite3_column_count(statement);
            qsizetype held = 0;
            for (;;) {
                const int code = sqlite3_step(statement);
                if (code == SQLITE_DONE)
                    break;
                if (code != SQLITE_ROW)
                    throw SqliteError(code, QString::fromUtf8(sqlite3_errmsg(db.handle())));
                // Tested with one further row already fetched, so a result of exactly
                // kQueryRowLimit rows ends at SQLITE_DONE and is not marked as truncated.
                if (result.rows.size() == kQueryRowLimit) {
                    result.truncated = true;
                    break;
                }
                QStringList row;
                row.reserve(columns);
                for (int column = 0; column < columns; ++column) {
                    row.append(databaseCellText(statement, column));
                    held += row.last().size();
                }
                result.rows.append(row);
                // Bounds memory where few rows carry long texts. The row that passes the bound is
                // kept, so the total may go over by up to one row.
                if (held > kQueryHeldCharacters) {
                    result.truncated = true;
                    break;
                }
            }
            // Names are filled in only when there are rows. markdownTable takes an empty column
            // list as "(no rows)", so this link must be kept if either side changes.
            if (!result.rows.isEmpty()) {
                for (int column = 0; column < columns; ++column)
                    result.columns.append(
                        QString::fromUtf8(sqlite3_column_name(statement, column)).left(kCellKeptBytes));
            }
        });
        return result;
    });
}

QString VMDatabaseApp::markdownTable(const QueryResult& result)
{
    if (result.columns.isEmpty())
        return u"(no rows)"_s;
    // Keeps kCellWidthLimit - 3 characters and adds three dots, so a cut cell is no wider than the
    // limit and still lines up with the widths below.
    auto cut = [](const QString& text) {
        return text.size() <= kCellWidthLimit ? text : RedactedPreview::left(text, kCellWidthLimit - 3) + u"..."_s;
    };
    QList<qsizetype> widths;
    for (int i = 0; i < result.columns.size(); ++i) {
        qsizetype width = result.columns.at(i).size();
        for (const QStringList& row : result.rows) {
            // A long cell counts as the limit only, because it is shown cut. Rows shorter than the
            // header are passed over for the columns they lack.
            if (i < row.size())
                width = std::max(width, std::min<qsizetype>(row.at(i).size(), kCellWidthLimit));
        }
        widths.append(width);
    }
    auto line = [&](const QStringList& cells) {
        QStringList rendered;
        for (int i = 0; i < cells.size() && i < widths.size(); ++i)
            rendered.append(cut(cells.at(i)).leftJustified(widths.at(i), u' '));
        return u"| "_s + rendered.join(u" | "_s) + u" |"_s;
    };
    QStringList lines{line(result.columns)};
    QStringList separators;
    for (qsizetype width : widths)
        separators.append(QString(width, u'-'));
    lines.append(line(separators));
    // The 2 stands for the line breaks after the header and the separator; each row below adds 1
    // for its own. Rows are shown whole or not at all, and the closing note is not counted.
    qsizetype size = lines.first().size() + lines.last().size() + 2;
    qsizetype shown = 0;
    for (const QStringList& row : result.rows) {
        QString text = line(row);
        size += text.size() + 1;
        if (size > kQueryTextLimit)
            break;
        lines.append(std::move(text));
        ++shown;
    }
    // Rows left out of the text are reported before a truncated query, because the reader sees
    // only `shown` rows, whatever the query fetched. With nothing left out the note reads "(1
    // row)" or "(2 rows)", or says that the query itself was cut.
    if (shown < result.rows.size())
        lines.append(u"(cut to %1 rows: an answer holds at most %2 characters; select fewer columns or rows)"_s
                         .arg(shown)
                         .arg(kQueryTextLimit));
    else if (result.truncated)
        lines.append(u"(truncated to %1 rows)"_s.arg(result.rows.size()));
    else
        lines.append(u"(%1 row%2)"_s.arg(result.rows.size()).arg(result.rows.size() == 1 ? QString() : u"s"_s));
    return lines.join(u'\n');
}

// MARK: schema and dumps

QString VMDatabaseApp::describeSchema(const DatabaseHandle& handle) const
{
    return handle.pool->read([&](SqliteDatabase& db) { return schemaText(db, handle.name, handle.path); });
}

QString VMDatabaseApp::schemaText(SqliteDatabase& db, const QString& name, const QString& path)
{
    struct Object {
        QString name;
        std::optional<QString> sql;
    };
    // The objects are collected first, so the statement that lists them has run to its end before
    // table_info is asked about each.
    QList<Object> objects;
    SqliteStatement statement = db.prepare(
        u"SELECT name, sql FROM sqlite_master WHERE type IN ('table','view') AND name NOT LIKE 'sqlite_%' ORDER BY name"_s);
    while (statement.step())
        objects.append({statement.isNull(0) ? u"?"_s : statement.text(0), statement.optionalText(1)});
    if (objects.isEmpty())
        return u"(empty database \u2014 no tables yet)"_s;
    QStringList lines{u"Database: "_s + name + u" ("_s + path + u")"_s, QString()};
    for (const Object& object : objects) {
        lines.append(u"Table: "_s + object.name);
        try {
            QString quoted = object.name;
            quoted.replace(u'\'', u"''"_s);
            SqliteStatement columns = db.prepare(u"PRAGMA table_info('"_s + quoted + u"')"_s);
            while (columns.step()) {
                // cid, name, type, notnull, dflt_value, pk
                QString entry = u"  - "_s + (columns.isNull(1) ? u"?"_s : columns.text(1)) + u' '
                                + (columns.isNull(2) ? QString() : columns.text(2));
                if (columns.int64(3) == 1)
                    entry += u" NOT NULL"_s;
                if (columns.int64(5) == 1)
                    entry += u" PRIMARY KEY"_s;
                lines.append(entry);
            }
        } catch (const SqliteError&) {
        }
        if (object.sql)
            lines.append(u"  SQL: "_s + *object.sql);
        lines.append(QString());
    }
    return lines.join(u'\n');
}

// Makes any name usable as an identifier, which SQL cannot take as a bound parameter. Inner quotes
// are doubled, so a"b becomes "a""b" and cannot end the identifier early.
QString VMDatabaseApp::quotedName(const QString& name)
{
    QString doubled = name;
    doubled.replace(u'"', u"\"\""_s);
    return u'"' + doubled + u'"';
}

// Reports SQL failures in the returned text, marked [DUMP_FAILED], and does not throw them. The
// flag beside the text differs: true for a table that does not exist, where there are no rows to
// miss, and false when reading it failed.
VMDatabaseApp::TableDump VMDatabaseApp::dumpTable(SqliteDatabase& db, const QString& table)
{
    TableDump dump;
    try {
        if (!databaseTableExists(db, table))
            return {u"[DUMP_FAILED] table dump failed for '%1': %2: %1"_s.arg(table, kDatabaseMissingTable), true};
        // One row past the limit tells a whole dump from a cut one.
        SqliteStatement statement =
            db.prepare(u"SELECT * FROM "_s + quotedName(table) + u" LIMIT %1"_s.arg(kDumpRowLimit + 1));
        QJsonArray rows;
        while (statement.step()) {
            // Reached with a further row only if the table has more than kDumpRowLimit rows. That
            // extra row is not added; it only clears `whole`.
            if (rows.size() == kDumpRowLimit) {
                dump.whole = false;
                break;
            }
            // Typed, so that a restore puts back the same values: integers
            // and reals as numbers, NULL as null, blobs in Base64.
            QJsonObject row;
            for (int column = 0; column < statement.columnCount(); ++column) {
                const QVariant value = statement.value(column);
                QJsonValue json;
                switch (value.typeId()) {
                case QMetaType::LongLong:
                case QMetaType::Int:
                    json = QJsonValue(value.toLongLong());
                    break;
                case QMetaType::Double:
                    // JSON has no number for infinity, so it is written as an object, {"$real":
                    // "inf"} or {"$real": "-inf"}, which cannot be mistaken for a text value.
                    json = std::isfinite(value.toDouble())
                               ? QJsonValue(value.toDouble())
                               : QJsonValue(QJsonObject{{u"$real"_s, value.toDouble() > 0 ? u"inf"_s : u"-inf"_s}});
                    break;
                case QMetaType::QByteArray:
                    // The bytes 01 02 become {"$blob": "AQI="}. The wrapping object keeps a blob
                    // apart from a text that happens to look like Base64.
                    json = QJsonObject{{u"$blob"_s, QString::fromLatin1(value.toByteArray().toBase64())}};
                    break;
                case QMetaType::QString:
                    json = value.toString();
                    break;
                default:
                    json = QJsonValue::Null;
                    break;
                }
                row.insert(statement.columnName(column), json);
            }
            rows.append(row);
        }
        dump.text = QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Indented)).trimmed();
    } catch (const SqliteError& error) {
        return {u"[DUMP_FAILED] table dump failed for '%1': %2"_s.arg(table, error.message()), false};
    }
    // A text cut here is no longer valid JSON, so `whole` must be false even when all rows were
    // read.
    if (dump.text.size() > kDumpTextLimit) {
        dump.text = RedactedPreview::left(dump.text, kDumpTextLimit) + u"\n... (truncated)"_s;
        dump.whole = false;
    }
    return dump;
}

// MARK: CSV

QCoro::Task<QString> VMDatabaseApp::resolveCSVPath(QString path, bool* downloaded)
{
    *downloaded = false;
    const QString p = path.trimmed();
    if (p.isEmpty())
        throw DatabaseError(DatabaseErrorCode::badArgs, u"CSV path is empty"_s);
    // A file on the host wins over one of the same name in the guest. If hostCSVFile throws for a
    // refused host file, the guest is not tried.
    if (const std::optional<QString> host = hostCSVFile(p))
        co_return *host;
    if (!m_bridge)
        throw DatabaseError(DatabaseErrorCode::badArgs, u"The Linux workspace is not available to fetch %1"_s.arg(p));
    QString guestPath = p;
    // "~/data.csv" becomes the relative path "data.csv", and "~" alone becomes an empty one.
    if (guestPath == u"~"_s || guestPath.startsWith(u"~/"_s))
        guestPath = guestPath.mid(2);
    // Guest root can offer any size: the copy stops at the import's bound.
    auto fetching = m_bridge->downloadFile(guestPath, m_limits.csvBytes);
    // `downloaded` is set only after this wait succeeds. If the download throws, it stays false,
    // and the caller does not try to remove a copy it never received.
    QString copy = co_await fetching;
    *downloaded = true;
    co_return copy;
}

// Has three outcomes: a path when the guard accepts it and it is a file, no value when the name
// should be looked for in the guest, and an exception when the guard refuses an existing file
// inside the home folder.
std::optional<QString> VMDatabaseApp::hostCSVFile(const QString& path) const
{
    const QString p = path.trimmed();
    if (p.startsWith(u'/') || p.startsWith(u'~')) {
        const QString host = m_guard.expandedHome(p);
        if (host.startsWith(u'/')) {
            const DatabasePathGuard::Verdict verdict = m_guard.check(host);
            if (verdict.path && QFileInfo(*verdict.path).isFile())
                return verdict.path;
            // A host file the guard refuses is never read; a path outside
            // home names a guest file.
            if (!verdict.path && !verdict.outsideHome && QFileInfo::exists(host)) {
                qCWarning(lcVm, "db_import_csv blocked: '%s': %s", qUtf8Printable(p), qUtf8Printable(verdict.refusal));
                throw DatabaseError(DatabaseErrorCode::refused,
                                    u"Refused to read '%1': %2."_s.arg(p, verdict.refusal));
            }
        }
    } else if (!p.isEmpty()) {
        // A relative name is looked up beside the managed folder, not in it: with
        // .../v2/Databases, "sales.csv" means .../v2/sales.csv. A refusal here gives no value and
        // no error, so the name is then tried in the guest.
        const QString below = QFileInfo(m_guard.managedDirectory()).absolutePath() + u'/' + p;
        const DatabasePathGuard::Verdict verdict = m_guard.check(below);
        if (verdict.path && QFileInfo(*verdict.path).isFile())
            return verdict.path;
    }
    return std::nullopt;
}

QCoro::Task<VMDatabaseApp::ImportOutcome> VMDatabaseApp::importCSV(QString path, QString table,
                                                                   std::shared_ptr<DatabaseHandle> handle,
                                                                   CancelToken cancel)
{
    bool downloaded = false;
    auto locating = resolveCSVPath(path, &downloaded);
    const QString file = co_await locating;
    // The guest's copy is ours alone and goes as soon as the import is over.
    const auto removeCopy = qScopeGuard([&] {
        if (downloaded)
            QFile::remove(file);
    });
    // Taken before the job starts, as the app may go while it runs. The job gets its own copies of
    // the handle and limits, so closing the database meanwhile does not take the pool from under
    // it.
    QPointer<VMDatabaseApp> self(this);
    // Read, parsed and written on the worker, the table read there before
    // and after: a file of the guest's is as large as the bound lets it be.
    auto writing = m_worker->run([this, target = *handle, path, file, table, limit = m_limits.csvBytes,
                                  fields = m_limits.csvFields] {
        // Held whole, then as its fields: past either bound it is refused.
        const DatabaseCsv::Table csv = DatabaseCsv::parse(QString::fromUtf8(csvBytes(path, file, limit)), fields);
        // A table cut at the field limit is refused whole, before any SQL runs, so no partial
        // import is written.
        if (csv.cut)
            throw DatabaseError(DatabaseErrorCode::refused,
                                u"Not imported: %1 holds more than %2 fields, the most an import reads. Split it "
                                "into smaller files."_s.arg(path)
                                    .arg(fields));
        if (csv.header.isEmpty())
            throw DatabaseError(DatabaseErrorCode::badArgs, u"CSV has no header row"_s);
        ImportOutcome outcome;
        outcome.rows = int(csv.rows.size());
        outcome.columns = DatabaseCsv::columnNames(csv.header);
        const QStringList& names = outcome.columns;
        QStringList types;
        // A column's type is inferred from the first kCsvSampleRows rows. Rows too short to have
        // the column add nothing to its sample. A later value that does not fit the type is still
        // imported, as text.
        for (int i = 0; i < names.size(); ++i) {
            QStringList sample;
            for (int r = 0; r < csv.rows.size() && r < kCsvSampleRows; ++r) {
                if (i < csv.rows.at(r).size())
                    sample.append(csv.rows.at(r).at(i));
            }
            types.append(DatabaseCsv::inferColumnType(sample));
        }
        QStringList definitions;
        QStringList marks;
        for (int i = 0; i < names.size(); ++i) {
            definitions.append(quotedName(names.at(i)) + u' ' + types.at(i));
            marks.append(u"?"_s);
        }
        // An existing table is kept and the rows are added to it, with its own column types. The
        // INSERT names no columns, so values go in by position, and SQLite refuses to prepare it
        // if the table has a different number of columns.
        const QString create =
            u"CREATE TABLE IF NOT EXISTS "_s + quotedName(table) + u" ("_s + definitions.join(u", "_s) + u")"_s;
        const QString insert = u"INSERT INTO "_s + quotedName(table) + u" VALUES ("_s + marks.join(u", "_s) + u")"_s;
        target.pool->write([&](SqliteDatabase& db) {
            const DatabaseWorker::Running running(*m_worker, db.handle(), target.pool.get());
            // The order matters: the state before is captured ahead of CREATE TABLE, so a table
            // made by this import is not in it, and the growth limit is set before the first
            // change. The state after is read on the same connection, once the last row is in.
            outcome.before = capturedTables(db, {table});
            limitGrowth(db, target);
            db.execute(create);
            SqliteStatement statement = db.prepare(insert);
            for (const QStringList& row : csv.rows) {
                for (int i = 0; i < names.size(); ++i) {
                    // The loop runs over the columns, not the row: a row with too few cells gets
                    // NULL for the rest, and cells beyond the header are ignored.
                    const QString raw = i < row.size() ? row.at(i) : QString();
                    const QString trimmed = raw.trimmed();
                    QVariant value = raw;
                    bool ok = false;
                    // Blank cells become NULL in any column. In an INTEGER column " 42 " is stored
                    // as 42, while "4x" does not convert and stays as the text it was. Text keeps
                    // its outer spaces, because `value` starts as the untrimmed cell.
                    if (trimmed.isEmpty()) {
                        value = QVariant();
                    } else if (types.at(i) == u"INTEGER"_s) {
                        const qint64 number = trimmed.toLongLong(&ok);
                        if (ok)
                            value = number;
                    } else if (types.at(i) == u"REAL"_s) {
                        // Reads with the C locale, so 1.5 means the same whatever the user's
                        // number format is.
                        const double number = QLocale::c().toDouble(trimmed, &ok);
                        if (ok)
                            value = number;
                    }
                    statement.bind(i + 1, value);
                }
                statement.run();
                // SQLite does not accept new values for a statement that has been stepped and not
                // reset, so this must come before the next row's bind.
                statement.reset();
            }
            outcome.after = capturedTables(db, {table});
        });
        outcome.tables = fetchTableNames(target);
        return outcome;
    }, cancel);
    std::optional<ImportOutcome> outcome;
    try {
        ImportOutcome done = co_await writing;
        outcome = std::move(done);
    } catch (const SqliteError&) {
        // If the app is gone, the raw error goes on, as rethrowWriteFailure reads members.
        // Otherwise that method always throws, so the code after the catch runs only with
        // `outcome` set. A DatabaseError from the job is not caught here and passes as it is.
        if (!self)
            throw;
        rethrowWriteFailure(*handle);
    }
    if (!self)
        throw DatabaseError(DatabaseErrorCode::refused, u"the database app is gone"_s);
    // The shared handle gets its new table list here, after the wait, and the signal follows so
    // that listeners read the list with the imported table in it.
    handle->tables = outcome->tables;
    emit openDatabasesChanged();
    co_return *outcome;
}

// The app's own error types are tried first, as they carry their message as a QString; other
// exceptions have only what().
QString VMDatabaseApp::errorText(const std::exception& error)
{
    if (const auto* database = dynamic_cast<const DatabaseError*>(&error))
        return database->message();
    if (const auto* sqlite = dynamic_cast<const SqliteError*>(&error))
        return sqlite->message();
    return QString::fromUtf8(error.what());
}

// MARK: QML

QVariantList VMDatabaseApp::openDatabaseList() const
{
    QVariantList list;
    for (const auto& handle : m_databases)
        list.append(QVariantMap{{u"id"_s, handle->id}, {u"name"_s, handle->name}, {u"path"_s, handle->path},
                                {u"tables"_s, handle->tables}});
    return list;
}

// Uses the same choice as activeDatabase, so the window may show the first open database even when
// no path is active. An empty map means none is open.
QVariantMap VMDatabaseApp::activeDatabaseMap() const
{
    const std::shared_ptr<DatabaseHandle> active = activeDatabase();
    if (!active)
        return {};
    return {{u"name"_s, active->name}, {u"path"_s, active->path}, {u"tables"_s, active->tables}};
}

QVariantMap VMDatabaseApp::lastQueryResultMap() const
{
    if (!m_lastQueryResult)
        return {};
    QVariantList rows;
    for (const QStringList& row : m_lastQueryResult->rows)
        rows.append(row);
    return {{u"columns"_s, m_lastQueryResult->columns}, {u"rows"_s, rows},
            {u"truncated"_s, m_lastQueryResult->truncated}};
}

void VMDatabaseApp::readActiveSchema()
{
    runDetached(readSchemaForWindow(), lcVm, u"VMDatabaseApp: schema"_s);
}

QCoro::Task<void> VMDatabaseApp::readSchemaForWindow()
{
    // Numbers the reads so that only the latest sets the schema. If read 1 is still waiting when
    // read 2 starts, read 1 finds m_schemaReads at 2 when it resumes and drops its result. With no
    // database active the text stays empty, which clears the old schema.
    const quint64 read = ++m_schemaReads;
    const std::shared_ptr<DatabaseHandle> active = activeDatabase();
    QString schema;
    if (active) {
        QPointer<VMDatabaseApp> self(this);
        auto describing = m_worker->run([this, target = *active] {
            try {
                return describeSchema(target);
            } catch (const std::exception&) {
                return u"(failed to read schema)"_s;
            }
        });
        // The function inside the job already handles a failed schema read. This catch is for
        // errors raised before it runs, such as the worker having stopped.
        try {
            schema = co_await describing;
        } catch (const std::exception&) {
            schema = u"(failed to read schema)"_s;
        }
        if (!self)
            co_return;
    }
    // A later read, of the database made active meanwhile, has the last word.
    if (read != m_schemaReads || schema == m_activeSchema)
        co_return;
    m_activeSchema = schema;
    emit activeSchemaChanged();
}

void VMDatabaseApp::openFromWindow(const QString& nameOrPath)
{
    runDetached(openForWindow(nameOrPath), lcVm, u"VMDatabaseApp: open"_s);
}

QCoro::Task<void> VMDatabaseApp::openForWindow(QString name)
{
    // Spaces and tabs only: a line break typed into the name stays.
    while (!name.isEmpty() && (name.front() == u' ' || name.front() == u'\t'))
        name.remove(0, 1);
    while (!name.isEmpty() && (name.back() == u' ' || name.back() == u'\t'))
        name.chop(1);
    // The signal goes out for an empty name too, with an empty message as on success, so a
    // listener waiting for the end of the open gets its answer.
    if (name.isEmpty()) {
        emit openedFromWindow({});
        co_return;
    }
    QPointer<VMDatabaseApp> self(this);
    QString message;
    try {
        auto opening = openDatabase(name);
        co_await opening;
    } catch (const std::exception& error) {
        message = errorText(error);
    }
    if (!self)
        co_return;
    // A failure goes out twice: as the app's last error, and with the signal for the window that
    // asked. An earlier error is not cleared by a successful open.
    if (!message.isEmpty())
        setLastErrorText(message);
    emit openedFromWindow(message);
}

void VMDatabaseApp::runEditorSQL()
{
    const QString text = m_queryEditorText.trimmed();
    if (text.isEmpty())
        return;
    // Checked here so that the window gets a short error at once and no tool call is started.
    if (!activeDatabase()) {
        setLastErrorText(u"No database open"_s);
        return;
    }
    // The editor's text is run as a tool call with a fresh id, through the same execute as other
    // calls, so the tool chosen by editorToolName decides what the statement may do.
    ToolCall call;
    call.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    call.name = editorToolName(text);
    call.arguments.insert(u"sql"_s, ToolValue::string(text));
    runDetached(execute(call, {}), lcVm, u"VMDatabaseApp: run"_s);
}

void VMDatabaseApp::selectTable(const QString& path, const QString& table)
{
    // The path and the text must be set before the run, as runEditorSQL reads the active database
    // and the editor's text. For a table named my "x" the text is SELECT * FROM "my ""x""" LIMIT
    // 100;, and it replaces what was in the editor.
    setActiveDBPath(path);
    setQueryEditorText(u"SELECT * FROM "_s + quotedName(table) + u" LIMIT 100;"_s);
    runEditorSQL();
}

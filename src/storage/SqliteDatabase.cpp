/*
 * Wraps SQLite connections, prepared statements, nested transactions and schema migrations,
 * turning SQLite result codes into SqliteError exceptions. A SqliteDatabase hands out move-only
 * SqliteStatement objects; callers bind values, step through rows and read columns, and the
 * destructor finalizes the statement or returns it to the connection's idle list for reuse.
 * Transactions nest through savepoints, counted in m_savepointDepth. SqliteMigrator builds on all
 * of this to run the registered steps that a file has not recorded yet. Dates are stored as UTC
 * text, written and read by the two functions at the end.
 */
#include "storage/SqliteDatabase.h"

#include "core/AppSupportDirectory.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QTimeZone>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <thread>

// m_what is encoded from m_message and not from the moved-from parameter, so m_message has to be
// declared before it.
SqliteError::SqliteError(int code, QString message)
    : m_code(code), m_message(std::move(message)), m_what(m_message.toUtf8())
{
}

namespace {

[[noreturn]] void throwError(sqlite3* db, int code, const QString& context = {})
{
    // sqlite3_errmsg describes the latest call on the connection, so throw before making another
    // call on it. Without a connection only the general text for the code is available.
    QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(code));
    if (!context.isEmpty())
        message = context + QStringLiteral(": ") + message;
    throw SqliteError(code, message);
}

} // namespace

// MARK: statement

SqliteStatement::SqliteStatement(sqlite3* db, sqlite3_stmt* statement, SqliteDatabase* cache)
    : m_db(db), m_statement(statement), m_cache(cache)
{
}

// The source is left with null pointers, so its destructor finalizes a null statement, which
// SQLite ignores.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)),
      m_statement(std::exchange(other.m_statement, nullptr)),
      m_cache(std::exchange(other.m_cache, nullptr))
{
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept
{
    if (this != &other) {
        // The statement held so far has to go before its pointer is overwritten. Without the
        // self-assignment test, this would give away the very statement being assigned.
        release();
        m_db = std::exchange(other.m_db, nullptr);
        m_statement = std::exchange(other.m_statement, nullptr);
        m_cache = std::exchange(other.m_cache, nullptr);
    }
    return *this;
}

SqliteStatement::~SqliteStatement()
{
    release();
}

// A cached statement goes back to its database, which therefore has to outlive it; any other is
// finalized here. Clearing the pointer makes a second call harmless.
void SqliteStatement::release() noexcept
{
    if (m_cache && m_statement)
        m_cache->takeBack(m_statement);
    else
        sqlite3_finalize(m_statement);
    m_statement = nullptr;
}

void SqliteStatement::check(int resultCode) const
{
    if (resultCode != SQLITE_OK)
        throwError(m_db, resultCode);
}

// The name includes its prefix character, as in ":id". SQLite numbers parameters from 1, which
// leaves 0 to mean that the name was not found.
int SqliteStatement::parameterIndex(const char* name) const
{
    const int index = sqlite3_bind_parameter_index(m_statement, name);
    if (index == 0)
        throw SqliteError(SQLITE_RANGE, QStringLiteral("no parameter named %1").arg(QString::fromUtf8(name)));
    return index;
}

// The bind overloads return the statement so that calls can be chained. SQLite refuses to bind
// while a statement is partway through its rows, so call reset before binding again.
SqliteStatement& SqliteStatement::bind(int index, std::nullptr_t)
{
    check(sqlite3_bind_null(m_statement, index));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, bool value)
{
    return bind(index, qint64(value ? 1 : 0));
}

SqliteStatement& SqliteStatement::bind(int index, int value)
{
    return bind(index, qint64(value));
}

SqliteStatement& SqliteStatement::bind(int index, qint64 value)
{
    check(sqlite3_bind_int64(m_statement, index, value));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, double value)
{
    check(sqlite3_bind_double(m_statement, index, value));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, const QString& value)
{
    // A null QString becomes SQL NULL, while an empty one that is not null is stored as empty
    // text.
    if (value.isNull())
        return bind(index, nullptr);
    const QByteArray utf8 = value.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once; utf8 is destroyed when this method
    // returns.
    check(sqlite3_bind_text64(m_statement, index, utf8.constData(), sqlite3_uint64(utf8.size()),
                              SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

// Without this overload a string literal would pick bind(int, bool), because C++ prefers the
// built-in pointer-to-bool conversion to constructing a QString.
SqliteStatement& SqliteStatement::bind(int index, const char* utf8)
{
    return utf8 ? bind(index, QString::fromUtf8(utf8)) : bind(index, nullptr);
}

SqliteStatement& SqliteStatement::bind(int index, const QByteArray& blob)
{
    if (blob.isNull())
        return bind(index, nullptr);
    check(sqlite3_bind_blob64(m_statement, index, blob.constData(), sqlite3_uint64(blob.size()), SQLITE_TRANSIENT));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, const QVariant& value)
{
    if (value.isNull())
        return bind(index, nullptr);
    // Integer types are widened to 64 bits and dates take the sqlDateText form. A type not listed
    // is stored as whatever text QVariant makes of it.
    switch (value.typeId()) {
    case QMetaType::Bool:
        return bind(index, value.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return bind(index, value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return bind(index, value.toDouble());
    case QMetaType::QByteArray:
        return bind(index, value.toByteArray());
    case QMetaType::QDateTime:
        return bind(index, sqlDateText(value.toDateTime()));
    default:
        return bind(index, value.toString());
    }
}

// Returns true with a row ready to read and false once the statement has finished. Column values
// belong to the current row, so read them before stepping again.
bool SqliteStatement::step()
{
    const int code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    // Leave the statement reusable after an error.
    sqlite3_reset(m_statement);
    // sqlite3_reset reports the failed step's error again, so the message read here still
    // describes that failure.
    throwError(m_db, code);
}

void SqliteStatement::run()
{
    // Rows are discarded, but stepping has to go on to the end for the statement to complete.
    while (step()) {
    }
}

// sqlite3_reset alone keeps the bound values, so they are cleared separately; a parameter not
// bound again is then NULL.
void SqliteStatement::reset()
{
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
}

int SqliteStatement::columnCount() const
{
    return sqlite3_column_count(m_statement);
}

QString SqliteStatement::columnName(int column) const
{
    return QString::fromUtf8(sqlite3_column_name(m_statement, column));
}

bool SqliteStatement::isNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

// SQLite converts while reading: NULL comes back as 0, here and in real(). Use isNull to tell it
// from a stored zero.
qint64 SqliteStatement::int64(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

double SqliteStatement::real(int column) const
{
    return sqlite3_column_double(m_statement, column);
}

QString SqliteStatement::text(int column) const
{
    // The text has to be fetched first: that call may convert the value to UTF-8, and
    // sqlite3_column_bytes then counts the converted bytes. Passing the length keeps any embedded
    // zero characters.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    return QString::fromUtf8(data, sqlite3_column_bytes(m_statement, column));
}

std::optional<QString> SqliteStatement::optionalText(int column) const
{
    // Asked before the text is read, because SQLite leaves the column type undefined after a
    // conversion.
    if (isNull(column))
        return std::nullopt;
    return text(column);
}

QByteArray SqliteStatement::blob(int column) const
{
    const void* data = sqlite3_column_blob(m_statement, column);
    // Copies the bytes, since SQLite's pointer lasts only until the next step or reset. SQLite
    // gives a null pointer for a zero-length blob as well as for NULL; isNull tells them apart.
    return QByteArray(static_cast<const char*>(data), sqlite3_column_bytes(m_statement, column));
}

QVariant SqliteStatement::value(int column) const
{
    switch (sqlite3_column_type(m_statement, column)) {
    case SQLITE_INTEGER:
        return int64(column);
    case SQLITE_FLOAT:
        return real(column);
    case SQLITE_BLOB:
        return blob(column);
    case SQLITE_TEXT:
        return text(column);
    default:
        // NULL becomes an invalid QVariant, which bind turns back into NULL.
        return {};
    }
}

// MARK: database

SqliteDatabase::SqliteDatabase(const QString& path, const SqliteOpenOptions& options) : m_path(path)
{
    // SQLITE_OPEN_NOMUTEX drops SQLite's own locking of the connection, so two threads must not
    // use one SqliteDatabase at the same time.
    const int flags = (options.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
                      | SQLITE_OPEN_NOMUTEX;
    const int code = sqlite3_open_v2(path.toUtf8().constData(), &m_db, flags,
                                     options.vfs.isEmpty() ? nullptr : options.vfs.constData());
    if (code != SQLITE_OK) {
        // A failed open usually still yields a handle. It holds the detailed message, so that is
        // read first, and the handle has to be closed all the same.
        const QString message = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString::fromUtf8(sqlite3_errstr(code));
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw SqliteError(code, QStringLiteral("cannot open %1: %2").arg(path, message));
    }
    // Codes thrown from here on may carry detail in their upper bits: 517, a busy snapshot, is 5
    // (SQLITE_BUSY) in its low byte. Mask with 0xff to compare with a primary code.
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, options.busyTimeoutMs);
    if (options.restrictToOwner && !options.readOnly && !path.isEmpty() && path != QLatin1String(":memory:")) {
        // The file is its owner's alone; SQLite gives the log and shared
        // memory files it makes later the mode of the database file.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            restrictToOwner(path + QLatin1String(suffix));
    }
    // The destructor does not run for an object whose constructor throws, so the connection is
    // closed here before the error goes on.
    try {
        if (options.writeAheadLog && !options.readOnly)
            enableWriteAheadLog(options.busyTimeoutMs);
        if (options.foreignKeys)
            execute(QStringLiteral("PRAGMA foreign_keys = ON"));
    } catch (...) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw;
    }
}

void SqliteDatabase::enableWriteAheadLog(int busyTimeoutMs)
{
    // The switch needs the file to itself, and SQLite reports a clash with
    // another connection opening the same new file at once, without waiting
    // in the busy handler; so wait here, for as long as the handler would.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        try {
            SqliteStatement mode = prepare(QStringLiteral("PRAGMA journal_mode = WAL"));
            mode.run();
            return;
        } catch (const SqliteError& error) {
            // The low byte is the primary code, so extended busy codes are retried too. With a
            // timeout of 0 the first clash is thrown at once.
            if ((error.code() & 0xff) != SQLITE_BUSY || waited.elapsed() >= busyTimeoutMs)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

SqliteDatabase::~SqliteDatabase()
{
    // Idle statements belong to this object and are finalized before the close. sqlite3_close_v2
    // puts off the real close while uncached statements are still alive; cached ones must have
    // been returned by now.
    for (sqlite3_stmt* statement : m_idleStatements)
        sqlite3_finalize(statement);
    sqlite3_close_v2(m_db);
}

// Accepts several statements separated by semicolons and stops at the first that fails, leaving
// the effects of earlier ones in place unless a transaction surrounds them. Result rows are
// ignored.
void SqliteDatabase::execute(const QString& sql)
{
    char* error = nullptr;
    const int code = sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    if (code != SQLITE_OK) {
        // The text is copied before sqlite3_free releases SQLite's buffer.
        const QString message = error ? QString::fromUtf8(error) : QString::fromUtf8(sqlite3_errstr(code));
        sqlite3_free(error);
        throw SqliteError(code, message);
    }
}

// Compiles only the first statement in the text; anything after it is ignored. Blank or
// comment-only text compiles to no statement without an error code, hence the separate test.
SqliteStatement SqliteDatabase::prepare(const QString& sql)
{
    sqlite3_stmt* statement = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    const int code = sqlite3_prepare_v2(m_db, utf8.constData(), int(utf8.size()), &statement, nullptr);
    if (code != SQLITE_OK)
        throwError(m_db, code);
    if (!statement)
        throw SqliteError(SQLITE_MISUSE, QStringLiteral("empty statement"));
    return SqliteStatement(m_db, statement);
}

SqliteStatement SqliteDatabase::prepareCached(const QString& sql)
{
    const QByteArray utf8 = sql.toUtf8();
    for (auto it = m_idleStatements.begin(); it != m_idleStatements.end(); ++it) {
        // Matches the SQL text exactly, so a difference in spacing alone compiles a new statement.
        // Values belong in parameters, or each value would fill another place in the list.
        if (utf8 == sqlite3_sql(*it)) {
            sqlite3_stmt* statement = *it;
            // Taken off the list while in use, so a nested call with the same SQL compiles its own
            // statement and does not disturb the running one.
            m_idleStatements.erase(it);
            return SqliteStatement(m_db, statement, this);
        }
    }
    sqlite3_stmt* statement = nullptr;
    // The persistent flag tells SQLite that the statement will be kept for long, so it spares its
    // small pool of fast memory.
    const int code =
        sqlite3_prepare_v3(m_db, utf8.constData(), int(utf8.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (code != SQLITE_OK)
        throwError(m_db, code);
    if (!statement)
        throw SqliteError(SQLITE_MISUSE, QStringLiteral("empty statement"));
    return SqliteStatement(m_db, statement, this);
}

void SqliteDatabase::takeBack(sqlite3_stmt* statement) noexcept
{
    // A statement left half-run would keep its read open.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    constexpr size_t kKept = 16;
    // The front is the statement returned longest ago, because reuse removes an entry and its
    // return appends it again. With 16 idle, a seventeenth pushes out that one.
    if (m_idleStatements.size() >= kKept) {
        sqlite3_finalize(m_idleStatements.front());
        m_idleStatements.erase(m_idleStatements.begin());
    }
    m_idleStatements.push_back(statement);
}

qint64 SqliteDatabase::lastInsertRowId() const
{
    return sqlite3_last_insert_rowid(m_db);
}

// Counts the rows of the latest INSERT, UPDATE or DELETE; a SELECT in between leaves the number
// unchanged.
int SqliteDatabase::changes() const
{
    return sqlite3_changes(m_db);
}

bool SqliteDatabase::inTransaction() const
{
    // Autocommit is off while a transaction is open, including one begun through plain SQL.
    return sqlite3_get_autocommit(m_db) == 0;
}

bool SqliteDatabase::tableExists(const QString& table)
{
    SqliteStatement query = prepare(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"));
    query.bind(1, table);
    return query.step();
}

// Returns the token that commitTransaction or rollbackTransaction needs: empty for the outermost
// transaction, a savepoint name inside one. Three nested calls on a fresh connection return an
// empty string, "sp1" and "sp2". End them in reverse order.
QString SqliteDatabase::beginTransaction()
{
    if (!inTransaction()) {
        // IMMEDIATE takes the write lock at the start, where the busy timeout can wait for it;
        // moving from reading to writing later can fail without waiting.
        execute(QStringLiteral("BEGIN IMMEDIATE"));
        return {};
    }
    const QString savepoint = QStringLiteral("sp%1").arg(++m_savepointDepth);
    try {
        execute(QStringLiteral("SAVEPOINT ") + savepoint);
    } catch (...) {
        --m_savepointDepth;
        throw;
    }
    return savepoint;
}

// If COMMIT or RELEASE throws, the depth is not lowered here; rollbackTransaction with the same
// token does the cleaning up.
void SqliteDatabase::commitTransaction(const QString& savepoint)
{
    if (savepoint.isEmpty()) {
        execute(QStringLiteral("COMMIT"));
        return;
    }
    execute(QStringLiteral("RELEASE ") + savepoint);
    --m_savepointDepth;
}

void SqliteDatabase::rollbackTransaction(const QString& savepoint) noexcept
{
    if (savepoint.isEmpty()) {
        // SQLite may already have rolled back on its own (for example after
        // SQLITE_FULL); then there is nothing left to undo.
        if (inTransaction())
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return;
    }
    const QByteArray name = savepoint.toUtf8();
    // ROLLBACK TO undoes the changes but leaves the savepoint on the stack, so RELEASE has to
    // remove it. Errors are ignored, since this may run while another exception is being handled.
    sqlite3_exec(m_db, ("ROLLBACK TO " + name + "; RELEASE " + name).constData(), nullptr, nullptr, nullptr);
    --m_savepointDepth;
}

// MARK: migrations

void SqliteMigrator::registerMigration(const QString& identifier, Step step)
{
    for (const auto& [existing, _] : m_migrations) {
        if (existing == identifier)
            throw SqliteError(SQLITE_MISUSE, QStringLiteral("migration %1 registered twice").arg(identifier));
    }
    m_migrations.emplace_back(identifier, std::move(step));
}

QStringList SqliteMigrator::appliedMigrations(SqliteDatabase& db)
{
    QStringList applied;
    // A database that has never been migrated lacks the table, which counts as nothing applied.
    if (!db.tableExists(QStringLiteral("schema_migrations")))
        return applied;
    SqliteStatement query = db.prepare(QStringLiteral("SELECT identifier FROM schema_migrations ORDER BY rowid"));
    while (query.step())
        applied << query.text(0);
    return applied;
}

// Runs the missing steps in the order of registration, each with its own transaction. If one
// fails, those committed before it stay recorded, and the next call carries on from the failed
// one.
void SqliteMigrator::migrate(SqliteDatabase& db) const
{
    // In a write transaction from the start: a plain statement would read
    // first and could not wait for another connection's write.
    db.transaction([&] {
        db.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_migrations ("
                                  "identifier TEXT NOT NULL PRIMARY KEY, appliedAt TEXT NOT NULL)"));
    });
    const QStringList applied = appliedMigrations(db);
    for (const auto& [identifier, step] : m_migrations) {
        if (applied.contains(identifier))
            continue;
        try {
            db.transaction([&] {
                // Another process (the app and the daemon open the same
                // files) may have applied it since the list above was read.
                SqliteStatement recorded =
                    db.prepare(QStringLiteral("SELECT 1 FROM schema_migrations WHERE identifier = ?"));
                recorded.bind(1, identifier);
                if (recorded.step())
                    return;
                // Foreign keys are then checked at commit, so a step may break references for a
                // while, as when it rebuilds a table. SQLite switches this off at the end of each
                // transaction, so it is set for every step.
                db.execute(QStringLiteral("PRAGMA defer_foreign_keys = ON"));
                step(db);
                // Shares the step's transaction, so the change and its record are committed
                // together.
                SqliteStatement record =
                    db.prepare(QStringLiteral("INSERT INTO schema_migrations (identifier, appliedAt) VALUES (?, ?)"));
                record.bindAll(identifier, sqlDateText(QDateTime::currentDateTimeUtc()));
                record.run();
            });
        } catch (const SqliteError& error) {
            // Keeps the code for callers that test it and adds which migration failed. Exceptions
            // of other types pass through unchanged.
            throw SqliteError(error.code(), QStringLiteral("migration %1 failed: %2").arg(identifier, error.message()));
        }
    }
}

// MARK: dates

QString sqlDateText(const QDateTime& dateTime)
{
    // Written by hand: every event insert writes one, and QDateTime's
    // pattern formatting costs more than the rest of its binding.
    const QDateTime utc = dateTime.toUTC();
    const QDate date = utc.date();
    const QTime time = utc.time();
    // Four-digit years keep the text at 23 characters, which with the closing zero fill the buffer
    // exactly. The fixed width also makes text order equal time order, as in "2024-03-05
    // 07:08:09.045".
    if (!date.isValid() || date.year() < 0 || date.year() > 9999)
        return utc.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", date.year(), date.month(),
                                     date.day(), time.hour(), time.minute(), time.second(), time.msec());
    return QString::fromLatin1(text, length);
}

std::optional<QDateTime> parseSqlDateText(const QString& text)
{
    // Parsed as date and time apart: a local-time parse would reject
    // wall-clock times that fall into a daylight-saving gap.
    const qsizetype space = text.indexOf(QLatin1Char(' '));
    // The space is required, so a date alone or one joined to its time by "T" gives nothing.
    if (space < 0)
        return std::nullopt;
    const QDate date = QDate::fromString(text.left(space), QStringLiteral("yyyy-MM-dd"));
    const QString timeText = text.mid(space + 1);
    QTime time;
    // Tried from the most detailed form down; parts that are absent become zero, so "07:08" reads
    // as 07:08:00.000.
    for (const QString& format : {QStringLiteral("HH:mm:ss.zzz"), QStringLiteral("HH:mm:ss"), QStringLiteral("HH:mm")}) {
        time = QTime::fromString(timeText, format);
        if (time.isValid())
            break;
    }
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    // Marked as UTC because sqlDateText converts to UTC before writing.
    return QDateTime(date, time, QTimeZone::utc());
}

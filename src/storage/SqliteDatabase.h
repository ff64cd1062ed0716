#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class SqliteDatabase;

// The thin SQLite layer every store uses. One SqliteDatabase is one
// connection; it is not synchronised, so a store either confines it to one
// thread or guards it with its own mutex.

class SqliteError : public std::exception {
public:
    SqliteError(int code, QString message);

    int code() const { return m_code; }              // SQLite's result code
    const QString& message() const { return m_message; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    int m_code;
    QString m_message;
    QByteArray m_what;
};

class SqliteStatement {
public:
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    // Parameters are 1-based, as in SQLite; names include their prefix
    // (":id"). Every value goes through binding, never into the SQL text.
    SqliteStatement& bind(int index, std::nullptr_t);
    SqliteStatement& bind(int index, bool value);
    SqliteStatement& bind(int index, int value);
    SqliteStatement& bind(int index, qint64 value);
    SqliteStatement& bind(int index, double value);
    SqliteStatement& bind(int index, const QString& value);
    SqliteStatement& bind(int index, const char* utf8);
    SqliteStatement& bind(int index, const QByteArray& blob);
    SqliteStatement& bind(int index, const QVariant& value);
    template <class V>
    SqliteStatement& bind(int index, const std::optional<V>& value)
    {
        return value ? bind(index, *value) : bind(index, nullptr);
    }
    template <class V>
    SqliteStatement& bind(const char* name, const V& value)
    {
        return bind(parameterIndex(name), value);
    }

    // Binds the arguments to parameters 1, 2, … in order.
    template <class... Args>
    SqliteStatement& bindAll(const Args&... args)
    {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // Advances to the next row: true when a row is ready, false when done.
    bool step();
    // Runs to completion, ignoring any rows.
    void run();
    // Makes the statement ready to run again and clears its bindings.
    void reset();

    int columnCount() const;
    QString columnName(int column) const;
    bool isNull(int column) const;
    qint64 int64(int column) const;
    double real(int column) const;
    bool boolean(int column) const { return int64(column) != 0; }
    QString text(int column) const;
    std::optional<QString> optionalText(int column) const;
    QByteArray blob(int column) const;
    QVariant value(int column) const;

private:
    friend class SqliteDatabase;
    SqliteStatement(sqlite3* db, sqlite3_stmt* statement, SqliteDatabase* cache = nullptr);
    int parameterIndex(const char* name) const;
    void check(int resultCode) const;
    void release() noexcept;

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_statement = nullptr;
    SqliteDatabase* m_cache = nullptr;  // takes the statement back instead of finalising it
};

struct SqliteOpenOptions {
    bool readOnly = false;
    int busyTimeoutMs = 5000;  // the app and the daemon share some files
    bool writeAheadLog = true;
    bool foreignKeys = true;
    // Narrow a new file (and its log files) to its owner.
    bool restrictToOwner = true;
    // The SQLite file layer to open it with; empty: the default one.
    QByteArray vfs;
};

class SqliteDatabase {
public:
    // Opens (creating when allowed) the database file. Throws SqliteError.
    explicit SqliteDatabase(const QString& path, const SqliteOpenOptions& options = {});
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    const QString& path() const { return m_path; }

    // Runs one or more statements without parameters (schema text only).
    void execute(const QString& sql);
    // Prepares one statement with parameters. Throws SqliteError.
    SqliteStatement prepare(const QString& sql);
    // The same for a statement run often: the compiled statement goes back
    // to the connection when the returned one is destroyed, and the next
    // call with the same text reuses it instead of compiling it again. The
    // returned statement must not outlive the database.
    SqliteStatement prepareCached(const QString& sql);

    // Runs `body` in a transaction (a savepoint when one is already open):
    // committed when it returns, rolled back when it throws, and the
    // exception passed on.
    template <class Body>
    auto transaction(Body&& body) -> decltype(body())
    {
        const QString savepoint = beginTransaction();
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                commitTransaction(savepoint);
            } else {
                auto result = body();
                commitTransaction(savepoint);
                return result;
            }
        } catch (...) {
            rollbackTransaction(savepoint);
            throw;
        }
    }

    qint64 lastInsertRowId() const;
    int changes() const;
    bool inTransaction() const;
    bool tableExists(const QString& table);
    sqlite3* handle() const { return m_db; }

private:
    friend class SqliteStatement;
    void enableWriteAheadLog(int busyTimeoutMs);
    void takeBack(sqlite3_stmt* statement) noexcept;
    QString beginTransaction();
    void commitTransaction(const QString& savepoint);
    void rollbackTransaction(const QString& savepoint) noexcept;

    sqlite3* m_db = nullptr;
    QString m_path;
    int m_savepointDepth = 0;
    std::vector<sqlite3_stmt*> m_idleStatements;  // of prepareCached, not in use
};

// Named migrations, applied once each in registration order and recorded
// in the table "schema_migrations". Each runs in its own transaction with
// foreign-key checks deferred to its end; a failure rolls that migration
// back, leaves the database at its previous version and throws. Several
// connections (or processes) may migrate one file at once: each migration
// is applied by whichever takes the write lock first.
class SqliteMigrator {
public:
    using Step = std::function<void(SqliteDatabase&)>;

    void registerMigration(const QString& identifier, Step step);
    void migrate(SqliteDatabase& db) const;

    static QStringList appliedMigrations(SqliteDatabase& db);

private:
    std::vector<std::pair<QString, Step>> m_migrations;
};

// Dates in SQL columns: "yyyy-MM-dd HH:mm:ss.zzz" in UTC, so comparing the
// texts orders them in time.
QString sqlDateText(const QDateTime& dateTime);
std::optional<QDateTime> parseSqlDateText(const QString& text);

#pragma once

#include <QString>
#include <QtGlobal>
#include <QStringList>

#include <functional>

class SqliteDatabase;
struct sqlite3;
struct sqlite3_stmt;

// How the database app runs SQL it did not write itself: on connections
// that cannot attach other files, load extensions or rewrite the schema
// table, one statement at a time as SQLite's own parser splits the text.
namespace DatabaseStatements {

// What preparing one statement showed, as SQLite's authorizer saw it.
struct Effects {
    QStringList tables;   // tables whose rows the statement (or its triggers) changes
    bool schema = false;  // creates, drops or alters a schema object
    QString transaction;  // "BEGIN", "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE"; empty for others
    QString denied;       // the refused operation ("ATTACH", …) when preparing was refused
};

// Installs the authorizer and limits on one connection (every connection
// of a database the app opens): ATTACH and DETACH refused and no
// database may be attached at all; load_extension and extension loading
// off; defensive mode (no writable_schema), schema code untrusted; on a
// read-only connection a PRAGMA that sets a value is refused too; on every
// connection temporary data goes to files, and SQL may not set where it
// goes, the cache size or the heap limits; the step limits below watch it.
void harden(SqliteDatabase& db);

// The first keyword of one statement's text, comments and white space
// skipped, in upper case; empty when there is none.
QString firstKeyword(QStringView sql);

// Prepares the statements of `sql` one after another and hands each to
// `each` before the next is prepared (so a statement may use a table an
// earlier one made). Texts that are only white space or comments are
// skipped. A refused or malformed statement throws SqliteError; the
// statement is finalised after `each` returns or throws. A statement that
// takes more than `stepLimit` steps of SQLite's engine while `each` runs it
// (on a hardened connection) is stopped: SqliteError (SQLITE_INTERRUPT)
// says why.
void forEachStatement(sqlite3* db, const QString& sql, qint64 stepLimit,
                      const std::function<void(sqlite3_stmt* statement, const Effects& effects)>& each);

// Whether the text holds nothing but white space, comments and semicolons.
bool onlyFiller(QStringView sql);

// Prepares only the first statement and hands it to `each`, within the
// step limit as above; false when there is none. `rest` gets whether
// anything other than white space, comments and semicolons follows it.
bool firstStatement(sqlite3* db, const QString& sql, qint64 stepLimit, bool* rest,
                    const std::function<void(sqlite3_stmt* statement, const Effects& effects)>& each);

}  // namespace DatabaseStatements

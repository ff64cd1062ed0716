/*
 * Exercises the SQLite layer against real database files, each test in a temporary folder of its
 * own. SqliteDatabase opens the file, runs SQL and hands out SqliteStatement objects, which are
 * bound, then stepped or run, and reset before they run again; SqliteMigrator works through such a
 * database to bring its tables up to date. Failures surface as SqliteError, so the tests for them
 * expect a throw and then check what is left in the database or whether the statement still works.
 */
#include "storage/SqliteDatabase.h"

#include "TestRegistry.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTest>

#include <sqlite3.h>
#include <sys/stat.h>

namespace {

QString scalarText(SqliteDatabase& db, const QString& sql)
{
    SqliteStatement statement = db.prepare(sql);
    return statement.step() ? statement.text(0) : QString();
}

// A table name can't be a bound parameter, so it is joined into the SQL and must come from the
// test itself. COUNT(*) gives a row even for an empty table, so step's result needs no check.
qint64 countRows(SqliteDatabase& db, const QString& table)
{
    SqliteStatement statement = db.prepare(QStringLiteral("SELECT COUNT(*) FROM ") + table);
    statement.step();
    return statement.int64(0);
}

} // namespace

class SqliteDatabaseTest : public QObject {
    Q_OBJECT

private slots:
    void opensWithWriteAheadLogAndBusyTimeout()
    {
        // Declared before the database and so destroyed after it: the folder is removed only once
        // the connection is gone. The other tests keep the same order.
        QTemporaryDir dir;
        SqliteDatabase db(dir.filePath(QStringLiteral("agent.db")));
        QCOMPARE(scalarText(db, QStringLiteral("PRAGMA journal_mode")), QStringLiteral("wal"));
        // The file itself remembers WAL mode, but the timeout, in milliseconds, and foreign-key
        // checking belong to the connection, so they have to be set at each opening.
        QCOMPARE(scalarText(db, QStringLiteral("PRAGMA busy_timeout")), QStringLiteral("5000"));
        QCOMPARE(scalarText(db, QStringLiteral("PRAGMA foreign_keys")), QStringLiteral("1"));
    }

    // The database and the files SQLite keeps beside it are readable by
    // their owner only; an older, wider file is narrowed when opened.
    void databaseFilesAreTheOwnersAlone()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("search.db"));
        // Keeps the permission bits and drops the file type. A file that can't be examined gives
        // 0, which differs from 0600, so a missing -wal or -shm file fails the check.
        const auto mode = [](const QString& file) {
            struct stat info {};
            return ::stat(QFile::encodeName(file).constData(), &info) == 0 ? info.st_mode & 07777 : mode_t(0);
        };
        {
            // Stays open through the checks, because SQLite normally removes the -wal and -shm
            // files when the last connection closes. The write makes sure there is something in
            // the log.
            SqliteDatabase db(path);
            db.execute(QStringLiteral("CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
            SqliteOpenOptions readOnly;
            readOnly.readOnly = true;
            SqliteDatabase reader(path, readOnly);
            QCOMPARE(countRows(reader, QStringLiteral("t")), qint64(1));
            for (const char* suffix : {"", "-wal", "-shm"})
                QCOMPARE(mode(path + QLatin1String(suffix)), mode_t(0600));

            // Widens all three files by hand while both connections are open; a further opening
            // alone must bring them back to 0600.
            for (const char* suffix : {"", "-wal", "-shm"})
                QVERIFY(::chmod(QFile::encodeName(path + QLatin1String(suffix)).constData(), 0644) == 0);
            SqliteDatabase again(path);
            for (const char* suffix : {"", "-wal", "-shm"})
                QCOMPARE(mode(path + QLatin1String(suffix)), mode_t(0600));
        }
    }

    // A reused statement starts afresh: from the first row, with no value
    // bound, and one left half-read holds nothing open.
    void cachedStatementsStartAfresh()
    {
        QTemporaryDir dir;
        SqliteDatabase db(dir.filePath(QStringLiteral("agent.db")));
        db.execute(QStringLiteral("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2)"));
        // An unbound parameter is NULL, so without bindings the first condition holds and both
        // rows come back, 1 first. With 2 bound to both places, only row 2 does. The first value
        // read therefore shows whether an old binding survived.
        const QString select = QStringLiteral("SELECT x FROM t WHERE ? IS NULL OR x = ? ORDER BY x");
        {
            SqliteStatement first = db.prepareCached(select);
            first.bindAll(2, 2);
            QVERIFY(first.step());
            QCOMPARE(first.int64(0), qint64(2));
            // The same text while the first is in use: a statement of its own.
            SqliteStatement second = db.prepareCached(select);
            QVERIFY(second.step());
            QCOMPARE(second.int64(0), qint64(1));
        }
        // Each round reads one row and stops halfway. If the second round got the statement back
        // without a reset, its step would go on to 2.
        for (int round = 0; round < 2; ++round) {
            SqliteStatement again = db.prepareCached(select);
            QVERIFY(again.step());
            QCOMPARE(again.int64(0), qint64(1));
        }
        db.execute(QStringLiteral("DROP TABLE t"));  // no statement keeps the table busy
    }

    void openFailureIsAnErrorWithSqlitesMessage()
    {
        QTemporaryDir dir;
        try {
            SqliteDatabase db(dir.filePath(QStringLiteral("missing/folder/x.db")));
            QFAIL("opening in a missing folder must fail");
        } catch (const SqliteError& error) {
            // SQLite's extended codes keep the primary code in the low byte, so the mask accepts
            // any variety of SQLITE_CANTOPEN.
            QCOMPARE(error.code() & 0xff, SQLITE_CANTOPEN);
            QVERIFY(error.message().contains(QStringLiteral("x.db")));
        }
    }

    void bindsEveryTypeAndReadsItBack()
    {
        QTemporaryDir dir;
        SqliteDatabase db(dir.filePath(QStringLiteral("t.db")));
        db.execute(QStringLiteral("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT, f BOOLEAN)"));
        SqliteStatement insert = db.prepare(QStringLiteral("INSERT INTO t VALUES (?, ?, ?, ?, ?, :flag)"));
        const QString hostile = QStringLiteral("'); DROP TABLE t; -- ünïcødé");
        // The values fill parameters 1 to 5 in order, and :flag is the sixth, bound by name. The
        // blob needs its explicit length of 3, since it begins with a zero byte that would
        // otherwise end it. The empty optional is stored as NULL.
        insert.bindAll(qint64(1) << 40, 2.5, hostile, QByteArray("\0\1\2", 3), std::optional<QString>{});
        insert.bind(":flag", true);
        insert.run();
        QCOMPARE(db.changes(), 1);

        SqliteStatement select = db.prepare(QStringLiteral("SELECT i, r, s, b, n, f FROM t"));
        QVERIFY(select.step());
        // Columns count from 0, although parameters count from 1. This value needs more than 32
        // bits, so a narrowed read or write would show.
        QCOMPARE(select.int64(0), qint64(1) << 40);
        QCOMPARE(select.real(1), 2.5);
        QCOMPARE(select.text(2), hostile);
        QCOMPARE(select.blob(3), QByteArray("\0\1\2", 3));
        QVERIFY(select.isNull(4));
        QCOMPARE(select.optionalText(4), std::optional<QString>());
        QVERIFY(select.boolean(5));
        QCOMPARE(select.columnName(2), QStringLiteral("s"));
        QVERIFY(!select.step());

        // A statement runs again after reset, with fresh bindings.
        insert.reset();
        insert.bindAll(2, 0.0, "x", QByteArray(), nullptr).bind(":flag", false).run();
        QCOMPARE(countRows(db, QStringLiteral("t")), 2);
    }

    void statementErrorsCarrySqlitesMessage()
    {
        QTemporaryDir dir;
        SqliteDatabase db(dir.filePath(QStringLiteral("t.db")));
        db.execute(QStringLiteral("CREATE TABLE t (id TEXT PRIMARY KEY NOT NULL)"));
        try {
            db.prepare(QStringLiteral("SELEC nothing"));
            QFAIL("bad SQL must throw");
        } catch (const SqliteError& error) {
            QVERIFY(error.message().contains(QStringLiteral("syntax error")));
        }
        SqliteStatement insert = db.prepare(QStringLiteral("INSERT INTO t VALUES (?)"));
        insert.bind(1, "a").run();
        insert.reset();
        // The second "a" breaks the primary key when it runs, and a name that isn't in the SQL is
        // refused when it is bound. Only "a" and "b" are stored in the end, hence two rows.
        insert.bind(1, "a");
        QVERIFY_THROWS_EXCEPTION(SqliteError, insert.run());
        QVERIFY_THROWS_EXCEPTION(SqliteError, insert.bind(":nope", 1));
        // The statement stays usable after the failure.
        insert.reset();
        insert.bind(1, "b").run();
        QCOMPARE(countRows(db, QStringLiteral("t")), 2);
    }

    void transactionsCommitOrRollBack()
    {
        QTemporaryDir dir;
        SqliteDatabase db(dir.filePath(QStringLiteral("t.db")));
        db.execute(QStringLiteral("CREATE TABLE t (v INTEGER)"));
        const int result = db.transaction([&] {
            db.prepare(QStringLiteral("INSERT INTO t VALUES (1)")).run();
            return 7;
        });
        QCOMPARE(result, 7);
        // A throw from the body, even one unrelated to SQLite, rolls the work back and still
        // reaches the caller. Row 2 is gone, which leaves the count at 1.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, db.transaction([&] {
            db.prepare(QStringLiteral("INSERT INTO t VALUES (2)")).run();
            throw std::runtime_error("abandon");
        }));
        QCOMPARE(countRows(db, QStringLiteral("t")), 1);
        QVERIFY(!db.inTransaction());

        // A failing inner transaction undoes only its own part.
        db.transaction([&] {
            db.prepare(QStringLiteral("INSERT INTO t VALUES (3)")).run();
            // The inner error is caught inside the outer body, so the outer transaction ends
            // normally and commits. Row 4 goes, row 3 stays, and together with row 1 that makes
            // two. Letting the error escape would undo row 3 as well.
            try {
                db.transaction([&] {
                    db.prepare(QStringLiteral("INSERT INTO t VALUES (4)")).run();
                    db.prepare(QStringLiteral("INSERT INTO missing VALUES (1)")).run();
                });
            } catch (const SqliteError&) {
            }
        });
        QCOMPARE(countRows(db, QStringLiteral("t")), 2);
    }

    void migrationsApplyOnceInOrder()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("m.db"));
        QStringList ran;
        auto migratorWith = [&](int count) {
            SqliteMigrator migrator;
            const QStringList names{"createItems", "addItemColour", "createItemIndex"};
            const QStringList sql{"CREATE TABLE items (id TEXT PRIMARY KEY NOT NULL)",
                                  "ALTER TABLE items ADD COLUMN colour TEXT",
                                  "CREATE INDEX idx_items_colour ON items(colour)"};
            for (int i = 0; i < count; ++i) {
                // The name and the SQL are copied into the closure because both lists end with
                // this call; ran is held by reference and so has to outlive the migrators.
                migrator.registerMigration(names[i], [&ran, name = names[i], statement = sql[i]](SqliteDatabase& db) {
                    ran << name;
                    db.execute(statement);
                });
            }
            return migrator;
        };
        {
            SqliteDatabase db(path);
            migratorWith(2).migrate(db);
            QCOMPARE(ran, (QStringList{"createItems", "addItemColour"}));
        }
        ran.clear();
        {
            // A later build applies only what is missing.
            SqliteDatabase db(path);
            migratorWith(3).migrate(db);
            QCOMPARE(ran, QStringList{"createItemIndex"});
            // The applied names are read from the database, not from a migrator, which is how a
            // new connection can tell that the first two are done.
            QCOMPARE(SqliteMigrator::appliedMigrations(db), (QStringList{"createItems", "addItemColour", "createItemIndex"}));
            ran.clear();
            migratorWith(3).migrate(db);
            QVERIFY(ran.isEmpty());
        }
        SqliteMigrator duplicate;
        duplicate.registerMigration(QStringLiteral("a"), [](SqliteDatabase&) {});
        QVERIFY_THROWS_EXCEPTION(SqliteError, duplicate.registerMigration(QStringLiteral("a"), [](SqliteDatabase&) {}));
    }

    void failedMigrationLeavesThePreviousVersion()
    {
        QTemporaryDir dir;
        SqliteDatabase db(dir.filePath(QStringLiteral("m.db")));
        SqliteMigrator migrator;
        migrator.registerMigration(QStringLiteral("createItems"), [](SqliteDatabase& db) {
            db.execute(QStringLiteral("CREATE TABLE items (id TEXT)"));
        });
        // Its first statement works and its second fails, so the table half shows whether a
        // migration is undone as a whole. createItems was finished before it and stays; the one
        // registered after it must not run.
        migrator.registerMigration(QStringLiteral("broken"), [](SqliteDatabase& db) {
            db.execute(QStringLiteral("CREATE TABLE half (id TEXT)"));
            db.execute(QStringLiteral("ALTER TABLE nowhere ADD COLUMN x TEXT"));
        });
        migrator.registerMigration(QStringLiteral("never"), [](SqliteDatabase& db) {
            db.execute(QStringLiteral("CREATE TABLE never (id TEXT)"));
        });
        try {
            migrator.migrate(db);
            QFAIL("the broken migration must throw");
        } catch (const SqliteError& error) {
            QVERIFY2(error.message().startsWith(QStringLiteral("migration broken failed: no such table")),
                     qPrintable(error.message()));
        }
        QCOMPARE(SqliteMigrator::appliedMigrations(db), QStringList{"createItems"});
        QVERIFY(db.tableExists(QStringLiteral("items")));
        QVERIFY(!db.tableExists(QStringLiteral("half")));
        QVERIFY(!db.tableExists(QStringLiteral("never")));
    }

    void foreignKeysAreCheckedAtTheEndOfAMigration()
    {
        QTemporaryDir dir;
        SqliteDatabase db(dir.filePath(QStringLiteral("fk.db")));
        SqliteMigrator migrator;
        // The child row comes before its parent; only the end state counts.
        migrator.registerMigration(QStringLiteral("seed"), [](SqliteDatabase& db) {
            // With foreign keys on, the child insert would normally fail at once, as the
            // constraint isn't declared deferred. The migrator has to hold the check back while
            // the body runs.
            db.execute(QStringLiteral("CREATE TABLE parent (id TEXT PRIMARY KEY NOT NULL);"
                                      "CREATE TABLE child (parentID TEXT REFERENCES parent(id));"
                                      "INSERT INTO child VALUES ('p');"
                                      "INSERT INTO parent VALUES ('p');"));
        });
        migrator.migrate(db);
        QCOMPARE(countRows(db, QStringLiteral("child")), 1);
    }

    void fullTextSearchIsAvailable()
    {
        QTemporaryDir dir;
        SqliteDatabase db(dir.filePath(QStringLiteral("search.db")));
        db.execute(QStringLiteral("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize = \"unicode61 remove_diacritics 2\")"));
        SqliteStatement insert = db.prepare(QStringLiteral("INSERT INTO docs (body) VALUES (?)"));
        insert.bind(1, QStringLiteral("Le café est prêt")).run();
        // The tokenizer strips accents from the index and the query, so cafe* finds café, while
        // snippet quotes the stored text with its accents. The text has four words, under the
        // limit of eight, so no … is added.
        SqliteStatement search = db.prepare(
            QStringLiteral("SELECT snippet(docs, 0, '<mark>', '</mark>', '…', 8) FROM docs WHERE docs MATCH ? ORDER BY bm25(docs)"));
        search.bind(1, QStringLiteral("cafe*"));
        QVERIFY(search.step());
        QCOMPARE(search.text(0), QStringLiteral("Le <mark>café</mark> est prêt"));
    }

    void sqlDatesOrderAsText()
    {
        // The text has fixed-width fields, largest first, so comparing two strings compares their
        // instants. That depends on padding: 42 ms has to become .042.
        const QDateTime instant(QDate(2025, 3, 7), QTime(14, 5, 9, 42), QTimeZone::utc());
        QCOMPARE(sqlDateText(instant), QStringLiteral("2025-03-07 14:05:09.042"));
        QCOMPARE(parseSqlDateText(sqlDateText(instant)), std::optional<QDateTime>(instant));
        // The fraction may be left out and then counts as zero, which is 42 ms before the instant
        // above.
        QCOMPARE(parseSqlDateText(QStringLiteral("2025-03-07 14:05:09")), std::optional<QDateTime>(instant.addMSecs(-42)));
        QVERIFY(!parseSqlDateText(QStringLiteral("March")).has_value());
        QVERIFY(sqlDateText(instant) < sqlDateText(instant.addSecs(1)));
    }
};

TOVIMBLE_TEST(SqliteDatabaseTest)
#include "SqliteDatabaseTest.moc"

/*
 * Exercises a pool of SQLite connections on files in temporary directories and on one in-memory
 * database. Most cases start from makePool, which creates the table t through the pool's writer,
 * then change rows inside write callbacks and judge the outcome by counting rows in read
 * callbacks. Failures show as exceptions leaving the callback or as SqliteError codes. The cases
 * with threads order their steps by promises or by watching the blocked thread, not by fixed
 * delays.
 */
#include "storage/SqlitePool.h"

#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace {

QString pragma(SqliteDatabase& db, const char* name)
{
    SqliteStatement statement = db.prepare(QStringLiteral("PRAGMA ") + QLatin1String(name));
    return statement.step() ? statement.text(0) : QString();
}

// The result of step() can be ignored: COUNT(*) without grouping yields one row even for an empty
// table. The signature fits the pool's callbacks, so tests pass the function itself to read().
qint64 countRows(SqliteDatabase& db)
{
    SqliteStatement statement = db.prepare(QStringLiteral("SELECT COUNT(*) FROM t"));
    statement.step();
    return statement.int64(0);
}

// Opens no transaction of its own. The row belongs to whatever the caller has open: the pool's
// write, or a BEGIN issued by hand.
void insert(SqliteDatabase& db, const QString& value)
{
    db.prepare(QStringLiteral("INSERT INTO t (v) VALUES (?)")).bindAll(value).run();
}

// The thread sleeps in the kernel, as SQLite's busy handler does between
// its tries for a lock.
bool sleepsInTheKernel(pid_t thread)
{
    // The first field of this file is the number of the system call the thread is blocked in. For
    // a running thread it holds a word instead, which toLong() turns into 0, so the thread counts
    // as awake.
    QFile call(QStringLiteral("/proc/self/task/%1/syscall").arg(thread));
    if (!call.open(QIODevice::ReadOnly))
        return false;
    const long number = call.readAll().split(' ').value(0).toLong();
    // Both calls are checked because C libraries differ in which one their sleep functions use.
    return number == SYS_nanosleep || number == SYS_clock_nanosleep;
}

// The CREATE TABLE has no IF NOT EXISTS, so the path must not lead to a database that already has
// a table t.
std::unique_ptr<SqlitePool> makePool(const QString& path, const SqlitePoolOptions& options = {})
{
    auto pool = std::make_unique<SqlitePool>(path, options);
    pool->write([](SqliteDatabase& db) { db.execute(QStringLiteral("CREATE TABLE t (v TEXT)")); });
    return pool;
}

} // namespace

// File-backed tests declare the temporary directory before the pool, so the pool closes its
// connections before the directory is removed.
class SqlitePoolTest : public QObject {
    Q_OBJECT

private slots:
    void everyConnectionHasWalForeignKeysAndTheBusyTimeout()
    {
        QTemporaryDir dir;
        SqlitePoolOptions options;
        options.busyTimeoutMs = 1234;
        SqlitePool pool(dir.filePath(QStringLiteral("p.db")), options);
        // A failed QCOMPARE in here returns from the lambda only. The test is marked as failed,
        // but the lines after the callback still run.
        pool.write([](SqliteDatabase& db) {
            QCOMPARE(pragma(db, "journal_mode"), QStringLiteral("wal"));
            QCOMPARE(pragma(db, "foreign_keys"), QStringLiteral("1"));
            QCOMPARE(pragma(db, "busy_timeout"), QStringLiteral("1234"));
            QCOMPARE(pragma(db, "synchronous"), QStringLiteral("1"));  // NORMAL
        });
        pool.read([](SqliteDatabase& db) {
            QCOMPARE(pragma(db, "journal_mode"), QStringLiteral("wal"));
            QCOMPARE(pragma(db, "foreign_keys"), QStringLiteral("1"));
            QCOMPARE(pragma(db, "busy_timeout"), QStringLiteral("1234"));
            // 1 << 30 is 1073741824 bytes. SQLite reports the limit it really applies, so its
            // compile-time maximum must allow that much.
            QCOMPARE(pragma(db, "mmap_size"), QString::number(qint64(1) << 30));
        });
    }

    void writesCommitOrRollBackAndReadersCannotWrite()
    {
        QTemporaryDir dir;
        auto pool = makePool(dir.filePath(QStringLiteral("p.db")));
        // write() hands back the callback's result, and the count taken before the commit already
        // includes the transaction's own row.
        QCOMPARE(pool->write([](SqliteDatabase& db) {
            insert(db, QStringLiteral("kept"));
            return countRows(db);
        }),
                 qint64(1));
        // The exception must reach the caller with its type intact, after the insert has been
        // undone.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, pool->write([](SqliteDatabase& db) {
            insert(db, QStringLiteral("dropped"));
            throw std::runtime_error("stop");
        }));
        QCOMPARE(pool->read(countRows), qint64(1));

        try {
            pool->read([](SqliteDatabase& db) { insert(db, QStringLiteral("x")); });
            QFAIL("a read connection must not write");
        } catch (const SqliteError& error) {
            // The low byte of an extended result code is the primary code: 1032, for example, is 4
            // * 256 + 8, and 8 is SQLITE_READONLY.
            QCOMPARE(error.code() & 0xff, SQLITE_READONLY);
        }
    }

    // A file another program keeps: without the write-ahead log it stays in
    // its own journal mode and synchronous setting; read-only, the pool has
    // no writer, makes no file and refuses a write.
    void aFileCanKeepItsJournalModeAndBeOpenedForReadingOnly()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("theirs.db"));
        {
            SqliteDatabase theirs(path, {.writeAheadLog = false});
            theirs.execute(QStringLiteral("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('a')"));
        }
        SqlitePoolOptions ownMode;
        ownMode.writeAheadLog = false;
        {
            SqlitePool pool(path, ownMode);
            QVERIFY(!pool.isReadOnly());
            pool.write([](SqliteDatabase& db) {
                QCOMPARE(pragma(db, "journal_mode"), QStringLiteral("delete"));
                QCOMPARE(pragma(db, "synchronous"), QStringLiteral("2"));  // FULL, as without the pool
                insert(db, QStringLiteral("b"));
            });
            QCOMPARE(pool.read(countRows), qint64(2));
        }
        // Listed only after the pool's scope has closed, so a leftover journal, write-ahead log or
        // shared-memory file would show up here.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("theirs.db")});

        SqlitePoolOptions readOnly = ownMode;
        readOnly.readOnly = true;
        SqlitePool reader(path, readOnly);
        QVERIFY(reader.isReadOnly());
        QCOMPARE(reader.read(countRows), qint64(2));
        try {
            reader.write([](SqliteDatabase& db) { insert(db, QStringLiteral("c")); });
            QFAIL("a read-only pool must not write");
        } catch (const SqliteError& error) {
            QCOMPARE(error.code() & 0xff, SQLITE_READONLY);
        }
        QCOMPARE(reader.read(countRows), qint64(2));
        const QString missing = dir.filePath(QStringLiteral("missing.db"));
        // The missing file must already fail in the constructor, not at the first read.
        QVERIFY_THROWS_EXCEPTION(SqliteError, SqlitePool(missing, readOnly));
        QVERIFY(!QFile::exists(missing));
    }

    void nestedWritesAreSavepointsAndNestedReadsShareTheConnection()
    {
        QTemporaryDir dir;
        auto pool = makePool(dir.filePath(QStringLiteral("p.db")));
        pool->write([&](SqliteDatabase& db) {
            insert(db, QStringLiteral("outer"));
            try {
                // This runs on the thread that already holds the writer. The exception is caught
                // inside the outer callback; if it escaped from there, the outer row would be lost
                // too.
                pool->write([](SqliteDatabase& inner) {
                    insert(inner, QStringLiteral("inner"));
                    throw std::runtime_error("undo the inner part only");
                });
            } catch (const std::runtime_error&) {
            }
        });
        pool->read([&](SqliteDatabase& outer) {
            // Comparing addresses proves that the nested read gets the very same connection
            // object, not a second one from the pool.
            pool->read([&](SqliteDatabase& inner) { QCOMPARE(&inner, &outer); });
            QCOMPARE(countRows(outer), qint64(1));
        });
    }

    void readsRunBesideAWriteAndSeeOnlyCommittedRows()
    {
        QTemporaryDir dir;
        auto pool = makePool(dir.filePath(QStringLiteral("p.db")));
        std::promise<void> inserted;
        std::promise<void> release;
        std::thread writer([&] {
            pool->write([&](SqliteDatabase& db) {
                insert(db, QStringLiteral("pending"));
                // Signalled after the insert but before the commit, so the main thread reads while
                // the row is pending.
                inserted.set_value();
                release.get_future().wait();
            });
        });
        inserted.get_future().wait();
        QCOMPARE(pool->read(countRows), qint64(0));

        // Two reads hold their connections at once.
        std::promise<void> firstReading;
        std::promise<void> secondDone;
        // The launch policy matters: a deferred task would not start before first.get(), and the
        // wait for firstReading would never end.
        auto first = std::async(std::launch::async, [&] {
            return pool->read([&](SqliteDatabase& db) {
                firstReading.set_value();
                // If reads took turns, the main thread's read could not finish while this one
                // holds on. The wait would then run out after five seconds and return -1 instead
                // of 0, so the test fails rather than hangs.
                return secondDone.get_future().wait_for(5s) == std::future_status::ready ? countRows(db) : -1;
            });
        });
        firstReading.get_future().wait();
        QCOMPARE(pool->read(countRows), qint64(0));
        secondDone.set_value();
        QCOMPARE(first.get(), qint64(0));

        // The writer is blocked on this promise, so it must be set before the join.
        release.set_value();
        writer.join();
        QCOMPARE(pool->read(countRows), qint64(1));
    }

    void writesWaitForAnotherProcessesTransaction_data()
    {
        QTest::addColumn<int>("busyTimeoutMs");
        QTest::addColumn<bool>("succeeds");
        // With 5000 ms the write outlasts the other transaction and both rows are stored. With 0
        // it fails at once and only the other connection's row remains.
        QTest::newRow("waits") << 5000 << true;
        QTest::newRow("no time-out") << 0 << false;
    }

    void writesWaitForAnotherProcessesTransaction()
    {
        QFETCH(int, busyTimeoutMs);
        QFETCH(bool, succeeds);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("p.db"));
        SqlitePoolOptions options;
        options.busyTimeoutMs = busyTimeoutMs;
        auto pool = makePool(path, options);

        // Another connection, as the daemon would have, holds the write lock.
        SqliteDatabase other(path);
        // IMMEDIATE takes the write lock now; a plain BEGIN would wait for the first write
        // statement.
        other.execute(QStringLiteral("BEGIN IMMEDIATE"));
        insert(other, QStringLiteral("daemon"));
        // It commits while the write waits for the lock, or once it gave up.
        const pid_t writer = ::gettid();
        // With no busy timeout the write never sleeps for the lock, so this flag is what ends the
        // committer's loop.
        std::atomic<bool> writeEnded = false;
        std::thread committer([&] {
            while (!writeEnded && !sleepsInTheKernel(writer))
                std::this_thread::yield();
            other.execute(QStringLiteral("COMMIT"));
        });
        // A failed check below returns early, and destroying a thread that is still joinable would
        // terminate the process. On the normal path the thread is already joined when this runs,
        // hence the joinable() test.
        const auto joined = qScopeGuard([&] {
            writeEnded = true;
            if (committer.joinable())
                committer.join();
        });
        bool wrote = true;
        try {
            pool->write([](SqliteDatabase& db) { insert(db, QStringLiteral("app")); });
        } catch (const SqliteError& error) {
            wrote = false;
            QCOMPARE(error.code() & 0xff, SQLITE_BUSY);
        }
        // Set before the join, or the committer could spin forever after a write that failed
        // without sleeping. The join also makes sure the other row is committed before it is
        // counted.
        writeEnded = true;
        committer.join();
        QCOMPARE(wrote, succeeds);
        QCOMPARE(pool->read(countRows), qint64(succeeds ? 2 : 1));
    }

    // Separate plain :memory: connections would each see their own empty database, so reads have
    // to use the connection that made the table.
    void inMemoryPoolReadsOnItsWriter()
    {
        auto pool = makePool(QStringLiteral(":memory:"));
        QVERIFY(pool->isInMemory());
        pool->write([&](SqliteDatabase& db) {
            insert(db, QStringLiteral("a"));
            QCOMPARE(pool->read(countRows), qint64(1));  // its own pending row
        });
        QCOMPARE(pool->read(countRows), qint64(1));
    }
};

// The class with Q_OBJECT lives in a source file, so the generated .moc file has to be included
// after it.
TOVIMBLE_TEST(SqlitePoolTest)
#include "SqlitePoolTest.moc"

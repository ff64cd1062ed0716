/*
 * Sets small limits on a real database app and checks that temporary storage, statement steps, CSV
 * input and query results stop at them, while ordinary statements still pass. Each test builds its
 * own BoundsFixture, whose table is filled under the default limits; the test checks that this
 * worked, lowers limits where it needs to, and only then runs the statement in question. After a
 * temp or step refusal a further query on the same app shows that the connection is still usable.
 * The app's temporary storage object supplies the current and peak byte counts.
 */
#include "AwaitTask.h"
#include "DatabaseTestSupport.h"
#include "TestRegistry.h"

#include "vm/apps/database/DatabaseTempStorage.h"
#include "vm/apps/database/VMDatabaseApp.h"
#include "vm/desktop/VMState.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace DatabaseTestSupport;

namespace {

// A million rows made on the fly, each with a hundred random bytes.
const QString kMillionRows = u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000) "_s;

// The app with a managed database holding t(id, name, score): 3000 rows.
struct BoundsFixture {
    // A QVERIFY in here would leave only the constructor, not the test, so the outcome is kept in
    // made_ and madeText for the test to check first.
    explicit BoundsFixture(VMState* state) : app(std::make_shared<VMDatabaseApp>(state, nullptr))
    {
        name = uniqueName(u"bounds-"_s);
        // Naming a database that doesn't exist yet makes db_exec create it. Since 7919 and 1000
        // share no factor, (x * 7919) % 1000 takes each value from 0 to 999 exactly three times
        // over 3000 rows; the join count of 9000 and the minimum score of 0 rest on this.
        const ToolResultPayload made = runDb(
            *app, dbCall(u"db_exec"_s, {{u"db"_s, name},
                                        {u"sql"_s, u"CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL);"
                                                   "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                                   "WHERE x < 3000) INSERT INTO t SELECT x, hex(randomblob(12)), "
                                                   "(x * 7919) % 1000 FROM c"_s}}));
        madeText = made.content;
        made_ = !made.isError;
    }

    // Only for tools that take a database and SQL; an import has other arguments and is built with
    // dbCall directly.
    ToolResultPayload run(const QString& tool, const QString& sql)
    {
        return runDb(*app, dbCall(tool, {{u"db"_s, name}, {u"sql"_s, sql}}));
    }

    std::shared_ptr<VMDatabaseApp> app;
    QString name;
    QString madeText;
    bool made_ = false;
};

} // namespace

// What one statement of the database app may make it hold on the host:
// its temporary files (sorts, groupings, recursive queries, temp tables)
// stop at the bound with a clear refusal, on real SQLite files; ordinary
// work passes, temporary files and all.
class DatabaseQueryBoundsTest : public QObject {
    Q_OBJECT

    VMState m_state;

private slots:
    void aStatementPastTheTempBoundIsRefused_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("sql");
        // About 100 bytes for each of a million rows is some 100 MB to sort, against a bound of 8
        // MiB. The values are random, so DISTINCT and GROUP BY can't shrink the data by merging
        // equal ones.
        QTest::newRow("ORDER BY of a recursive query")
            << u"db_query"_s << kMillionRows + u"SELECT x, randomblob(100) AS b FROM c ORDER BY b"_s;
        QTest::newRow("count of DISTINCT over a recursive query")
            << u"db_query"_s << kMillionRows + u"SELECT count(DISTINCT hex(randomblob(50))) FROM c"_s;
        QTest::newRow("GROUP BY of a recursive query")
            << u"db_query"_s << kMillionRows + u"SELECT hex(randomblob(50)) AS k, count(*) FROM c GROUP BY k"_s;
        // 3000 * 3000 gives nine million rows to sort, each with 64 random bytes, so a small table
        // is enough to pass the bound.
        QTest::newRow("ORDER BY of a large join")
            << u"db_query"_s << u"SELECT a.id, b.id, randomblob(64) AS r FROM t a, t b ORDER BY r"_s;
        // UNION without ALL has to remember the rows already produced to drop duplicates, so the
        // recursion itself fills temporary storage although only a count is returned.
        QTest::newRow("a materialised recursive query")
            << u"db_query"_s
            << u"WITH RECURSIVE c(x, b) AS (SELECT 1, randomblob(100) UNION SELECT x + 1, randomblob(100) FROM c "
               "WHERE x < 1000000) SELECT count(*) FROM c"_s;
        QTest::newRow("a temp table")
            << u"db_exec"_s << u"CREATE TEMP TABLE big AS "_s + kMillionRows + u"SELECT x, randomblob(100) FROM c"_s;
    }

    void aStatementPastTheTempBoundIsRefused()
    {
        QFETCH(QString, tool);
        QFETCH(QString, sql);
        BoundsFixture f(&m_state);
        QVERIFY2(f.made_, qPrintable(f.madeText));
        VMDatabaseApp::Limits limits = f.app->limits();
        // 8 << 20 is 8388608 bytes, which the refusal words as 8 MiB.
        limits.tempBytes = qint64(8) << 20;
        f.app->setLimits(limits);

        const ToolResultPayload answer = f.run(tool, sql);
        QVERIFY2(answer.isError, qPrintable(answer.content.left(300)));
        QVERIFY2(answer.content.contains(tool + u" stopped: the statement needed more than 8 MiB of temporary storage"_s),
                 qPrintable(answer.content));
        // The peak is checked as well as the current amount, because the current one is back at
        // zero once the statement has been given up and can't show how far it went.
        QVERIFY2(f.app->tempStorage().peakHeldBytes() <= limits.tempBytes,
                 qPrintable(QString::number(f.app->tempStorage().peakHeldBytes())));
        QCOMPARE(f.app->tempStorage().heldBytes(), 0);

        // The app goes on: the next statement is answered as usual.
        const ToolResultPayload after = f.run(u"db_query"_s, u"SELECT count(*) FROM t"_s);
        QVERIFY2(!after.isError && after.content.contains(u"| 3000 "_s), qPrintable(after.content));
    }

    // A statement that would hold the app's thread long (a long recursive
    // query, a join of large tables without an index) is stopped past its
    // steps, in a query or a change, and the app goes on.
    void aStatementPastItsStepsIsStopped_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("sql");
        // UNION ALL keeps no history of past rows, so this needs little temporary storage; a
        // hundred million rounds run out of steps instead.
        QTest::newRow("a long recursive query")
            << u"db_query"_s
            << u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000) "
               "SELECT count(*) FROM c"_s;
        // 3000 * 3000 * 30 is 270 million combinations, and name has no index to narrow them, so
        // the count goes far past 50 million steps.
        QTest::newRow("a join without an index")
            << u"db_query"_s << u"SELECT count(*) FROM t a, t b, (SELECT id FROM t LIMIT 30) c WHERE a.name < b.name"_s;
        QTest::newRow("a change that counts long")
            << u"db_exec"_s
            << u"UPDATE t SET score = (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
               "WHERE x < 100000000) SELECT count(*) FROM c) WHERE id = 1"_s;
    }

    void aStatementPastItsStepsIsStopped()
    {
        QFETCH(QString, tool);
        QFETCH(QString, sql);
        BoundsFixture f(&m_state);
        QVERIFY2(f.made_, qPrintable(f.madeText));
        VMDatabaseApp::Limits limits = f.app->limits();
        // Low enough for each statement above to reach; the same number appears in the expected
        // message.
        limits.statementSteps = 50'000'000;
        f.app->setLimits(limits);

        const ToolResultPayload answer = f.run(tool, sql);
        QVERIFY2(answer.isError, qPrintable(answer.content.left(300)));
        QVERIFY2(answer.content.contains(u"Stopped: the statement ran past 50000000 steps"_s), qPrintable(answer.content));
        const ToolResultPayload after = f.run(u"db_query"_s, u"SELECT count(*), min(score) FROM t"_s);
        QVERIFY2(!after.isError && after.content.contains(u"| 3000 "_s), qPrintable(after.content));
        QVERIFY2(after.content.section(u'\n', 2, 2).remove(u' ') == u"|3000|0|"_s, qPrintable(after.content));
    }

    // A CSV file to import is read whole and held as its fields: one past
    // the bytes or the fields is refused, and nothing is written;
    // one at them is imported.
    void aCsvPastItsBoundsIsRefused_data()
    {
        QTest::addColumn<QByteArray>("text");
        // An empty refusal means that the file should be imported.
        QTest::addColumn<QString>("refusal");
        // Bounds of 4096 bytes and 600 fields.
        QTest::newRow("past the bytes") << QByteArray("a\n") + QByteArray(4096, 'x') << u"at most 4096 bytes"_s;
        // The header has 2 fields and each of the 300 lines has 2 empty ones, 602 in all, in only
        // 604 bytes: empty fields count too, and the byte bound alone would let them through.
        QTest::newRow("past the fields") << QByteArray("a,b\n") + QByteArray(",\n").repeated(300) << u"more than 600 fields"_s;
        // One line of 1000 commas is 1001 fields, so the count has to hold within a single row and
        // not just from row to row.
        QTest::newRow("commas alone past the fields") << QByteArray("a\n") + QByteArray(1000, ',') << u"more than 600 fields"_s;
        // 2 header fields and 299 * 2 = 598 more make exactly 600, the largest number that passes.
        QTest::newRow("at both bounds") << QByteArray("a,b\n") + QByteArray("1,2\n").repeated(299) << QString();
    }

    void aCsvPastItsBoundsIsRefused()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, refusal);
        BoundsFixture f(&m_state);
        QVERIFY2(f.made_, qPrintable(f.madeText));
        VMDatabaseApp::Limits limits = f.app->limits();
        limits.csvBytes = 4096;
        limits.csvFields = 600;
        f.app->setLimits(limits);
        // Removed together with the CSV file when the test function returns, also when a check
        // fails.
        QTemporaryDir folder(QDir::homePath() + u"/csv-XXXXXX"_s);
        QVERIFY(folder.isValid());
        const QString csvPath = folder.filePath(u"rows.csv"_s);
        {
            // The inner block closes the file, so its buffered bytes are written out before the
            // import reads it.
            QFile csv(csvPath);
            QVERIFY(csv.open(QIODevice::WriteOnly));
            QCOMPARE(csv.write(text), text.size());
        }
        const ToolResultPayload answer = runDb(
            *f.app, dbCall(u"db_import_csv"_s, {{u"db"_s, f.name}, {u"path"_s, csvPath}, {u"table"_s, u"rows"_s}}));
        QCOMPARE(answer.isError, !refusal.isEmpty());
        // Looks for the table itself, so a refused import that had created an empty one would be
        // noticed. The count gives one row either way, holding 0 or 1.
        const ToolResultPayload tables = f.run(u"db_query"_s, u"SELECT count(*) FROM sqlite_master WHERE name = 'rows'"_s);
        if (refusal.isEmpty()) {
            QVERIFY2(answer.content.contains(u"Imported 299 rows"_s), qPrintable(answer.content));
            QVERIFY2(tables.content.contains(u"| 1 "_s), qPrintable(tables.content));
        } else {
            QVERIFY2(answer.content.contains(refusal), qPrintable(answer.content));
            QVERIFY2(tables.content.contains(u"| 0 "_s), qPrintable(tables.content));
        }
    }

    // Joins over thousands of rows, orderings, aggregates, a temp table and
    // a sort that spills to a temporary file within the bound.
    void ordinaryWorkPassesTheBound_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("spills");  // to a temporary file
        // Each of the 1000 scores occurs three times, so it matches 3 * 3 pairs: 1000 * 9 = 9000.
        QTest::newRow("a join over thousands of rows")
            << u"db_query"_s << u"SELECT count(*) FROM t a JOIN t b ON a.score = b.score"_s << u"| 9000 "_s << false;
        QTest::newRow("ORDER BY of a table")
            << u"db_query"_s << u"SELECT id FROM t ORDER BY name DESC, score"_s << u"(truncated to 200 rows)"_s
            << false;
        // There are 1000 groups, one for each score, so the answer is cut at 200 rows.
        QTest::newRow("aggregates")
            << u"db_query"_s << u"SELECT score, count(*), max(name) FROM t GROUP BY score ORDER BY 2 DESC"_s
            << u"(truncated to 200 rows)"_s << false;
        // 300000 rows with a 100-byte sort key are about 30 MB, too much for the sort to keep in
        // memory. No limits are lowered in this test, so it has to fit the app's default bound.
        QTest::newRow("a sort that spills")
            << u"db_query"_s
            << u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) "
               "SELECT x FROM c ORDER BY randomblob(100)"_s
            << u"(truncated to 200 rows)"_s << true;
        // About 10 MB of table. It is dropped within the same call, as the test expects nothing to
        // be held once the answer is back.
        QTest::newRow("a temp table that spills")
            << u"db_exec"_s
            << u"CREATE TEMP TABLE copy AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
               "WHERE x < 100000) SELECT x, randomblob(100) FROM c; DROP TABLE copy"_s
            << u"Executed"_s << true;
    }

    void ordinaryWorkPassesTheBound()
    {
        QFETCH(QString, tool);
        QFETCH(QString, sql);
        QFETCH(QString, shown);
        QFETCH(bool, spills);
        BoundsFixture f(&m_state);
        QVERIFY2(f.made_, qPrintable(f.madeText));
        const ToolResultPayload answer = f.run(tool, sql);
        QVERIFY2(!answer.isError && answer.content.contains(shown), qPrintable(answer.content.left(500)));
        // The peak is used because the file is already gone by now. Rows with spills set to false
        // make no claim that they stayed in memory.
        if (spills)
            QVERIFY(f.app->tempStorage().peakHeldBytes() > 0);
        // Nothing of it is held after it.
        QCOMPARE(f.app->tempStorage().heldBytes(), 0);
    }

    // What a query's result holds and its answer carries back is bounded
    // however wide, long or many its values: long texts are cut, rows past
    // the bounds are left out, and the answer says so.
    void aQueryResultIsBounded()
    {
        BoundsFixture f(&m_state);
        QVERIFY2(f.made_, qPrintable(f.madeText));
        // With a precision, SQLite's printf repeats the character, so each of the 40 columns holds
        // 100 letters: about 4000 characters a row, and 800000 even in 200 rows.
        QStringList wide{u"id"_s};
        for (int i = 0; i < 40; ++i)
            wide.append(u"printf('%.*c', 100, 'y') AS c%1"_s.arg(i));
        const ToolResultPayload many = f.run(u"db_query"_s, u"SELECT "_s + wide.join(u", "_s) + u" FROM t"_s);
        QVERIFY2(!many.isError, qPrintable(many.content.left(300)));
        // The extra 200 characters leave room for the closing note that tells the reader the
        // answer was cut.
        QVERIFY2(many.content.size() <= VMDatabaseApp::kQueryTextLimit + 200, qPrintable(QString::number(many.content.size())));
        QVERIFY2(many.content.endsWith(u"characters; select fewer columns or rows)"_s), qPrintable(many.content.right(200)));

        const ToolResultPayload longText = f.run(u"db_query"_s, u"SELECT printf('%.*c', 1000000, 'z') AS long"_s);
        QVERIFY2(!longText.isError, qPrintable(longText.content.left(300)));
        // value(0) returns an empty default when there is no row, so a missing result fails the
        // comparison instead of crashing. The letter z takes one byte in UTF-8, so the byte limit
        // is also the number of letters kept.
        const QString kept = f.app->lastQueryResult()->rows.value(0).value(0);
        QCOMPARE(kept, QString(VMDatabaseApp::kCellKeptBytes, u'z') + u"..."_s);

        // Uncut, this would be 3000 * 100000 = 300 million characters. Cutting single cells isn't
        // enough here; the total over all rows has to stop the reading as well.
        const ToolResultPayload heavy = f.run(u"db_query"_s, u"SELECT id, printf('%.*c', 100000, 'w') FROM t"_s);
        QVERIFY2(!heavy.isError, qPrintable(heavy.content.left(300)));
        qsizetype held = 0;
        for (const QStringList& row : f.app->lastQueryResult()->rows)
            for (const QString& cell : row)
                held += cell.size();
        // The total may be overrun by the last row taken: one cut cell, plus its three dots and an
        // id of at most four digits, which fit in the 16.
        QVERIFY2(held <= VMDatabaseApp::kQueryHeldCharacters + VMDatabaseApp::kCellKeptBytes + 16,
                 qPrintable(QString::number(held)));
        QVERIFY(f.app->lastQueryResult()->truncated);
        // The note has to give the number of rows really kept, which here depends on their size.
        QVERIFY2(heavy.content.endsWith(u"(truncated to %1 rows)"_s.arg(f.app->lastQueryResult()->rows.size())),
                 qPrintable(heavy.content.right(200)));
    }

    // SQL may not move temporary data into memory, where nothing counts
    // it, nor grow the caches or set the process's heap limits.
    void sqlCannotMoveOrGrowTemporaryData_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::newRow("temp_store") << u"PRAGMA temp_store = MEMORY"_s;
        // 2 is SQLite's number for MEMORY, so the setting has to be caught in its numeric form and
        // behind a schema name too.
        QTest::newRow("temp_store of temp") << u"PRAGMA temp.temp_store = 2"_s;
        // A negative cache_size is counted in KiB, so this asks for about 100 GB of page cache.
        QTest::newRow("cache_size") << u"PRAGMA cache_size = -100000000"_s;
        QTest::newRow("hard_heap_limit") << u"PRAGMA hard_heap_limit = 1"_s;
        QTest::newRow("soft_heap_limit") << u"PRAGMA soft_heap_limit = 1"_s;
    }

    void sqlCannotMoveOrGrowTemporaryData()
    {
        QFETCH(QString, sql);
        BoundsFixture f(&m_state);
        QVERIFY2(f.made_, qPrintable(f.madeText));
        const ToolResultPayload answer = f.run(u"db_exec"_s, sql);
        QVERIFY2(answer.isError && answer.content.contains(u"is not allowed"_s), qPrintable(answer.content));
        QCOMPARE(f.run(u"db_query"_s, u"PRAGMA temp_store"_s).content.section(u'\n', 2, 2).remove(u' '), u"|1|"_s);
    }
};

// The class is declared in a .cpp file, so its moc output is included after it, where the class is
// complete.
TOVIMBLE_TEST(DatabaseQueryBoundsTest)
#include "DatabaseQueryBoundsTest.moc"

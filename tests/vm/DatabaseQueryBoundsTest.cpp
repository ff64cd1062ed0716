#include "AwaitTask.h"
#include "DatabaseTestSupport.h"
#include "TestRegistry.h"

#include "vm/apps/database/DatabaseTempStorage.h"
#include "vm/apps/database/VMDatabaseApp.h"
#include "vm/desktop/VMState.h"

#include <QTest>

using namespace Qt::StringLiterals;
using namespace DatabaseTestSupport;

namespace {

// A million rows made on the fly, each with a hundred random bytes.
const QString kMillionRows = u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000) "_s;

// The app with a managed database holding t(id, name, score): 3000 rows.
struct BoundsFixture {
    explicit BoundsFixture(VMState* state) : app(std::make_shared<VMDatabaseApp>(state, nullptr))
    {
        name = uniqueName(u"bounds-"_s);
        const ToolResultPayload made = runDb(
            *app, dbCall(u"db_exec"_s, {{u"db"_s, name},
                                        {u"sql"_s, u"CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL);"
                                                   "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                                   "WHERE x < 3000) INSERT INTO t SELECT x, hex(randomblob(12)), "
                                                   "(x * 7919) % 1000 FROM c"_s}}));
        madeText = made.content;
        made_ = !made.isError;
    }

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
        QTest::newRow("ORDER BY of a recursive query")
            << u"db_query"_s << kMillionRows + u"SELECT x, randomblob(100) AS b FROM c ORDER BY b"_s;
        QTest::newRow("count of DISTINCT over a recursive query")
            << u"db_query"_s << kMillionRows + u"SELECT count(DISTINCT hex(randomblob(50))) FROM c"_s;
        QTest::newRow("GROUP BY of a recursive query")
            << u"db_query"_s << kMillionRows + u"SELECT hex(randomblob(50)) AS k, count(*) FROM c GROUP BY k"_s;
        QTest::newRow("ORDER BY of a large join")
            << u"db_query"_s << u"SELECT a.id, b.id, randomblob(64) AS r FROM t a, t b ORDER BY r"_s;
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
        limits.tempBytes = qint64(8) << 20;
        f.app->setLimits(limits);

        const ToolResultPayload answer = f.run(tool, sql);
        QVERIFY2(answer.isError, qPrintable(answer.content.left(300)));
        QVERIFY2(answer.content.contains(tool + u" stopped: the statement needed more than 8 MiB of temporary storage"_s),
                 qPrintable(answer.content));
        QVERIFY2(f.app->tempStorage().peakHeldBytes() <= limits.tempBytes,
                 qPrintable(QString::number(f.app->tempStorage().peakHeldBytes())));
        QCOMPARE(f.app->tempStorage().heldBytes(), 0);

        // The app goes on: the next statement is answered as usual.
        const ToolResultPayload after = f.run(u"db_query"_s, u"SELECT count(*) FROM t"_s);
        QVERIFY2(!after.isError && after.content.contains(u"| 3000 "_s), qPrintable(after.content));
    }

    // Joins over thousands of rows, orderings, aggregates, a temp table and
    // a sort that spills to a temporary file within the bound.
    void ordinaryWorkPassesTheBound_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("spills");  // to a temporary file
        QTest::newRow("a join over thousands of rows")
            << u"db_query"_s << u"SELECT count(*) FROM t a JOIN t b ON a.score = b.score"_s << u"| 9000 "_s << false;
        QTest::newRow("ORDER BY of a table")
            << u"db_query"_s << u"SELECT id FROM t ORDER BY name DESC, score"_s << u"(truncated to 200 rows)"_s
            << false;
        QTest::newRow("aggregates")
            << u"db_query"_s << u"SELECT score, count(*), max(name) FROM t GROUP BY score ORDER BY 2 DESC"_s
            << u"(truncated to 200 rows)"_s << false;
        QTest::newRow("a sort that spills")
            << u"db_query"_s
            << u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) "
               "SELECT x FROM c ORDER BY randomblob(100)"_s
            << u"(truncated to 200 rows)"_s << true;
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
        if (spills)
            QVERIFY(f.app->tempStorage().peakHeldBytes() > 0);
        // Nothing of it is held after it.
        QCOMPARE(f.app->tempStorage().heldBytes(), 0);
    }

    // SQL may not move temporary data into memory, where nothing counts
    // it, nor grow the caches or set the process's heap limits.
    void sqlCannotMoveOrGrowTemporaryData_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::newRow("temp_store") << u"PRAGMA temp_store = MEMORY"_s;
        QTest::newRow("temp_store of temp") << u"PRAGMA temp.temp_store = 2"_s;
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

TOVIMBLE_TEST(DatabaseQueryBoundsTest)
#include "DatabaseQueryBoundsTest.moc"

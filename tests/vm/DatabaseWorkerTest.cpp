#include "AwaitTask.h"
#include "DatabaseTestSupport.h"
#include "TestRegistry.h"

#include "storage/SqliteDatabase.h"
#include "vm/apps/database/VMDatabaseApp.h"
#include "vm/desktop/VMState.h"

#include <QCoreApplication>
#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <sqlite3.h>

#include <atomic>
#include <limits>
#include <optional>

using namespace Qt::StringLiterals;
using namespace DatabaseTestSupport;

namespace {

// Counts for hours: only an interrupt ends it.
const QString kLongCount = u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                            "WHERE x < 1000000000000) SELECT count(*) FROM c"_s;

// A step limit the long count never reaches. One it reaches ends it as an
// interrupt would, with the same words (the call was stopped meanwhile),
// so a close or a cancel that interrupted nothing would pass unseen.
constexpr qint64 kStepsOutOfReach = std::numeric_limits<qint64>::max();

// Calls of seen(), the function every connection opened while a
// SeenThreads lives gets: all of them, and those on the window's thread.
std::atomic<int> g_seenCalls{0};
std::atomic<int> g_seenOnWindow{0};

void seen(sqlite3_context* context, int, sqlite3_value** values)
{
    ++g_seenCalls;
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
        ++g_seenOnWindow;
    sqlite3_result_value(context, values[0]);
}

int addSeen(sqlite3* db, char**, const sqlite3_api_routines*)
{
    return sqlite3_create_function(db, "seen", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                   seen, nullptr, nullptr);
}

// A generated column of seen() tells on which thread its rows are read.
struct SeenThreads {
    SeenThreads()
    {
        g_seenCalls = 0;
        g_seenOnWindow = 0;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(addSeen));
    }
    ~SeenThreads() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(addSeen)); }
};

// Statements run on the window's thread on connections to files whose
// path holds g_tracedName, and whether the long count has begun to step
// there, while a TracedStatements lives.
std::atomic<int> g_statementsOnWindow{0};
std::atomic<bool> g_longCountRuns{false};
QByteArray g_tracedName;

int traced(unsigned, void* db, void*, void* sql)
{
    const char* file = sqlite3_db_filename(static_cast<sqlite3*>(db), "main");
    if (!file || !QByteArray(file).contains(g_tracedName))
        return 0;
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
        ++g_statementsOnWindow;
    if (sql && QByteArray(static_cast<const char*>(sql)).contains("WITH RECURSIVE c(x)"))
        g_longCountRuns = true;
    return 0;
}

int addTrace(sqlite3* db, char**, const sqlite3_api_routines*)
{
    return sqlite3_trace_v2(db, SQLITE_TRACE_STMT, traced, db);
}

struct TracedStatements {
    explicit TracedStatements(const QString& name)
    {
        g_statementsOnWindow = 0;
        g_longCountRuns = false;
        g_tracedName = name.toUtf8();
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(addTrace));
    }
    ~TracedStatements() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(addTrace)); }
};

// Whether a connection holds the file's write lock (a change runs there).
bool writeLocked(const QString& path)
{
    SqliteDatabase probe(path, {.busyTimeoutMs = 0, .writeAheadLog = false, .restrictToOwner = false});
    try {
        probe.execute(u"BEGIN IMMEDIATE"_s);
        probe.execute(u"ROLLBACK"_s);
        return false;
    } catch (const SqliteError& error) {
        return (error.code() & 0xff) == SQLITE_BUSY;
    }
}

// Until the long count steps on the worker, or its call ends: a close or a
// cancel sent sooner would reach no running statement, and show nothing of
// how one is stopped.
bool waitForTheLongCount(const QCoro::Task<ToolResultPayload>& call)
{
    return waitUntil([&] { return g_longCountRuns.load() || call.isReady(); }, "the long count to run on the worker");
}

}  // namespace

// The statements of the database app's calls run off the window's thread:
// the window keeps turning while a long one runs, and closing its
// database or the app stops it at once.
class DatabaseWorkerTest : public QObject {
    Q_OBJECT

    VMState m_state;

private slots:
    void aLongStatementLeavesTheWindowTurning_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("quit");
        QTest::newRow("a query, the app quits") << u"db_query"_s << kLongCount << true;
        QTest::newRow("a change, the app quits")
            << u"db_exec"_s << u"CREATE TABLE n AS "_s + kLongCount << true;
        QTest::newRow("a query, its database closes") << u"db_query"_s << kLongCount << false;
    }

    void aLongStatementLeavesTheWindowTurning()
    {
        QFETCH(QString, tool);
        QFETCH(QString, sql);
        QFETCH(bool, quit);
        auto app = std::make_shared<VMDatabaseApp>(&m_state, nullptr);
        VMDatabaseApp::Limits limits = app->limits();
        limits.statementSteps = kStepsOutOfReach;
        limits.openDatabases = 2;
        app->setLimits(limits);
        const QString name = uniqueName(u"worker-"_s);
        const TracedStatements traces(name);
        QVERIFY(!runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, name}})).isError);
        if (!quit)
            QVERIFY(!runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, uniqueName(u"worker-b-"_s)}})).isError);

        int ticks = 0;
        QTimer timer;
        timer.setInterval(1);
        connect(&timer, &QTimer::timeout, this, [&] { ++ticks; });
        timer.start();
        QCoro::Task<ToolResultPayload> running = app->execute(dbCall(tool, {{u"db"_s, name}, {u"sql"_s, sql}}), {});
        QVERIFY(waitForTheLongCount(running));
        QVERIFY2(!running.isReady(), "the statement held the window until it ended");
        const int ticksAtStart = ticks;
        QVERIFY(waitUntil([&] { return ticks >= ticksAtStart + 5 || running.isReady(); }, "the window's timer to fire"));
        QVERIFY2(!running.isReady(), "the statement ended before the window turned");

        if (quit) {
            app.reset();
        } else {
            // The person picks the other one; one more database, at a limit
            // of two open, closes the one the statement runs on, and its
            // open waits its turn behind it.
            app->setActiveDBPath(app->openDatabases().back()->path);
            QVERIFY(!runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, uniqueName(u"worker-c-"_s)}})).isError);
        }
        QVERIFY(waitUntil([&] { return running.isReady(); }, "the interrupted statement to end", 60000));
        const ToolResultPayload answer = awaitTask(std::move(running));
        QVERIFY2(answer.isError, qPrintable(answer.content));
        QVERIFY2(answer.content.contains(u"Stopped: the database was closed while the statement ran."_s),
                 qPrintable(answer.content));
        if (app) {
            const ToolResultPayload after = runDb(*app, dbCall(u"db_query"_s, {{u"db"_s, name}, {u"sql"_s, u"SELECT 7"_s}}));
            QVERIFY2(!after.isError && after.content.contains(u"| 7 "_s), qPrintable(after.content));
        }
    }

    // Whatever a call's statement is, every statement of it runs on the
    // worker: the call's own, the opening of a database it names (its
    // file set up, its tables read) and the app's reading of the schema
    // after it.
    void noStatementOfACallRunsOnTheWindowsThread_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("sql");
        // "open": the app made it and holds it open; "closed": another
        // app made it; "foreign": a home file another program keeps, which
        // the app holds open without a writer.
        QTest::addColumn<QString>("made");
        QTest::newRow("a query") << u"db_query"_s << u"SELECT count(*) FROM t"_s << u"open"_s;
        QTest::newRow("a change of rows") << u"db_exec"_s << u"INSERT INTO t VALUES (2)"_s << u"open"_s;
        QTest::newRow("a change of the schema") << u"db_exec"_s << u"CREATE TABLE u(y)"_s << u"open"_s;
        QTest::newRow("the schema") << u"db_schema"_s << QString() << u"open"_s;
        QTest::newRow("db_open of a database not open") << u"db_open"_s << QString() << u"closed"_s;
        QTest::newRow("db_open of another program's file") << u"db_open"_s << QString() << u"foreign"_s;
        QTest::newRow("a query opening its database") << u"db_query"_s << u"SELECT count(*) FROM t"_s << u"closed"_s;
        QTest::newRow("a change giving another program's file a writer")
            << u"db_exec"_s << u"INSERT INTO t VALUES (2)"_s << u"foreign"_s;
    }

    void noStatementOfACallRunsOnTheWindowsThread()
    {
        QFETCH(QString, tool);
        QFETCH(QString, sql);
        QFETCH(QString, made);
        QString name = uniqueName(u"worker-traced-"_s);
        const TracedStatements traces(name);
        auto app = std::make_shared<VMDatabaseApp>(&m_state, nullptr);
        if (made == u"foreign"_s) {
            name = QDir::home().filePath(name + u".db"_s);
            SqliteDatabase(name, {.writeAheadLog = false, .restrictToOwner = false})
                .execute(u"CREATE TABLE t(x); INSERT INTO t VALUES (1)"_s);
            if (tool != u"db_open"_s)
                QVERIFY(!runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, name}})).isError);
        } else {
            VMDatabaseApp maker(&m_state, nullptr);
            const ToolResultPayload setUp = runDb(made == u"open"_s ? *app : maker,
                dbCall(u"db_exec"_s, {{u"db"_s, name}, {u"sql"_s, u"CREATE TABLE t(x); INSERT INTO t VALUES (1)"_s}}));
            QVERIFY2(!setUp.isError, qPrintable(setUp.content));
        }
        const bool heldOpen = made == u"open"_s || (made == u"foreign"_s && tool != u"db_open"_s);
        QCOMPARE(app->openDatabases().size(), size_t(heldOpen ? 1 : 0));
        g_statementsOnWindow = 0;
        QHash<QString, QString> arguments{{tool == u"db_open"_s ? u"path"_s : u"db"_s, name}};
        if (!sql.isEmpty())
            arguments.insert(u"sql"_s, sql);
        const ToolResultPayload answer = runDb(*app, dbCall(tool, arguments));
        QVERIFY2(!answer.isError, qPrintable(answer.content));
        QCOMPARE(g_statementsOnWindow.load(), 0);
        QCOMPARE(app->openDatabases().size(), size_t(1));
        if (tool == u"db_open"_s)
            QCOMPARE(app->openDatabases().front()->tables, QStringList{u"t"_s});
        if (sql.startsWith(u"CREATE"_s))
            QCOMPARE(app->openDatabases().front()->tables, (QStringList{u"t"_s, u"u"_s}));
    }

    // The window's open and its schema pane read on the worker too.
    void theWindowReadsNoStatementOnItsThread()
    {
        const QString name = uniqueName(u"worker-window-"_s);
        const TracedStatements traces(name);
        {
            VMDatabaseApp maker(&m_state, nullptr);
            QVERIFY(!runDb(maker, dbCall(u"db_exec"_s, {{u"db"_s, name}, {u"sql"_s, u"CREATE TABLE t(x)"_s}})).isError);
        }
        VMDatabaseApp app(&m_state, nullptr);
        g_statementsOnWindow = 0;
        QSignalSpy opened(&app, &VMDatabaseApp::openedFromWindow);
        app.openFromWindow(name);
        QVERIFY(waitUntil([&] { return !opened.isEmpty(); }, "the window's open to end"));
        QCOMPARE(opened.first().first().toString(), QString());
        app.readActiveSchema();
        QVERIFY(waitUntil([&] { return app.activeSchemaText().contains(u"Table: t"_s); }, "the schema to be read"));
        QCOMPARE(g_statementsOnWindow.load(), 0);
    }

    // An import reads its table before and after (for the edit history),
    // and a revert reads and writes it again: every row of it is read on
    // the worker, none on the window's thread.
    void anImportAndItsRevertReadNoRowOnTheWindowsThread()
    {
        const SeenThreads threads;
        auto app = std::make_shared<VMDatabaseApp>(&m_state, nullptr);
        HistoryFixture history(app);
        const QString name = uniqueName(u"worker-import-"_s);
        const ToolResultPayload made = runDb(
            *app, dbCall(u"db_exec"_s, {{u"db"_s, name},
                                        {u"sql"_s, u"CREATE TABLE scores(name TEXT, score REAL, "
                                                   "shown TEXT AS (seen(name))); INSERT INTO scores VALUES ('ann', 1)"_s}}));
        QVERIFY2(!made.isError, qPrintable(made.content));
        const QString csvPath = homeCsvFile(u"worker-import-"_s, "name,score\nbob,2\ncyan,3\n");
        QVERIFY(!csvPath.isEmpty());
        const int before = g_seenCalls;
        const ToolResultPayload imported =
            runDb(*app, dbCall(u"db_import_csv"_s, {{u"db"_s, name}, {u"path"_s, csvPath}, {u"table"_s, u"scores"_s}}));
        QVERIFY2(!imported.isError, qPrintable(imported.content));
        QVERIFY2(g_seenCalls > before, "the import read no row of its table");
        QCOMPARE(g_seenOnWindow.load(), 0);

        QVERIFY(waitUntil([&] { return !history.snapshots().isEmpty() && history.snapshots().first().operation == u"import_csv"_s; },
                          "the import listed"));
        const EditSnapshot import = history.snapshots().first();
        QCOMPARE(import.operation, u"import_csv"_s);
        QVERIFY2(import.contentAfter->contains(u"cyan"_s), qPrintable(*import.contentAfter));
        const int beforeRevert = g_seenCalls;
        history.revert(import.id);
        QVERIFY2(g_seenCalls > beforeRevert, "the revert read no row of its table");
        QCOMPARE(g_seenOnWindow.load(), 0);
        const ToolResultPayload rows =
            runDb(*app, dbCall(u"db_query"_s, {{u"db"_s, name}, {u"sql"_s, u"SELECT group_concat(shown) FROM scores"_s}}));
        QVERIFY2(rows.content.contains(u"| ann "_s), qPrintable(rows.content));
    }

    // A revert's own record waits for agent.db's write lock on the edit
    // history's worker: the revert is done while another connection holds
    // the lock, and its record lands, and the list shows it, once it is let go.
    void aRevertsRecordWaitsForTheEditHistoryOffTheWindow()
    {
        auto app = std::make_shared<VMDatabaseApp>(&m_state, nullptr);
        HistoryFixture fixture(app);
        const QString name = uniqueName(u"revert-held-"_s);
        QVERIFY(!runDb(*app, dbCall(u"db_exec"_s, {{u"db"_s, name}, {u"sql"_s, u"CREATE TABLE t(x); INSERT INTO t VALUES (1)"_s}}))
                     .isError);
        QVERIFY(!runDb(*app, dbCall(u"db_exec"_s, {{u"db"_s, name}, {u"sql"_s, u"UPDATE t SET x = 2"_s}})).isError);
        const EditSnapshot update = fixture.snapshots().first();
        const int recorded = fixture.count();

        SqliteDatabase other(QDir(fixture.folder.path()).filePath(u"agent.db"_s));
        other.execute(u"BEGIN IMMEDIATE"_s);
        QCoro::Task<void> reverting = fixture.history->revertToSnapshot(update, true);
        QVERIFY(waitUntil([&] { return reverting.isReady(); }, "the revert to end while agent.db is held"));
        QCOMPARE(int(fixture.history->snapshots().size()), recorded);
        other.execute(u"COMMIT"_s);
        awaitTask(std::move(reverting));
        QVERIFY(waitUntil([&] { return int(fixture.history->snapshots().size()) == recorded + 1; },
                          "the revert's record to land in the list"));
        QCOMPARE(fixture.history->snapshots().first().operation, u"revert"_s);
    }

    // A call given up (its turn or block cancelled, its time up) stops its
    // statement at once, or never starts it when it waits its turn behind
    // another: the worker is free for the next call, and a change given up
    // leaves nothing.
    void aCallGivenUpStopsItsStatement_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("waiting");
        QTest::newRow("a query running") << u"db_query"_s << kLongCount << false;
        QTest::newRow("a change running") << u"db_exec"_s << u"CREATE TABLE n AS "_s + kLongCount << false;
        QTest::newRow("a short query waiting its turn") << u"db_query"_s << u"SELECT 7"_s << true;
        QTest::newRow("a short change waiting its turn") << u"db_exec"_s << u"CREATE TABLE n AS SELECT 7"_s << true;
    }

    void aCallGivenUpStopsItsStatement()
    {
        QFETCH(QString, tool);
        QFETCH(QString, sql);
        QFETCH(bool, waiting);
        VMDatabaseApp app(&m_state, nullptr);
        VMDatabaseApp::Limits limits = app.limits();
        limits.statementSteps = kStepsOutOfReach;
        app.setLimits(limits);
        const QString name = uniqueName(u"given-up-"_s);
        const TracedStatements traces(name);
        QVERIFY(!runDb(app, dbCall(u"db_open"_s, {{u"path"_s, name}})).isError);

        // Ahead of the call, when it waits: a long query of another block.
        const CancelToken ahead = CancelToken::create();
        std::optional<QCoro::Task<ToolResultPayload>> first;
        if (waiting) {
            first.emplace(app.execute(dbCall(u"db_query"_s, {{u"db"_s, name}, {u"sql"_s, kLongCount}}), ahead));
            QVERIFY(waitForTheLongCount(*first));
            QVERIFY(!first->isReady());
        }
        const CancelToken cancel = CancelToken::create();
        QCoro::Task<ToolResultPayload> running = app.execute(dbCall(tool, {{u"db"_s, name}, {u"sql"_s, sql}}), cancel);
        if (!waiting)
            QVERIFY(waitForTheLongCount(running));
        QVERIFY(!running.isReady());
        cancel.cancel();
        if (first) {
            ahead.cancel();
            QVERIFY(waitUntil([&] { return first->isReady(); }, "the query ahead to stop", 60000));
        }
        QVERIFY(waitUntil([&] { return running.isReady(); }, "the call given up to end", 60000));
        const ToolResultPayload answer = awaitTask(std::move(running));
        QVERIFY2(answer.isError, qPrintable(answer.content));
        QVERIFY2(answer.content.contains(u"Stopped: the call was cancelled."_s), qPrintable(answer.content));

        const ToolResultPayload tables = runDb(app, dbCall(u"db_query"_s, {{u"db"_s, name},
            {u"sql"_s, u"SELECT count(*) FROM sqlite_master WHERE name = 'n'"_s}}));
        QVERIFY2(!tables.isError && tables.content.contains(u"| 0 "_s), qPrintable(tables.content));
    }

    // A change put back from the history waits on the worker behind a long
    // change of the same file, not on the window: the window still turns
    // (and can stop the long one) while the restore waits its turn.
    void aRestoreWaitsOnTheWorkerNotTheWindow()
    {
        auto app = std::make_shared<VMDatabaseApp>(&m_state, nullptr);
        VMDatabaseApp::Limits limits = app->limits();
        limits.statementSteps = kStepsOutOfReach;
        app->setLimits(limits);
        HistoryFixture fixture(app);
        const QString name = uniqueName(u"restore-worker-"_s);
        QVERIFY(!runDb(*app, dbCall(u"db_exec"_s, {{u"db"_s, name}, {u"sql"_s, u"CREATE TABLE t(x); INSERT INTO t VALUES (1)"_s}}))
                     .isError);
        QVERIFY(!runDb(*app, dbCall(u"db_exec"_s, {{u"db"_s, name}, {u"sql"_s, u"UPDATE t SET x = 2"_s}})).isError);
        std::optional<EditSnapshot> update;
        for (const EditSnapshot& snapshot : fixture.snapshots()) {
            if (snapshot.operation == u"exec"_s)
                update = snapshot;
        }
        QVERIFY(update);
        const QString path = app->openDatabases().front()->path;

        const CancelToken cancel = CancelToken::create();
        QCoro::Task<ToolResultPayload> longChange =
            app->execute(dbCall(u"db_exec"_s, {{u"db"_s, name}, {u"sql"_s, u"CREATE TABLE n AS "_s + kLongCount}}), cancel);
        QVERIFY(waitUntil([&] { return writeLocked(path) || longChange.isReady(); }, "the long change to take the file"));
        QVERIFY(!longChange.isReady());
        QCoro::Task<void> reverting = fixture.history->revertToSnapshot(*update, true);
        // Back here while the long change still runs: the window stops it.
        cancel.cancel();
        QVERIFY(waitUntil([&] { return longChange.isReady(); }, "the long change to stop", 60000));
        const ToolResultPayload stopped = awaitTask(std::move(longChange));
        QVERIFY2(stopped.content.contains(u"Stopped: the call was cancelled."_s), qPrintable(stopped.content));
        awaitTask(std::move(reverting));
        const ToolResultPayload after = runDb(*app, dbCall(u"db_query"_s, {{u"db"_s, name}, {u"sql"_s, u"SELECT x FROM t"_s}}));
        QVERIFY2(!after.isError && after.content.contains(u"| 1 "_s), qPrintable(after.content));
    }
};

TOVIMBLE_TEST(DatabaseWorkerTest)
#include "DatabaseWorkerTest.moc"

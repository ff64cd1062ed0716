#include "AwaitTask.h"
#include "DatabaseTestSupport.h"
#include "TestRegistry.h"

#include "storage/SqliteDatabase.h"
#include "vm/apps/database/VMDatabaseApp.h"
#include "vm/desktop/VMState.h"

#include <QTest>
#include <QTimer>

#include <sqlite3.h>

#include <optional>

using namespace Qt::StringLiterals;
using namespace DatabaseTestSupport;

namespace {

// Counts until the step limit stops it, seconds later: only an interrupt
// ends it with other words.
const QString kLongCount = u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                            "WHERE x < 1000000000000) SELECT count(*) FROM c"_s;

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
        limits.statementSteps = 300'000'000;
        limits.openDatabases = 2;
        app->setLimits(limits);
        const QString name = uniqueName(u"worker-"_s);
        QVERIFY(!runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, name}})).isError);

        int ticks = 0;
        QTimer timer;
        timer.setInterval(1);
        connect(&timer, &QTimer::timeout, this, [&] { ++ticks; });
        timer.start();
        QCoro::Task<ToolResultPayload> running = app->execute(dbCall(tool, {{u"db"_s, name}, {u"sql"_s, sql}}), {});
        QVERIFY(waitUntil([&] { return ticks >= 5 || running.isReady(); }, "the window's timer to fire"));
        QVERIFY2(!running.isReady(), "the statement held the window until it ended");

        if (quit) {
            app.reset();
        } else {
            // Two more databases, at a limit of two open, close the one the statement runs on.
            QVERIFY(!runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, uniqueName(u"worker-b-"_s)}})).isError);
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
        limits.statementSteps = 300'000'000;
        app.setLimits(limits);
        const QString name = uniqueName(u"given-up-"_s);
        QVERIFY(!runDb(app, dbCall(u"db_open"_s, {{u"path"_s, name}})).isError);

        // Ahead of the call, when it waits: a long query of another block.
        const CancelToken ahead = CancelToken::create();
        std::optional<QCoro::Task<ToolResultPayload>> first;
        if (waiting)
            first.emplace(app.execute(dbCall(u"db_query"_s, {{u"db"_s, name}, {u"sql"_s, kLongCount}}), ahead));
        const CancelToken cancel = CancelToken::create();
        QCoro::Task<ToolResultPayload> running = app.execute(dbCall(tool, {{u"db"_s, name}, {u"sql"_s, sql}}), cancel);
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
        limits.statementSteps = 300'000'000;
        app->setLimits(limits);
        HistoryFixture fixture(app);
        const QString name = uniqueName(u"restore-worker-"_s);
        QVERIFY(!runDb(*app, dbCall(u"db_exec"_s, {{u"db"_s, name}, {u"sql"_s, u"CREATE TABLE t(x); INSERT INTO t VALUES (1)"_s}}))
                     .isError);
        QVERIFY(!runDb(*app, dbCall(u"db_exec"_s, {{u"db"_s, name}, {u"sql"_s, u"UPDATE t SET x = 2"_s}})).isError);
        std::optional<EditSnapshot> update;
        for (const EditSnapshot& snapshot : fixture.history->snapshots()) {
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

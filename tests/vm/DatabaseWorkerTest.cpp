#include "AwaitTask.h"
#include "DatabaseTestSupport.h"
#include "TestRegistry.h"

#include "vm/apps/database/VMDatabaseApp.h"
#include "vm/desktop/VMState.h"

#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;
using namespace DatabaseTestSupport;

namespace {

// Counts until the step limit stops it, seconds later: only an interrupt
// ends it with other words.
const QString kLongCount = u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                            "WHERE x < 1000000000000) SELECT count(*) FROM c"_s;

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
};

TOVIMBLE_TEST(DatabaseWorkerTest)
#include "DatabaseWorkerTest.moc"

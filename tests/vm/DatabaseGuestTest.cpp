/*
 * Runs the database app's CSV import against a live guest: each test writes a file under /root
 * through the bridge, opens a fresh database, imports the file and checks the answer text. One
 * test then changes rows and undoes the change through HistoryFixture, which has to be attached
 * before the import so that both calls are recorded. The other lowers the app's byte limit before
 * importing and tries files at and past it. File and database names come from uniqueName, so
 * separate runs don't meet each other's data.
 */
#include "DatabaseTestSupport.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "vm/bridge/LinuxBridge.h"

#include <QDirIterator>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace DatabaseTestSupport;

// The database app with a CSV file made in the real guest: fetched
// through the shared folder, typed, queried, changed and put back from the
// history; the fetched copy does not stay behind.
class DatabaseGuestTest : public QObject {
    Q_OBJECT

private slots:
    void aGuestCsvBecomesATableTheHistoryCanRestore()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        const QString stem = uniqueName(u"guest-csv-"_s);
        const QString guestPath = u"/root/"_s + stem + u".csv"_s;
        // Mixes a quoted field, a number with spaces around it, a whole number among decimals and
        // empty fields; the schema check below still expects units as INTEGER and price as REAL.
        awaitTask(guest->bridge().writeFile(guestPath, u"region,units,price,day\n"
                                                        "north,3,2.50,mon\n"
                                                        "south,10,1.25,mon\n"
                                                        "\"north\", 4 ,3,tue\n"
                                                        "west,,0.5,\n"_s));
        auto app = std::make_shared<VMDatabaseApp>(&guest->state(), &guest->bridge());
        HistoryFixture fixture(app);
        QVERIFY(!runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, uniqueName(u"sales-"_s)}})).isError);

        const ToolResultPayload imported =
            runDb(*app, dbCall(u"db_import_csv"_s, {{u"path"_s, guestPath}, {u"table"_s, u"sales"_s}}));
        QVERIFY2(!imported.isError, qPrintable(imported.content));
        QCOMPARE(imported.content, u"Imported 4 rows into 'sales'. Columns: region, units, price, day"_s);
        const QString schema = runDb(*app, dbCall(u"db_schema"_s)).content;
        QVERIFY2(schema.contains(u"  - region TEXT\n  - units INTEGER\n  - price REAL\n  - day TEXT"_s), qPrintable(schema));

        const QString sumQuery = u"SELECT region, sum(units) AS units, round(sum(units * price), 2) AS revenue "
                                 "FROM sales GROUP BY region ORDER BY region"_s;
        // The quoted and the bare north fall into one group: 3 + 4 = 7 units and 3 * 2.50 + 4 * 3
        // = 19.5. The empty units field of west is stored as NULL, so both its sums are NULL, not
        // 0.
        const QString before = u"| region | units | revenue |\n"
                               "| ------ | ----- | ------- |\n"
                               "| north  | 7     | 19.5    |\n"
                               "| south  | 10    | 12.5    |\n"
                               "| west   | NULL  | NULL    |\n"
                               "(3 rows)"_s;
        QCOMPARE(runDb(*app, dbCall(u"db_query"_s, {{u"sql"_s, sumQuery}})).content, before);

        // Two rows hold north, with 3 and 4 units, so the new sum is 30 + 40 = 70.
        QCOMPARE(runDb(*app, dbCall(u"db_exec"_s, {{u"sql"_s, u"UPDATE sales SET units = units * 10 WHERE region = 'north'"_s}}))
                     .content,
                 u"Executed. 2 row(s) affected."_s);
        QVERIFY(runDb(*app, dbCall(u"db_query"_s, {{u"sql"_s, sumQuery}})).content.contains(u"| north  | 70    |"_s));
        // One record for the import and one for the update; db_open adds none. The newest comes
        // first, so the entry taken next is the update.
        QCOMPARE(fixture.count(), 2);
        const EditSnapshot update = fixture.snapshots().first();
        QCOMPARE(update.toolName, u"db_exec"_s);
        fixture.revert(update.id);
        QCOMPARE(runDb(*app, dbCall(u"db_query"_s, {{u"sql"_s, sumQuery}})).content, before);

        // The host copy fetched from the guest is gone.
        for (const QString& folder : {QDir::tempPath(), guest->sharedFolder()}) {
            // Hidden files and subfolders are searched too. The stem is part of the guest file's
            // name and new for this run, so a match would be a left-over copy.
            QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                const QString file = files.next();
                QVERIFY2(!file.contains(stem), qPrintable(file));
            }
        }
    }

    // Guest root can offer a file of any size: it is copied out only up to
    // the import's bound, and one past it is refused by the copy itself, so
    // the app never holds or writes more than the bound and a byte.
    void aGuestCsvIsCopiedOnlyUpToTheBound_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::newRow("at the bound") << qint64(4096);
        QTest::newRow("one byte past the bound") << qint64(4097);
        QTest::newRow("far past the bound") << (qint64(64) << 20);
    }
    void aGuestCsvIsCopiedOnlyUpToTheBound()
    {
        QFETCH(qint64, size);
        TOVIMBLE_REQUIRE_GUEST(guest);
        const QString guestPath = u"/root/"_s + uniqueName(u"guest-bound-"_s) + u".csv"_s;
        // A header and 2047 rows: 4096 bytes; more are zeros past its end.
        awaitTask(guest->bridge().writeFile(guestPath, u"n\n"_s + u"1\n"_s.repeated(2047)));
        if (size > 4096) {
            // Growing the file in the guest avoids sending 64 MiB through the bridge. The path and
            // size go in as $1 and $2 instead of being joined into the shell text, and -- ends the
            // options.
            const GuestCommandResult grown = awaitTask(guest->bridge().exec(
                u"truncate -s \"$2\" -- \"$1\""_s, {guestPath, QString::number(size)}, 30));
            QVERIFY2(grown.exitCode == 0, qPrintable(grown.output));
        }
        auto app = std::make_shared<VMDatabaseApp>(&guest->state(), &guest->bridge());
        // Starting from the app's own limits changes the CSV bound alone; it has to be set before
        // the import runs.
        VMDatabaseApp::Limits limits = app->limits();
        limits.csvBytes = 4096;
        app->setLimits(limits);
        QVERIFY(!runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, uniqueName(u"bound-"_s)}})).isError);

        const ToolResultPayload answer =
            runDb(*app, dbCall(u"db_import_csv"_s, {{u"path"_s, guestPath}, {u"table"_s, u"n"_s}}));
        if (size == 4096) {
            QCOMPARE(answer.content, u"Imported 2047 rows into 'n'. Columns: n"_s);
            return;
        }
        QVERIFY2(answer.isError, qPrintable(answer.content));
        // The refusal names the file's full size, such as 4097 or 67108864, not the amount that
        // was copied.
        QVERIFY2(answer.content.contains(u"it holds %1 bytes, more than the limit of 4096 bytes"_s.arg(size)),
                 qPrintable(answer.content));
    }
};

TOVIMBLE_TEST(DatabaseGuestTest)
#include "DatabaseGuestTest.moc"
